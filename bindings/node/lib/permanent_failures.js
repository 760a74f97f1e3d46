'use strict';

// The "error" messages of audio-tap that come from how it was started, not from the audio
// system: running it again the same way fails the same way, so they are never retried. Every
// other failure ("Could not read default output device", a server that cannot be reached, ...)
// may pass.

const PERMANENT_MESSAGES = new Set(['Invalid process list', 'Unsupported tap format', 'Standard output is a terminal']);

function isPermanent(message) {
  return PERMANENT_MESSAGES.has(message);
}

module.exports = { isPermanent };
