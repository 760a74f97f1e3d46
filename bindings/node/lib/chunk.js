'use strict';

// A piece of the stream: `samples` (Int16Array, mono) whose first is sample `sampleIndex` of
// the timeline, `time` seconds after the first "ready"; `gap` when any of them were made by the
// library rather than captured (silence for the time between two children, or for audio that
// nobody read).

const SILENCE_CHUNK_SECONDS = 0.1;

function makeChunk(samples, sampleIndex, sampleRate, gap) {
  return { samples, sampleIndex, sampleRate, time: sampleIndex / sampleRate, gap };
}

// Marked silence for `length` samples from `sampleIndex`, in chunks of at most 0.1 s.
function silenceChunks(sampleIndex, length, sampleRate) {
  const most = Math.max(1, Math.round(sampleRate * SILENCE_CHUNK_SECONDS));
  const chunks = [];
  for (let at = 0; at < length; at += most) {
    chunks.push(makeChunk(new Int16Array(Math.min(most, length - at)), sampleIndex + at, sampleRate, true));
  }
  return chunks;
}

module.exports = { makeChunk, silenceChunks };
