'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { WavWriter } = require('..');
const { makeChunk } = require('../lib/chunk');
const { scratch } = require('./support');

// The rate, the sample count of the header and the samples of a 16-bit mono WAV.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8);
  assert.equal(bytes.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.deepEqual([bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt16LE(34)], [1, 1, 16]);
  assert.equal(bytes.readUInt32LE(40), bytes.length - 44);
  const samples = [];
  for (let at = 44; at < bytes.length; at += 2) samples.push(bytes.readInt16LE(at));
  return { rate: bytes.readUInt32LE(24), samples };
}

// Each case: the chunks written, as [index, samples], the length given to close(), and the
// samples of the file.
const CASES = [
  { name: 'chunks at their indices, silence between', chunks: [[0, [1, -2]], [4, [3]]], length: undefined, samples: [1, -2, 0, 0, 3] },
  { name: 'close(length) cuts', chunks: [[0, [1, 2, 3, 4]]], length: 2, samples: [1, 2] },
  { name: 'close(length) pads with silence', chunks: [[1, [-32768, 32767]]], length: 5, samples: [0, -32768, 32767, 0, 0] },
];

test('the WAV writer puts each chunk at its index', (t) => {
  const folder = scratch(t);
  for (const c of CASES) {
    const file = path.join(folder, 'out.wav');
    const wav = new WavWriter(file);
    for (const [index, samples] of c.chunks) wav.write(makeChunk(Int16Array.from(samples), index, 16000.0, false));
    wav.close(c.length);
    assert.deepEqual(readWav(file), { rate: 16000, samples: c.samples }, c.name);
  }
  const file = path.join(folder, 'none.wav');
  new WavWriter(file).close();
  assert.equal(fs.existsSync(file), false, 'no chunk, no file');
});
