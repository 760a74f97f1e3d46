'use strict';

// When the tap starts another child after a failed one, and when it gives up. `attempts` is how
// many children in a row may fail before the tap gives up (Infinity: never); `delays` are the
// pauses after the 1st, 2nd, ... failure in a row, the last one repeated. The default rides out
// an audio server that is gone for half a minute (a restart, a resume): 10 failures in a row,
// with 27.5 s of pauses between them.

const DEFAULT_RETRY = Object.freeze({ attempts: 10, delays: Object.freeze([0.5, 1, 2, 4]) });

function readRetry(option) {
  if (option === undefined) return DEFAULT_RETRY;
  if (option === null || typeof option !== 'object') throw new TypeError('retry must be an object: { attempts, delays }');
  for (const key of Object.keys(option)) {
    if (key !== 'attempts' && key !== 'delays') throw new TypeError(`unknown retry option ${key}`);
  }
  const attempts = option.attempts === undefined ? DEFAULT_RETRY.attempts : option.attempts;
  if (!(attempts === Infinity || (Number.isSafeInteger(attempts) && attempts >= 1))) {
    throw new RangeError(`retry.attempts must be a whole number from 1, or Infinity, not ${String(attempts)}`);
  }
  const delays = option.delays === undefined ? DEFAULT_RETRY.delays : option.delays;
  if (!Array.isArray(delays) || delays.length === 0) throw new TypeError('retry.delays must be a non-empty array of seconds');
  for (const delay of delays) {
    if (typeof delay !== 'number' || !Number.isFinite(delay) || delay < 0) {
      throw new RangeError(`retry.delays must hold numbers of seconds, not ${String(delay)}`);
    }
  }
  return Object.freeze({ attempts, delays: Object.freeze([...delays]) });
}

// The pause after `failures` failures in a row.
function delayAfter(retry, failures) {
  return retry.delays[Math.min(failures, retry.delays.length) - 1];
}

module.exports = { DEFAULT_RETRY, readRetry, delayAfter };
