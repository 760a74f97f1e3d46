'use strict';

// The chunks between the children and the consumer. Bounded: past `limit` samples the oldest
// chunks go, and the consumer learns how many samples it lost (onDropped) just before the chunk
// that follows the gap, whose sampleIndex still says where it belongs. With `fill`, the consumer
// gets marked silence (gap: true) for what went instead of a jump in the indices. Silence, the
// library's own (pushSilence) or for a drop, is made as it is taken: while it waits it holds no
// memory, counts nothing against the limit and is never dropped.

const { takeSilence } = require('./chunk');

class ChunkQueue {
  constructor(onDropped, { fill = false } = {}) {
    this.onDropped = onDropped;
    this.fill = fill;
    // Chunks in order, and stretches without samples: { kind: 'silence' or 'dropped',
    // sampleIndex, length, sampleRate }.
    this.entries = [];
    this.queued = 0; // samples in chunks
    this.limit = Infinity;
    this.filling = null; // the stretch of silence being taken
    this.waiters = []; // resolves of the next() calls that found nothing
    this.finished = false;
    this.error = null;
  }

  push(chunk) {
    if (this.finished) return;
    this.entries.push(chunk);
    this.queued += chunk.samples.length;
    while (this.queued > this.limit) {
      const oldest = this.entries.findIndex((entry) => entry.kind === undefined);
      if (oldest === this.entries.length - 1) break; // the newest chunk stays
      const [gone] = this.entries.splice(oldest, 1);
      this.queued -= gone.samples.length;
      const before = this.entries[oldest - 1];
      if (before !== undefined && before.kind === 'dropped' && before.sampleIndex + before.length === gone.sampleIndex) {
        before.length += gone.samples.length;
      } else {
        const { sampleIndex, sampleRate } = gone;
        this.entries.splice(oldest, 0, { kind: 'dropped', sampleIndex, length: gone.samples.length, sampleRate });
      }
    }
    this.wake();
  }

  // `length` samples of the library's silence from `sampleIndex`.
  pushSilence(sampleIndex, length, sampleRate) {
    if (this.finished || length <= 0) return;
    this.entries.push({ kind: 'silence', sampleIndex, length, sampleRate });
    this.wake();
  }

  // No more chunks; with an error, the consumer gets it after the chunks already queued.
  finish(error = null) {
    if (this.finished) return;
    this.finished = true;
    this.error = error;
    this.wake();
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const resolve of waiters) resolve();
  }

  async next() {
    for (;;) {
      if (this.filling !== null && this.filling.length > 0) return { value: takeSilence(this.filling), done: false };
      while (this.entries.length === 0 && !this.finished) {
        await new Promise((resolve) => this.waiters.push(resolve));
      }
      if (this.entries.length === 0) break;
      const entry = this.entries.shift();
      if (entry.kind === undefined) {
        this.queued -= entry.samples.length;
        return { value: entry, done: false };
      }
      if (entry.kind === 'silence' || this.fill) this.filling = entry;
      if (entry.kind === 'dropped') this.onDropped({ samples: entry.length, sampleIndex: entry.sampleIndex });
    }
    if (this.error !== null) {
      const error = this.error;
      this.error = null; // thrown once; the iterator is done after it
      throw error;
    }
    return { value: undefined, done: true };
  }
}

module.exports = { ChunkQueue };
