'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { makeChunk } = require('../lib/chunk');
const { Framer } = require('../lib/framer');
const { SIM, simEnv, readAll } = require('./support');

// At 1000 Hz, frameMs 4 makes frames of 4 samples. Each case: the chunks in, as [index, length,
// gap], and the frames out, as [index, gap] (a frame at the end: what flush() gives).
const CASES = [
  { name: 'chunks of any size become aligned frames', chunks: [[0, 3], [3, 7], [10, 2]], frames: [[0, false], [4, false], [8, false]] },
  { name: 'a frame with library silence in it is marked', chunks: [[0, 6], [6, 2, true], [8, 4]], frames: [[0, false], [4, true], [8, false]] },
  { name: 'a hole is completed with silence and marked', chunks: [[0, 6], [10, 6]], frames: [[0, false], [4, true], [8, true], [12, false]] },
  { name: 'a frame wholly in a hole is skipped', chunks: [[0, 4], [12, 4]], frames: [[0, false], [12, false]] },
  { name: 'the last frame, begun, is completed and marked', chunks: [[0, 5]], frames: [[0, false], [4, true]] },
];

test('the framer cuts the chunks into frames of one length', () => {
  for (const c of CASES) {
    const framer = new Framer(4);
    const frames = [];
    for (const [index, length, gap = false] of c.chunks) {
      const samples = Int16Array.from({ length }, (_, i) => (gap ? 0 : index + i + 1));
      frames.push(...framer.push(makeChunk(samples, index, 1000, gap)));
    }
    frames.push(...framer.flush());
    assert.deepEqual(frames.map((f) => [f.sampleIndex, f.gap]), c.frames, c.name);
    for (const frame of frames) {
      assert.equal(frame.samples.length, 4, c.name);
      assert.equal(frame.time, frame.sampleIndex / 1000, c.name);
      // Every sample is its captured value (index + 1) or silence.
      frame.samples.forEach((s, i) => assert.ok(s === 0 || s === frame.sampleIndex + i + 1, c.name));
    }
  }
});

test('frameMs: a tap gives frames of that length, back to back', async () => {
  const RATE = 16000;
  const tap = new AudioTap({ sampleRate: RATE, frameMs: 20, executable: SIM, env: simEnv('steady.json') });
  const frames = await readAll(tap, (frame) => frame.sampleIndex >= RATE / 2 && tap.stop());
  assert.ok(frames.length >= 25);
  frames.forEach((frame, i) => {
    assert.equal(frame.samples.length, 320);
    assert.equal(frame.sampleIndex, 320 * i);
  });
  assert.ok(frames.slice(0, -1).every((f) => !f.gap), 'only the last may be completed');
});
