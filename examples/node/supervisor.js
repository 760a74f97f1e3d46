#!/usr/bin/env node
// Records what the computer plays into a WAV file, with the audio-tap library.
//
// Usage:
//   supervisor.js OUTPUT.wav [--seconds N] [-- AUDIO-TAP-ARGUMENTS...]
//
//   AUDIO_TAP=/path/to/audio-tap-sim node supervisor.js out.wav --seconds 10 -- --sample-rate 8000
//
// Runs the executable named by the environment variable AUDIO_TAP (audio-tap on PATH when it is
// unset) with the arguments after "--", and writes what it streams as one continuous 16-bit
// mono WAV at the rate from its "ready" event. With --seconds N it stops N seconds after the
// first "ready"; without it, it runs until SIGINT or SIGTERM. Either way it stops the child by
// closing the child's standard input, and finishes the WAV.
//
// The audio-tap package does the supervision (bindings/node in audio-tap's sources, used from
// there when this file is in the source tree; otherwise npm install it): a new child at once on
// exit status 3 (the audio route changed); silence for the wall time between one child's end and
// the next one's "ready", so that the chunks' sampleIndex, and the WAV's length, follow the time
// that passed; on exit status 2 (capture setup failed) another try after a growing pause, and an
// AudioTapError after 3 failures in a row (this program's retry policy), or at once for a setup
// that cannot work. This program copies each event line to its standard error, writes the WAV
// with the package's WavWriter, and gives up with the "error" message and exit status 1.
//
// Node's standard library and audio-tap only. Exit status: 0 stopped as asked, 1 gave up, 2 bad
// command line.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const IN_TREE = path.join(__dirname, '..', '..', 'bindings', 'node');

const log = (text) => process.stderr.write(`supervisor: ${text}\n`);

function parseCommandLine(argv) {
  const split = argv.indexOf('--');
  const own = split < 0 ? argv : argv.slice(0, split);
  const passed = split < 0 ? [] : argv.slice(split + 1);
  let output = null;
  let seconds = null;
  for (let i = 0; i < own.length; i++) {
    if (own[i] === '--seconds' && i + 1 < own.length) {
      seconds = Number(own[++i]);
      if (!(Number.isFinite(seconds) && seconds > 0)) throw new Error('--seconds takes a positive number');
    } else if (output === null && !own[i].startsWith('-')) {
      output = own[i];
    } else {
      throw new Error(`unexpected argument ${JSON.stringify(own[i])}`);
    }
  }
  if (output === null) throw new Error('the output WAV path is missing');
  return { output, seconds, passed };
}

function loadLibrary() {
  const name = fs.existsSync(path.join(IN_TREE, 'package.json')) ? IN_TREE : 'audio-tap';
  try {
    return require(name);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    log("the audio-tap package is missing: npm install it (bindings/node in audio-tap's sources)");
    return null;
  }
}

async function main(argv) {
  let options;
  try {
    options = parseCommandLine(argv);
  } catch (error) {
    log(error.message);
    process.stderr.write('Usage: supervisor.js OUTPUT.wav [--seconds N] [-- AUDIO-TAP-ARGUMENTS...]\n');
    return 2;
  }
  const library = loadLibrary();
  if (library === null) return 1;
  const { AudioTap, AudioTapError, WavWriter } = library;

  let tap;
  try {
    // A wrong setup is reported after a few seconds rather than ridden out.
    tap = new AudioTap({ args: options.passed, retry: { attempts: 3, delays: [0.5, 1] } });
  } catch (error) {
    if (!(error instanceof AudioTapError)) throw error;
    log(error.message);
    return 1;
  }
  // Each chunk where its sampleIndex says, silence for audio a slow reader lost.
  const wav = new WavWriter(options.output);
  let end = null; // the length of the recording, once it is stopped
  let timer = null;
  // Ends the recording atSeconds after the first "ready" and stops the child.
  const stop = (atSeconds) => {
    if (end !== null) return;
    clearTimeout(timer);
    end = tap.sampleRate === null ? 0 : Math.round(atSeconds * tap.sampleRate);
    tap.stop();
  };
  tap.on('event', (event) => {
    process.stderr.write(`audio-tap: ${JSON.stringify(event)}\n`);
    if (event.event === 'ready' && options.seconds !== null && timer === null) {
      timer = setTimeout(() => stop(options.seconds), options.seconds * 1000);
    }
  });
  tap.on('restart', () => log('the audio route changed: starting again'));
  tap.on('retry', (info) => log(`${info.message}; trying again in ${info.delay} s`));
  for (const name of ['SIGINT', 'SIGTERM']) {
    process.on(name, () => stop(tap.startedAt === null ? 0 : Math.max(0, (Date.now() - tap.startedAt) / 1000)));
  }

  let status = 0;
  try {
    for await (const chunk of tap) wav.write(chunk);
  } catch (error) {
    if (!(error instanceof AudioTapError)) throw error;
    log(`giving up: ${error.message}`);
    status = 1;
  }
  clearTimeout(timer);
  wav.close(end); // what came after the stop goes; a recording stopped early is padded
  if (wav.sampleRate !== null) log(`wrote ${(wav.frames / wav.sampleRate).toFixed(2)} s to ${options.output}`);
  return status;
}

main(process.argv.slice(2)).then((status) => process.exit(status));
