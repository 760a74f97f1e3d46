'use strict';

// Cuts the chunks into frames of one fixed length (the `frameMs` option): frame k holds samples
// k * length to (k + 1) * length - 1 of the timeline, whatever the sizes of the chunks it comes
// from. A frame that the chunks do not cover whole (audio dropped and not filled, or the last
// one when the stream ends) is completed with silence and marked as a gap; so is one that holds
// any silence the library made. A frame wholly inside dropped audio is not made: its index is
// skipped, as a chunk's would be.

const { makeChunk } = require('./chunk');

class Framer {
  constructor(frameMs) {
    this.frameMs = frameMs;
    this.length = null; // samples per frame, from the first chunk's rate
    this.frame = null; // { samples, sampleIndex, sampleRate, covered, gap } being filled
  }

  // The frames that `chunk` completes.
  push(chunk) {
    if (this.length === null) this.length = Math.max(1, Math.round((chunk.sampleRate * this.frameMs) / 1000));
    const frames = [];
    let at = 0;
    while (at < chunk.samples.length) {
      const index = chunk.sampleIndex + at;
      const start = index - (index % this.length);
      if (this.frame !== null && this.frame.sampleIndex !== start) frames.push(this.close());
      if (this.frame === null) {
        this.frame = { samples: new Int16Array(this.length), sampleIndex: start, sampleRate: chunk.sampleRate, covered: 0, gap: false };
      }
      const count = Math.min(chunk.samples.length - at, start + this.length - index);
      this.frame.samples.set(chunk.samples.subarray(at, at + count), index - start);
      this.frame.covered += count;
      this.frame.gap = this.frame.gap || chunk.gap;
      at += count;
      if (this.frame.covered === this.length) frames.push(this.close());
    }
    return frames;
  }

  // The frame begun, completed with silence; none when there is none.
  flush() {
    return this.frame === null ? [] : [this.close()];
  }

  close() {
    const { samples, sampleIndex, sampleRate, covered, gap } = this.frame;
    this.frame = null;
    return makeChunk(samples, sampleIndex, sampleRate, gap || covered < samples.length);
  }
}

module.exports = { Framer };
