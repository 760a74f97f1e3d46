'use strict';

// A piece of the stream: `samples` (Int16Array, mono) whose first is sample `sampleIndex` of
// the timeline, `time` seconds after the first "ready"; `gap` when any of them were made by the
// library rather than captured (silence for the time between two children, or for audio that
// nobody read).

const SILENCE_CHUNK_SECONDS = 0.1;

function makeChunk(samples, sampleIndex, sampleRate, gap) {
  return { samples, sampleIndex, sampleRate, time: sampleIndex / sampleRate, gap };
}

// Marked silence: the first 0.1 s at most of a stretch { sampleIndex, length, sampleRate },
// which is left with the rest.
function takeSilence(stretch) {
  const length = Math.min(stretch.length, Math.max(1, Math.round(stretch.sampleRate * SILENCE_CHUNK_SECONDS)));
  const chunk = makeChunk(new Int16Array(length), stretch.sampleIndex, stretch.sampleRate, true);
  stretch.sampleIndex += length;
  stretch.length -= length;
  return chunk;
}

module.exports = { makeChunk, takeSilence };
