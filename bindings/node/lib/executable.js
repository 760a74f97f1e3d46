'use strict';

// Which program to run: the `executable` option, else AUDIO_TAP in the child's environment,
// else `audio-tap` on that environment's PATH. Resolved once, to an absolute path, so that every
// child of one tap is the same program.

const fs = require('node:fs');
const path = require('node:path');
const { AudioTapError } = require('./audio_tap_error');

function isExecutableFile(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function searchPath(name, env) {
  for (const folder of (env.PATH || '').split(path.delimiter)) {
    const candidate = path.resolve(folder || '.', name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return null;
}

function resolveNamed(name, source, env) {
  if (name.includes('/')) {
    const file = path.resolve(name);
    if (isExecutableFile(file)) return file;
    let why = 'does not exist';
    try {
      why = fs.statSync(file).isFile() ? 'is not executable' : 'is not a file';
    } catch {}
    throw new AudioTapError(`cannot run audio-tap: ${file} (${source}) ${why}`);
  }
  const found = searchPath(name, env);
  if (found) return found;
  throw new AudioTapError(
    `cannot run audio-tap: ${name} (${source}) was not found on PATH; install audio-tap, ` +
      'or name the program with the executable option or the AUDIO_TAP environment variable',
  );
}

function findExecutable(option, env) {
  if (option !== undefined) return resolveNamed(option, 'the executable option', env);
  if (env.AUDIO_TAP) return resolveNamed(env.AUDIO_TAP, 'from AUDIO_TAP', env);
  return resolveNamed('audio-tap', 'the default', env);
}

module.exports = { findExecutable };
