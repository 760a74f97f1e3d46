'use strict';

// What the iterator throws and 'error' carries when the tap gives up: the executable cannot be
// found, or its children failed 3 times in a row. `message` is the last child's "error" message
// (or what it printed, or how it ended); `status` is that event's "status", null when there was
// none; `exitCode` and `signal` say how the last child ended, null when it never ran.
class AudioTapError extends Error {
  constructor(message, { status = null, exitCode = null, signal = null } = {}) {
    super(message);
    this.name = 'AudioTapError';
    this.status = status;
    this.exitCode = exitCode;
    this.signal = signal;
  }
}

module.exports = { AudioTapError };
