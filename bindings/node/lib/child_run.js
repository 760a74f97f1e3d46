'use strict';

// One child of the tap: started in a session of its own (a Ctrl-C in the app's terminal reaches
// the app, which decides), its standard output cut into whole 16-bit samples and its standard
// error into lines. `done` resolves once it has exited and its output has been read.

const { spawn } = require('node:child_process');
const os = require('node:os');

const LITTLE_ENDIAN = os.endianness() === 'LE';
// After the child exits, how long its pipes may stay open (held by a process it started)
// before they are no longer waited for.
const PIPES_AFTER_EXIT_MS = 2000;

function toSamples(bytes) {
  const samples = new Int16Array(bytes.length / 2);
  if (LITTLE_ENDIAN) {
    new Uint8Array(samples.buffer).set(bytes);
  } else {
    for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(2 * i);
  }
  return samples;
}

class ChildRun {
  // onSamples(Int16Array) for the audio, onLine(string) for each line of standard error.
  constructor(file, args, env, { onSamples, onLine }) {
    this.child = null;
    this.exited = false;
    this.done = new Promise((resolve) => this.start(file, args, env, onSamples, onLine, resolve));
  }

  start(file, args, env, onSamples, onLine, resolve) {
    let settled = false;
    let exit = null;
    let timer = null;
    const finish = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(outcome);
    };

    const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], env, detached: true });
    this.child = child;
    child.stdin.on('error', () => {}); // the child may be gone when its input is closed

    let odd = null; // a read may end inside a sample
    child.stdout.on('data', (data) => {
      const bytes = odd === null ? data : Buffer.concat([odd, data]);
      const whole = bytes.length - (bytes.length % 2);
      odd = whole < bytes.length ? Buffer.from(bytes.subarray(whole)) : null;
      if (whole > 0) onSamples(toSamples(bytes.subarray(0, whole)));
    });

    let partial = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      const lines = (partial + text).split('\n');
      partial = lines.pop();
      for (const line of lines) onLine(line);
    });
    child.stderr.on('end', () => {
      if (partial !== '') onLine(partial);
      partial = '';
    });

    child.on('error', (error) => {
      // Only a child that never started ends here; other errors (a kill that found it gone)
      // change nothing.
      if (child.pid === undefined) finish({ code: null, signal: null, spawnError: error });
    });
    child.on('exit', (code, signal) => {
      this.exited = true;
      exit = { code, signal, spawnError: null };
      timer = setTimeout(() => {
        child.stdout.destroy();
        child.stderr.destroy();
        finish(exit);
      }, PIPES_AFTER_EXIT_MS);
    });
    child.on('close', (code, signal) => finish(exit || { code, signal, spawnError: null }));
  }

  // The end of its input: audio-tap stops and exits with status 0.
  closeInput() {
    if (this.child && !this.child.stdin.destroyed) this.child.stdin.end();
  }

  // For a child that did not stop when asked: its whole process group.
  kill() {
    if (!this.child || this.child.pid === undefined || this.exited) return;
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      this.child.kill('SIGKILL');
    }
  }
}

module.exports = { ChildRun };
