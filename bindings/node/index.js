'use strict';

const { AudioTap } = require('./lib/audio_tap');
const { AudioTapError } = require('./lib/audio_tap_error');

module.exports = { AudioTap, AudioTapError };
