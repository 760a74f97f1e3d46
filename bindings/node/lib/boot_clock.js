'use strict';

// The clock that times the gap between one child's end and the next one's "ready": seconds
// that go on counting while the system is suspended, so that after a resume the indices still
// follow wall time.
//
// Node has no CLOCK_BOOTTIME. process.hrtime() is CLOCK_MONOTONIC, which stops during a
// suspend on Linux; Date.now() counts a suspend but jumps whenever the wall clock is set (NTP,
// the user, a time zone service), which would put minutes of silence into a recording, or
// none. /proc/uptime is CLOCK_BOOTTIME, in hundredths of a second. So: monotonic time plus
// the time spent suspended, which is /proc/uptime less monotonic time. That difference only
// grows, by the length of each suspend; its largest value seen so far is kept, which takes
// away the jitter of the hundredths. Where /proc/uptime cannot be read, monotonic time alone.
//
// A tap takes any object with the same two methods (the `clock` option): tests use one they
// control.

const fs = require('node:fs');

function uptimeSeconds() {
  try {
    const seconds = parseFloat(fs.readFileSync('/proc/uptime', 'latin1'));
    return Number.isFinite(seconds) ? seconds : null;
  } catch {
    return null;
  }
}

class BootClock {
  constructor() {
    this.suspended = null; // seconds spent suspended since boot, as far as seen
  }

  // Seconds on a clock that counts a suspend; only differences mean anything.
  now() {
    const monotonic = Number(process.hrtime.bigint()) / 1e9;
    const uptime = uptimeSeconds();
    if (uptime !== null) {
      const suspended = uptime - monotonic;
      if (this.suspended === null || suspended > this.suspended) this.suspended = suspended;
    }
    return monotonic + (this.suspended ?? 0);
  }

  // Resolves after `seconds`, or at once when `signal` aborts.
  sleep(seconds, signal) {
    return new Promise((resolve) => {
      if (signal.aborted) {
        resolve();
        return;
      }
      const timer = setTimeout(done, seconds * 1000);
      function done() {
        clearTimeout(timer);
        signal.removeEventListener('abort', done);
        resolve();
      }
      signal.addEventListener('abort', done);
    });
  }
}

module.exports = { BootClock };
