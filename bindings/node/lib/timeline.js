'use strict';

// Sample indices across children. Sample 0 is what played at the first child's "ready"; a later
// child's sample 0 is what played at its own "ready", so the wall time from one child's end to
// the next one's "ready" is filled with silence, and index n stays what played n / rate after
// the start.

const { AudioTapError } = require('./audio_tap_error');

const SILENCE_CHUNK_SECONDS = 0.1;

class Timeline {
  constructor() {
    this.rate = null;
    this.startedAt = null; // Date of sample 0
    this.origin = null; // monotonic milliseconds of sample 0
    this.next = 0; // index of the next sample
  }

  // A child is ready at monotonic time `now` (ms): returns the silence chunks to put before its
  // audio, as lengths.
  ready(rate, now) {
    if (this.rate === null) {
      this.rate = rate;
      this.origin = now;
      this.startedAt = new Date(Date.now());
      return [];
    }
    if (rate !== this.rate) {
      throw new AudioTapError(`the output rate changed from ${this.rate} to ${rate} Hz`);
    }
    // A child may have delivered a little more than the time it ran; never go back.
    let missing = Math.round(((now - this.origin) / 1000) * this.rate) - this.next;
    const most = Math.max(1, Math.round(this.rate * SILENCE_CHUNK_SECONDS));
    const lengths = [];
    while (missing > 0) {
      lengths.push(Math.min(missing, most));
      missing -= most;
    }
    return lengths;
  }

  // Places `length` samples: returns the index of the first.
  take(length) {
    const index = this.next;
    this.next += length;
    return index;
  }
}

module.exports = { Timeline };
