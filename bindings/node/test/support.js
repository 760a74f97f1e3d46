'use strict';

// What the tests share: where audio-tap-sim and the scenarios are, scratch folders, small fake
// executables, and reading what a tap streams.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const SIM = path.resolve(process.env.AUDIO_TAP_SIM || path.join(__dirname, '../../../build/audio-tap-sim'));
const SCENARIOS = path.resolve(__dirname, '../../scenarios');
const DEADLINE_MS = 60000; // a run that takes longer has hung
const SINE_PEAK = 32767 * 10 ** (-6 / 20); // the scenarios' sine at -6 dBFS

if (!fs.existsSync(SIM)) {
  throw new Error(`${SIM} is missing: build it (cmake --build build --target audio-tap-sim) or set AUDIO_TAP_SIM`);
}

// A folder removed when the test ends.
function scratch(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tap-node-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// The environment for audio-tap-sim with a scenario (none: the default sine) and a call log.
function simEnv(scenario, callLog, extra = {}) {
  const env = { ...process.env };
  delete env.AUDIO_TAP;
  Object.assign(env, extra);
  env.AUDIO_TAP_SCENARIO = scenario ? path.join(SCENARIOS, scenario) : '';
  if (callLog) env.AUDIO_TAP_SIM_LOG = callLog;
  return env;
}

// A shell script standing in for audio-tap.
function fakeExecutable(folder, name, body) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

// A script that writes its pid to `pidFile`, then becomes audio-tap-sim.
function simWithPid(folder, pidFile) {
  return fakeExecutable(folder, 'sim-with-pid', `echo $$ > '${pidFile}'\nexec '${SIM}' "$@"`);
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

function calls(callLog, name) {
  if (!fs.existsSync(callLog)) return 0;
  return fs
    .readFileSync(callLog, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith(name + ' ')).length;
}

// Rejects when `promise` has not settled within the deadline.
function withDeadline(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took more than ${DEADLINE_MS / 1000} s`)), DEADLINE_MS);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Iterates the tap to its end: every chunk, with `onChunk(chunk)` called on each (it may await).
async function readAll(tap, onChunk = () => {}) {
  const chunks = [];
  await withDeadline(
    (async () => {
      for await (const chunk of tap) {
        chunks.push(chunk);
        await onChunk(chunk);
      }
    })(),
    'reading the tap',
  );
  return chunks;
}

function concat(chunks) {
  const all = new Int16Array(chunks.reduce((n, c) => n + c.samples.length, 0));
  let at = 0;
  for (const c of chunks) {
    all.set(c.samples, at);
    at += c.samples.length;
  }
  return all;
}

// The stretches of sound between silences of at least 2 ms of exact zeros, as [start, length]
// in seconds.
function soundRuns(samples, rate) {
  const shortestGap = Math.floor(rate / 500);
  const runs = [];
  let start = null;
  let zeros = 0;
  for (let i = 0; i < samples.length; i++) {
    if (samples[i] === 0) {
      zeros += 1;
      if (zeros === shortestGap && start !== null) {
        runs.push([start / rate, (i + 1 - zeros - start) / rate]);
        start = null;
      }
    } else {
      if (start === null) start = i;
      zeros = 0;
    }
  }
  if (start !== null) runs.push([start / rate, (samples.length - zeros - start) / rate]);
  return runs;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `condition()` holds, checking every 20 ms; rejects at the deadline.
async function waitFor(condition, what) {
  const end = performance.now() + DEADLINE_MS;
  while (!condition()) {
    if (performance.now() > end) throw new Error(`${what}: not within ${DEADLINE_MS / 1000} s`);
    await sleep(20);
  }
}

// A clock the test moves: now() is the monotonic clock plus what advance() added, and sleep()
// moves it on by the seconds asked at once, then calls onSleep(), so that a pause takes no real
// time.
class TestClock {
  constructor() {
    this.offset = 0;
    this.onSleep = () => {};
  }

  now() {
    return performance.now() / 1000 + this.offset;
  }

  advance(seconds) {
    this.offset += seconds;
  }

  sleep(seconds) {
    this.advance(seconds);
    this.onSleep();
    return Promise.resolve();
  }
}

module.exports = {
  SIM,
  SCENARIOS,
  SINE_PEAK,
  scratch,
  simEnv,
  fakeExecutable,
  simWithPid,
  isRunning,
  calls,
  withDeadline,
  readAll,
  concat,
  soundRuns,
  sleep,
  waitFor,
  TestClock,
};
