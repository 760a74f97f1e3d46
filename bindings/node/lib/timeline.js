'use strict';

// Sample indices across children. Sample 0 is what played at the first child's "ready"; a later
// child's sample 0 is what played at its own "ready", so the time from one child's end to the
// next one's "ready" is filled with silence, and index n stays what played n / rate after the
// start. The times come from the tap's clock, in seconds (BootClock: a suspend counts).

const { AudioTapError } = require('./audio_tap_error');

class Timeline {
  constructor() {
    this.rate = null;
    this.startedAt = null; // Date of sample 0
    this.origin = null; // clock time of sample 0
    this.next = 0; // index of the next sample
  }

  // A child is ready at clock time `now`: returns how many samples of silence go before its
  // audio.
  ready(rate, now) {
    if (this.rate === null) {
      this.rate = rate;
      this.origin = now;
      this.startedAt = new Date(Date.now());
      return 0;
    }
    if (rate !== this.rate) {
      throw new AudioTapError(`the output rate changed from ${this.rate} to ${rate} Hz`);
    }
    // A child may have delivered a little more than the time it ran; never go back.
    return Math.max(0, Math.round((now - this.origin) * this.rate) - this.next);
  }

  // Places `length` samples: returns the index of the first.
  take(length) {
    const index = this.next;
    this.next += length;
    return index;
  }
}

module.exports = { Timeline };
