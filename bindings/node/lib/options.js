'use strict';

// The options of a tap, checked, and the arguments they become on the child's command line.

const { BootClock } = require('./boot_clock');
const { readRetry } = require('./retry_policy');

const KNOWN = [
  'sampleRate',
  'excludePids',
  'includePids',
  'args',
  'executable',
  'env',
  'queueSeconds',
  'stopTimeoutSeconds',
  'retry',
  'signal',
  'fillDropped',
  'frameMs',
  'clock',
];

const DEFAULT_QUEUE_SECONDS = 5;
const DEFAULT_STOP_TIMEOUT_SECONDS = 10;

function positiveNumber(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw new RangeError(`${name} must be a positive number, not ${String(value)}`);
  }
  return value;
}

function pidList(value, name) {
  if (!Array.isArray(value)) throw new TypeError(`${name} must be an array of process ids`);
  for (const pid of value) {
    if (!Number.isSafeInteger(pid) || pid <= 0) {
      throw new RangeError(`${name} must hold positive whole numbers, not ${String(pid)}`);
    }
  }
  return value.join(',');
}

function readOptions(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw new TypeError('the options must be an object');
  for (const key of Object.keys(options)) {
    if (!KNOWN.includes(key) && options[key] !== undefined) throw new TypeError(`unknown option ${key}`);
  }
  const args = [];
  if (options.sampleRate !== undefined) {
    args.push('--sample-rate', String(positiveNumber(options.sampleRate, 'sampleRate')));
  }
  if (options.excludePids !== undefined) {
    const list = pidList(options.excludePids, 'excludePids');
    if (list) args.push('--exclude-pid', list); // an empty list leaves nothing out
  }
  if (options.includePids !== undefined) {
    const list = pidList(options.includePids, 'includePids');
    // Keeping no process at all is surely a mistake, and leaving the option out would capture
    // everything instead: refuse it.
    if (!list) throw new RangeError('includePids must name at least one process');
    args.push('--include-pid', list);
  }
  if (options.args !== undefined) {
    if (!Array.isArray(options.args) || options.args.some((a) => typeof a !== 'string')) {
      throw new TypeError('args must be an array of strings');
    }
    args.push(...options.args);
  }
  if (options.executable !== undefined && (typeof options.executable !== 'string' || options.executable === '')) {
    throw new TypeError('executable must be a non-empty string');
  }
  if (options.env !== undefined && (options.env === null || typeof options.env !== 'object')) {
    throw new TypeError('env must be an object of environment variables');
  }
  let stopTimeoutSeconds = DEFAULT_STOP_TIMEOUT_SECONDS;
  if (options.stopTimeoutSeconds !== undefined) {
    const value = options.stopTimeoutSeconds;
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
      throw new RangeError(`stopTimeoutSeconds must be a number of seconds, not ${String(value)}`);
    }
    stopTimeoutSeconds = value;
  }
  const signal = options.signal;
  if (signal !== undefined && (signal === null || typeof signal.addEventListener !== 'function' || typeof signal.aborted !== 'boolean')) {
    throw new TypeError('signal must be an AbortSignal');
  }
  if (options.fillDropped !== undefined && typeof options.fillDropped !== 'boolean') {
    throw new TypeError('fillDropped must be true or false');
  }
  const clock = options.clock;
  if (clock !== undefined && (clock === null || typeof clock.now !== 'function' || typeof clock.sleep !== 'function')) {
    throw new TypeError('clock must have now() and sleep(seconds, signal)');
  }
  return {
    args,
    executable: options.executable,
    env: options.env === undefined ? { ...process.env } : { ...options.env },
    queueSeconds:
      options.queueSeconds === undefined ? DEFAULT_QUEUE_SECONDS : positiveNumber(options.queueSeconds, 'queueSeconds'),
    stopTimeoutSeconds,
    retry: readRetry(options.retry),
    signal,
    fillDropped: options.fillDropped === true,
    frameMs: options.frameMs === undefined ? null : positiveNumber(options.frameMs, 'frameMs'),
    clock: clock === undefined ? new BootClock() : clock,
  };
}

module.exports = { readOptions };
