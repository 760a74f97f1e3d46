#!/usr/bin/env node
// Records what the computer plays into a WAV file by supervising audio-tap.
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
// What it shows:
//   - audio arrives on the child's standard output, one JSON event per line on its standard
//     error (each line is copied to this program's standard error);
//   - exit status 3 (the audio route changed): a new child starts at once;
//   - the timeline: sample n of a child is what played n / rate after its "ready", so silence
//     fills the wall time from one child's end to the next one's "ready", and the WAV's length
//     follows the time that passed;
//   - exit status 2 (capture setup failed): it tries again after a growing pause and gives up
//     after 3 failures in a row, with the "error" message on standard error and exit status 1.
//
// Node's standard library only. Exit status: 0 stopped as asked, 1 gave up, 2 bad command line.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');

const FAILURES_BEFORE_GIVING_UP = 3;
const PAUSE_AFTER_FAILURE = [0.5, 1.0, 2.0]; // seconds, after the 1st, 2nd, ... failure in a row

const log = (text) => process.stderr.write(`supervisor: ${text}\n`);
const now = () => performance.now() / 1000; // seconds on a monotonic clock

// When capture should end: a wall-clock deadline, or the moment a stop signal came.
const stop = {
  at: null,
  wake: null, // ends a pause early
  request(when = now()) {
    if (this.at !== null) return;
    this.at = when;
    this.check();
  },
  due() {
    return this.at !== null && now() >= this.at;
  },
  // Acts once the moment has come; until then, looks again when it should have.
  check() {
    if (this.at === null) return;
    if (!this.due()) {
      setTimeout(() => this.check(), (this.at - now()) * 1000 + 1);
      return;
    }
    if (currentChild) currentChild.stdin.end(); // the child's end of input: it stops with status 0
    if (this.wake) this.wake();
  },
};
let currentChild = null;

function wavHeader(rate, frames) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + 2 * frames, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); // the format chunk's size
  header.writeUInt16LE(1, 20); // integer PCM
  header.writeUInt16LE(1, 22); // one channel
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(2 * rate, 28); // bytes per second
  header.writeUInt16LE(2, 32); // bytes per frame
  header.writeUInt16LE(16, 34); // bits per sample
  header.write('data', 36);
  header.writeUInt32LE(2 * frames, 40);
  return header;
}

// The WAV file and its timeline: positions are counted from the first "ready".
class Recording {
  constructor(path, seconds) {
    this.path = path;
    this.seconds = seconds;
    this.fd = null;
    this.rate = null;
    this.start = null;
    this.frames = 0;
  }

  frameAt(moment) {
    return Math.round((moment - this.start) * this.rate);
  }

  // A child is ready: its sample 0 is what plays now.
  begin(rate, moment) {
    if (this.fd === null) {
      this.rate = rate;
      this.start = moment;
      this.fd = fs.openSync(this.path, 'w');
      fs.writeSync(this.fd, wavHeader(Math.round(rate), 0));
    } else if (rate !== this.rate) {
      throw new Error(`output rate changed from ${this.rate} to ${rate}`);
    }
    this.fillTo(moment);
  }

  // Silence up to moment, for the time no child was delivering.
  fillTo(moment) {
    const missing = this.frameAt(moment) - this.frames;
    if (missing > 0) this.write(Buffer.alloc(2 * missing));
  }

  // Whole 16-bit frames; nothing past the stop moment is kept.
  write(samples) {
    if (stop.at !== null) {
      samples = samples.subarray(0, 2 * Math.max(0, this.frameAt(stop.at) - this.frames));
    }
    if (samples.length === 0) return;
    fs.writeSync(this.fd, samples);
    this.frames += samples.length / 2;
  }

  finish() {
    if (this.fd === null) return;
    if (stop.at !== null) this.fillTo(stop.at);
    fs.writeSync(this.fd, wavHeader(Math.round(this.rate), this.frames), 0, 44, 0);
    fs.closeSync(this.fd);
  }
}

// Runs one child to its end; resolves to its exit status (null when it could not run or was
// killed), its "error" message or null, and whether it became ready.
function runChild(command, args, recording) {
  return new Promise((resolve) => {
    // detached: a Ctrl-C reaches only us; we stop the child ourselves.
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let ready = false;
    let message = null;
    let earlyAudio = []; // audio read before its "ready" line was
    let oddByte = Buffer.alloc(0);
    const take = (chunk) => {
      let data = Buffer.concat([oddByte, chunk]);
      oddByte = data.subarray(data.length - (data.length % 2));
      recording.write(data.subarray(0, data.length - (data.length % 2)));
    };
    child.stdin.on('error', () => {}); // the child may be gone when its input is closed
    child.stdout.on('data', (chunk) => (ready ? take(chunk) : earlyAudio.push(chunk)));
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      process.stderr.write(`audio-tap: ${line}\n`);
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (event === null || typeof event !== 'object') return;
      if (event.event === 'ready' && !ready) {
        ready = true;
        recording.begin(Number(event.outputSampleRate), now());
        if (recording.seconds !== null) stop.request(recording.start + recording.seconds);
        take(Buffer.concat(earlyAudio));
        earlyAudio = [];
      } else if (event.event === 'error') {
        message = event.message;
      }
    });
    child.on('error', (error) => {
      message = `cannot run ${command}: ${error.message}`;
    });
    child.on('close', (code) => {
      currentChild = null;
      resolve({ status: code, message, ready });
    });
    currentChild = child;
    if (stop.due()) child.stdin.end(); // a stop that came while no child ran
  });
}

function pause(seconds) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, seconds * 1000);
    function done() {
      clearTimeout(timer);
      stop.wake = null;
      resolve();
    }
    stop.wake = done;
  });
}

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

async function main(argv) {
  let options;
  try {
    options = parseCommandLine(argv);
  } catch (error) {
    log(error.message);
    process.stderr.write('Usage: supervisor.js OUTPUT.wav [--seconds N] [-- AUDIO-TAP-ARGUMENTS...]\n');
    return 2;
  }
  const command = process.env.AUDIO_TAP || 'audio-tap';
  for (const name of ['SIGINT', 'SIGTERM']) process.on(name, () => stop.request());

  const recording = new Recording(options.output, options.seconds);
  let failures = 0;
  let status = 0;
  while (!stop.due()) {
    const result = await runChild(command, options.passed, recording);
    if (result.ready) failures = 0;
    if (result.status === 3) {
      log('the audio route changed: starting again');
      continue;
    }
    if (result.status === 0 || stop.due()) break;
    failures += 1;
    const reason = result.message || `${command} ended with status ${result.status}`;
    if (failures >= FAILURES_BEFORE_GIVING_UP) {
      log(`giving up after ${failures} failures in a row: ${reason}`);
      status = 1;
      stop.request();
      break;
    }
    const seconds = PAUSE_AFTER_FAILURE[Math.min(failures, PAUSE_AFTER_FAILURE.length) - 1];
    log(`${reason}; trying again in ${seconds} s`);
    await pause(seconds);
  }

  recording.finish();
  if (recording.fd !== null) log(`wrote ${(recording.frames / recording.rate).toFixed(2)} s to ${options.output}`);
  return status;
}

main(process.argv.slice(2)).then((status) => process.exit(status));
