'use strict';

// The chunks between the children and the consumer. Bounded: past `limit` samples the oldest
// chunks go, and the consumer learns how many samples it lost (onDropped) just before the chunk
// that follows the gap, whose sampleIndex still says where it belongs.

class ChunkQueue {
  constructor(onDropped) {
    this.onDropped = onDropped;
    this.chunks = [];
    this.queued = 0; // samples in chunks
    this.limit = Infinity;
    this.dropped = null; // { samples, sampleIndex } not yet reported
    this.waiters = []; // resolves of the next() calls that found nothing
    this.finished = false;
    this.error = null;
  }

  push(chunk) {
    if (this.finished) return;
    this.chunks.push(chunk);
    this.queued += chunk.samples.length;
    while (this.queued > this.limit && this.chunks.length > 1) {
      const oldest = this.chunks.shift();
      this.queued -= oldest.samples.length;
      if (this.dropped === null) this.dropped = { samples: 0, sampleIndex: oldest.sampleIndex };
      this.dropped.samples += oldest.samples.length;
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
    while (this.chunks.length === 0 && !this.finished) {
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    if (this.chunks.length > 0) {
      const chunk = this.chunks.shift();
      this.queued -= chunk.samples.length;
      if (this.dropped !== null) {
        const report = this.dropped;
        this.dropped = null;
        this.onDropped(report);
      }
      return { value: chunk, done: false };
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
