'use strict';

// AudioTap: runs audio-tap as a child and turns what its children stream into one continuous,
// timestamped stream of chunks. It starts a new child when one ends with status 3 (the audio
// route changed), tries again after a pause when setup fails (status 2, or any other
// unasked-for end) as the retry policy says, and gives up at once on a failure that cannot pass.

const { EventEmitter } = require('node:events');
const path = require('node:path');
const { AudioTapError, AudioTapPermanentError } = require('./audio_tap_error');
const { makeChunk } = require('./chunk');
const { ChildRun } = require('./child_run');
const { ChunkQueue } = require('./chunk_queue');
const { findExecutable } = require('./executable');
const { Framer } = require('./framer');
const { readOptions } = require('./options');
const { isPermanent } = require('./permanent_failures');
const { delayAfter } = require('./retry_policy');
const { pcmStream, chunkStream } = require('./streams');
const { Timeline } = require('./timeline');

class AudioTap extends EventEmitter {
  constructor(options) {
    super();
    const settings = readOptions(options);
    this._file = findExecutable(settings.executable, settings.env);
    this._args = settings.args;
    this._env = settings.env;
    this._queueSeconds = settings.queueSeconds;
    this._stopTimeoutMs = settings.stopTimeoutSeconds * 1000;
    this._retry = settings.retry;
    this._clock = settings.clock;
    this._framer = settings.frameMs === null ? null : new Framer(settings.frameMs);
    this._frames = []; // frames made and not yet taken
    this._endError = null; // what the iterator throws once the frames are taken
    this._timeline = new Timeline();
    this._queue = new ChunkQueue((report) => this._reportDrop(report), { fill: settings.fillDropped });
    this._child = null;
    this._stopping = false;
    this._fatal = null; // the error of a listener that threw
    this._ended = false; // the supervision is over: no child, the queue finished
    this._stopped = new AbortController(); // aborted by stop(): ends a pause
    this._killTimer = null;
    this.ready = new Promise((resolve, reject) => {
      this._resolveReady = resolve;
      this._rejectReady = reject;
    });
    this.ready.catch(() => {}); // nobody has to wait for it
    this._signal = settings.signal;
    this._onAbort = () => this.stop();
    if (this._signal) {
      if (this._signal.aborted) this.stop();
      else this._signal.addEventListener('abort', this._onAbort, { once: true });
    }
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
      this._stopped.abort();
      if (this._child) this._askToStop(this._child);
    }
    return this._finished;
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => this._next(),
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

  // The PCM as bytes (signed 16-bit little-endian, mono), for pipeline(); destroying it stops
  // the tap, and the tap's error destroys it.
  pcmStream() {
    return pcmStream(this);
  }

  // The chunks, as an object-mode stream.
  chunkStream() {
    return chunkStream(this);
  }

  async _next() {
    if (this._framer === null) return this._queue.next();
    while (this._frames.length === 0) {
      if (this._endError !== null) {
        const error = this._endError;
        this._endError = null;
        throw error;
      }
      let result;
      try {
        result = await this._queue.next();
      } catch (error) {
        this._endError = error; // thrown after the last frame
        result = { done: true };
      }
      this._frames = result.done ? this._framer.flush() : this._framer.push(result.value);
      if (result.done && this._frames.length === 0 && this._endError === null) return result;
    }
    return { value: this._frames.shift(), done: false };
  }

  // Emits to the app's listeners; one that throws ends the tap with its error.
  _tell(name, payload) {
    try {
      this.emit(name, payload);
    } catch (error) {
      this._fail(error);
    }
  }

  // A drop is reported as the consumer reaches it: once the tap has ended, a listener's error
  // goes straight to the consumer, as there is no child left to stop.
  _reportDrop(report) {
    if (this._ended) this.emit('dropped', report);
    else this._tell('dropped', report);
  }

  _fail(error) {
    if (this._fatal === null) this._fatal = error;
    this.stop();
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
    if (this._signal) this._signal.removeEventListener('abort', this._onAbort);
    error = this._fatal || error;
    if (error !== null && this.listenerCount('error') > 0) {
      try {
        this.emit('error', error);
      } catch (thrown) {
        error = thrown;
      }
    }
    this._rejectReady(error || new AudioTapError('the tap stopped before "ready"'));
    this._ended = true;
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
        this._tell('restart', { reason: ended.reason });
        continue;
      }
      if (ended.code === 0) break; // stopped by someone else: the stream ends
      failures += 1;
      const error = this._failure(ended);
      if (error instanceof AudioTapPermanentError || failures >= this._retry.attempts) return error;
      const delay = delayAfter(this._retry, failures);
      this._tell('retry', { message: error.message, status: error.status, failures, delay });
      if (!this._stopping) await this._clock.sleep(delay, this._stopped.signal);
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
    const Kind = ended.errorEvent && isPermanent(message) ? AudioTapPermanentError : AudioTapError;
    return new Kind(message, { status, exitCode: ended.code, signal: ended.signal });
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
    const first = event.event === 'ready' && !state.ready;
    if (first) {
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
    this._tell('event', event);
    if (first && state.ready) this._resolveReady(event);
  }

  _ready(rate, state) {
    if (typeof rate !== 'number' || !Number.isFinite(rate) || rate <= 0) {
      throw new AudioTapError(`the "ready" event has no usable outputSampleRate: ${JSON.stringify(rate)}`);
    }
    const first = this._timeline.rate === null;
    const silence = this._timeline.ready(rate, this._clock.now());
    if (first) this._queue.limit = Math.max(1, Math.round(this._queueSeconds * rate));
    this._queue.pushSilence(this._timeline.take(silence), silence, rate);
    state.ready = true;
    for (const samples of state.early) this._place(samples);
    state.early = [];
  }

  _place(samples) {
    const sampleIndex = this._timeline.take(samples.length);
    this._queue.push(makeChunk(samples, sampleIndex, this._timeline.rate, false));
  }
}

module.exports = { AudioTap };
