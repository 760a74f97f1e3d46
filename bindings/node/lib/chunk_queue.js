'use strict';

// The chunks between the children and the consumer. Bounded: past `limit` samples the oldest
// chunks go, and the consumer learns how many samples it lost (onDropped) just before the chunk
// that follows the gap, whose sampleIndex still says where it belongs. With `fill`, the consumer
// gets marked silence (gap: true) for what went instead of a jump in the indices; that silence
// is made as it is taken, so it holds no memory while it waits.

const { silenceChunks } = require('./chunk');

class ChunkQueue {
  constructor(onDropped, { fill = false } = {}) {
    this.onDropped = onDropped;
    this.fill = fill;
    this.chunks = []; // the first may be a drop: { dropped: samples, sampleIndex, sampleRate }
    this.queued = 0; // samples in chunks
    this.limit = Infinity;
    this.filling = []; // silence chunks for a drop already taken
    this.waiters = []; // resolves of the next() calls that found nothing
    this.finished = false;
    this.error = null;
  }

  push(chunk) {
    if (this.finished) return;
    this.chunks.push(chunk);
    this.queued += chunk.samples.length;
    while (this.queued > this.limit) {
      // Drops are only ever at the front: the chunk after one is the oldest still queued.
      const first = this.chunks[0].dropped === undefined ? 0 : 1;
      if (this.chunks.length - first <= 1) break; // the newest chunk stays
      const [oldest] = this.chunks.splice(first, 1);
      this.queued -= oldest.samples.length;
      if (first === 0) {
        this.chunks.unshift({ dropped: 0, sampleIndex: oldest.sampleIndex, sampleRate: oldest.sampleRate });
      }
      this.chunks[0].dropped += oldest.samples.length;
    }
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
      if (this.filling.length > 0) return { value: this.filling.shift(), done: false };
      while (this.chunks.length === 0 && !this.finished) {
        await new Promise((resolve) => this.waiters.push(resolve));
      }
      if (this.chunks.length === 0) break;
      const chunk = this.chunks.shift();
      if (chunk.dropped === undefined) {
        this.queued -= chunk.samples.length;
        return { value: chunk, done: false };
      }
      if (this.fill) this.filling = silenceChunks(chunk.sampleIndex, chunk.dropped, chunk.sampleRate);
      this.onDropped({ samples: chunk.dropped, sampleIndex: chunk.sampleIndex });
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
