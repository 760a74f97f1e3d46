'use strict';

// AudioTap: runs audio-tap as a child and turns what its children stream into one continuous,
// timestamped stream of chunks. It starts a new child when one ends with status 3 (the audio
// route changed), tries again after a growing pause when setup fails (status 2, or any other
// unasked-for end) and gives up after 3 failures in a row.

const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const path = require('node:path');
const { AudioTapError } = require('./audio_tap_error');
const { ChildRun } = require('./child_run');
const { ChunkQueue } = require('./chunk_queue');
const { findExecutable } = require('./executable');
const { readOptions } = require('./options');
const { Timeline } = require('./timeline');

const FAILURES_BEFORE_GIVING_UP = 3;
const PAUSE_AFTER_FAILURE_SECONDS = [0.5, 1, 2]; // after the 1st, 2nd, ... failure in a row

class AudioTap extends EventEmitter {
  constructor(options) {
    super();
    const settings = readOptions(options);
    this._file = findExecutable(settings.executable, settings.env);
    this._args = settings.args;
    this._env = settings.env;
    this._queueSeconds = settings.queueSeconds;
    this._stopTimeoutMs = settings.stopTimeoutSeconds * 1000;
    this._timeline = new Timeline();
    this._queue = new ChunkQueue((report) => this.emit('dropped', report));
    this._child = null;
    this._stopping = false;
    this._endPause = null;
    this._killTimer = null;
    this._finished = this._supervise();
  }

  // Wall-clock time of sample 0 (the first "ready"); null until then.
  get startedAt() {
    return this._timeline.startedAt;
  }

  // The rate of the chunks, from the first "ready"; null until then.
  get sampleRate() {
    return this._timeline.rate;
  }

  // Closes the child's standard input and resolves once it has exited (killed if it has not
  // within stopTimeoutSeconds). Chunks already read stay for the iterator, which then ends.
  stop() {
    if (!this._stopping) {
      this._stopping = true;
      if (this._endPause) this._endPause();
      if (this._child) this._askToStop(this._child);
    }
    return this._finished;
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => this._queue.next(),
      // Leaving a for await loop (break, return, throw) stops the tap.
      return: async () => {
        await this.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  _askToStop(run) {
    run.closeInput();
    this._killTimer = setTimeout(() => run.kill(), this._stopTimeoutMs);
  }

  async _supervise() {
    let error = null;
    try {
      error = await this._superviseChildren();
    } catch (unexpected) {
      error = unexpected;
    }
    clearTimeout(this._killTimer);
    if (error !== null && this.listenerCount('error') > 0) this.emit('error', error);
    this._queue.finish(error);
  }

  // Runs children until asked to stop, a child ends with status 0, or the tap gives up:
  // resolves to the error it gave up with, or null.
  async _superviseChildren() {
    let failures = 0;
    await Promise.resolve(); // listeners are attached in the constructor's caller first
    while (!this._stopping) {
      const ended = await this._runChild();
      if (ended.fatal) return ended.fatal;
      if (ended.ready) failures = 0;
      if (this._stopping) break;
      if (ended.code === 3) {
        this.emit('restart', { reason: ended.reason });
        continue;
      }
      if (ended.code === 0) break; // stopped by someone else: the stream ends
      failures += 1;
      const error = this._failure(ended);
      if (failures >= FAILURES_BEFORE_GIVING_UP) return error;
      const delay = PAUSE_AFTER_FAILURE_SECONDS[Math.min(failures, PAUSE_AFTER_FAILURE_SECONDS.length) - 1];
      this.emit('retry', { message: error.message, status: error.status, failures, delay });
      await this._pause(delay);
    }
    return null;
  }

  _failure(ended) {
    const name = path.basename(this._file);
    let message;
    if (ended.errorEvent && typeof ended.errorEvent.message === 'string') message = ended.errorEvent.message;
    else if (ended.spawnError) message = `cannot run ${this._file}: ${ended.spawnError.message}`;
    else if (ended.plainLine) message = ended.plainLine;
    else if (ended.signal) message = `${name} was killed by ${ended.signal}`;
    else message = `${name} ended with status ${ended.code}`;
    const status = ended.errorEvent && Number.isInteger(ended.errorEvent.status) ? ended.errorEvent.status : null;
    return new AudioTapError(message, { status, exitCode: ended.code, signal: ended.signal });
  }

  _pause(seconds) {
    return new Promise((resolve) => {
      const timer = setTimeout(done, seconds * 1000);
      const that = this;
      function done() {
        clearTimeout(timer);
        that._endPause = null;
        resolve();
      }
      this._endPause = done;
    });
  }

  // Runs one child to its end.
  async _runChild() {
    const state = { ready: false, early: [], errorEvent: null, reason: null, plainLine: null, fatal: null };
    const run = new ChildRun(this._file, this._args, this._env, {
      onSamples: (samples) => {
        if (state.fatal) return;
        if (state.ready) this._place(samples);
        else state.early.push(samples); // audio read before its "ready" line was
      },
      onLine: (line) => this._onLine(line, state, run),
    });
    this._child = run;
    const ended = await run.done;
    this._child = null;
    clearTimeout(this._killTimer);
    return { ...ended, ...state };
  }

  _onLine(line, state, run) {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      event = null;
    }
    if (event === null || typeof event !== 'object' || Array.isArray(event)) {
      if (line.trim() !== '') state.plainLine = line.trim(); // a message that is not an event
      return;
    }
    if (event.event === 'ready' && !state.ready) {
      try {
        this._ready(event.outputSampleRate, state);
      } catch (error) {
        state.fatal = error;
        run.closeInput();
      }
    } else if (event.event === 'device-changed') {
      state.reason = typeof event.reason === 'string' ? event.reason : null;
    } else if (event.event === 'error') {
      state.errorEvent = event;
    }
    this.emit('event', event);
  }

  _ready(rate, state) {
    if (typeof rate !== 'number' || !Number.isFinite(rate) || rate <= 0) {
      throw new AudioTapError(`the "ready" event has no usable outputSampleRate: ${JSON.stringify(rate)}`);
    }
    const first = this._timeline.rate === null;
    const silences = this._timeline.ready(rate, performance.now());
    if (first) this._queue.limit = Math.max(1, Math.round(this._queueSeconds * rate));
    for (const length of silences) this._place(new Int16Array(length));
    state.ready = true;
    for (const samples of state.early) this._place(samples);
    state.early = [];
  }

  _place(samples) {
    const sampleIndex = this._timeline.take(samples.length);
    this._queue.push({ samples, sampleIndex, sampleRate: this._timeline.rate });
  }
}

module.exports = { AudioTap };
