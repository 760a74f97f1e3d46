'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { test } = require('node:test');
const { AudioTap, AudioTapPermanentError } = require('..');
const { SIM, scratch, simEnv, simWithPid, fakeExecutable, isRunning, withDeadline, waitFor } = require('./support');

const AUDIO_BYTES = 48000;

// A stand-in for audio-tap that says it is ready, streams the bytes of `audio` and exits 0.
function player(folder) {
  const audio = path.join(folder, 'audio.raw');
  const bytes = Buffer.alloc(AUDIO_BYTES);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 9)) & 0xff;
  fs.writeFileSync(audio, bytes);
  const ready = '{"event":"ready","outputSampleRate":8000}';
  return { bytes, executable: fakeExecutable(folder, 'audio-tap', `echo '${ready}' >&2\ncat '${audio}'`) };
}

test('pcmStream() pipes the PCM, byte for byte, and ends with the tap', async (t) => {
  const folder = scratch(t);
  const { bytes, executable } = player(folder);
  const out = path.join(folder, 'out.raw');
  await withDeadline(pipeline(new AudioTap({ executable, env: simEnv() }).pcmStream(), fs.createWriteStream(out)), 'the pipeline');
  assert.ok(fs.readFileSync(out).equals(bytes));
});

test('chunkStream() gives the chunks as objects', async (t) => {
  const { bytes, executable } = player(scratch(t));
  const chunks = [];
  await withDeadline(
    (async () => {
      for await (const chunk of new AudioTap({ executable, env: simEnv() }).chunkStream()) chunks.push(chunk);
    })(),
    'reading the stream',
  );
  let next = 0;
  for (const chunk of chunks) {
    assert.equal(chunk.sampleIndex, next);
    assert.equal(chunk.gap, false);
    next += chunk.samples.length;
  }
  assert.equal(next * 2, bytes.length);
});

test('a pipeline that fails downstream stops the tap; a tap that fails fails the pipeline', async (t) => {
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const refused = new Error('disk full');
  const failing = new Writable({ write: (data, encoding, callback) => callback(refused) });
  const tap = new AudioTap({ executable: simWithPid(folder, pidFile), env: simEnv('steady.json') });
  await assert.rejects(withDeadline(pipeline(tap.pcmStream(), failing), 'the pipeline'), (error) => error === refused);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  await waitFor(() => !isRunning(pid), 'the end of the child'); // destroying the stream stopped it

  const impossible = new AudioTap({ executable: SIM, env: simEnv(), sampleRate: 1e9 });
  await assert.rejects(
    withDeadline(pipeline(impossible.chunkStream(), new Writable({ objectMode: true, write: (c, e, callback) => callback() })), 'the pipeline'),
    AudioTapPermanentError,
  );
});
