'use strict';

// What the iterator throws, `ready` rejects with and 'error' carries when the tap gives up: the
// executable cannot be found, or its children failed as many times in a row as the retry
// policy allows. `message` is the last child's "error" message (or what it printed, or how it
// ended); `status` is that event's "status", null when there was none; `exitCode` and `signal`
// say how the last child ended, null when it never ran.
class AudioTapError extends Error {
  constructor(message, { status = null, exitCode = null, signal = null } = {}) {
    super(message);
    this.name = 'AudioTapError';
    this.status = status;
    this.exitCode = exitCode;
    this.signal = signal;
  }
}

// A setup failure that no retry can mend, given up on at its first occurrence: a value of an
// option that audio-tap refuses ("Invalid process list", "Unsupported tap format" for a rate it
// cannot serve) or a standard output that is a terminal.
class AudioTapPermanentError extends AudioTapError {
  constructor(message, details) {
    super(message, details);
    this.name = 'AudioTapPermanentError';
  }
}

module.exports = { AudioTapError, AudioTapPermanentError };
