'use strict';

const { AudioTap } = require('./lib/audio_tap');
const { AudioTapError, AudioTapPermanentError } = require('./lib/audio_tap_error');
const { BootClock } = require('./lib/boot_clock');
const { DEFAULT_RETRY } = require('./lib/retry_policy');
const { WavWriter } = require('./lib/wav_writer');

module.exports = { AudioTap, AudioTapError, AudioTapPermanentError, BootClock, DEFAULT_RETRY, WavWriter };
