'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { AudioTap, AudioTapError } = require('..');
const { SIM, scratch, simEnv, fakeExecutable, readAll } = require('./support');

// A stand-in for audio-tap that writes how it was called to `argv` in its folder, says it is
// ready, and exits 0 at the end of its input.
function recorder(folder, name = 'audio-tap') {
  const ready = '{"event":"ready","outputSampleRate":16000}';
  const file = fakeExecutable(folder, name, `printf '%s\\n' "$0" "$@" > '${folder}/argv'\necho '${ready}' >&2\ncat > /dev/null`);
  return { file, argv: () => fs.readFileSync(path.join(folder, 'argv'), 'utf8').split('\n').slice(0, -1) };
}

async function runOnce(tap) {
  tap.once('event', () => tap.stop());
  await readAll(tap);
}

test('the executable: the option, else AUDIO_TAP, else audio-tap on PATH', async (t) => {
  const folder = scratch(t);
  const inOption = recorder(fs.mkdtempSync(path.join(folder, 'option-')));
  const inEnv = recorder(fs.mkdtempSync(path.join(folder, 'env-')));
  const onPath = recorder(fs.mkdtempSync(path.join(folder, 'path-')));
  const PATH = `${path.dirname(onPath.file)}:${process.env.PATH}`;
  const cases = [
    { options: { executable: inOption.file, env: simEnv(null, null, { PATH, AUDIO_TAP: inEnv.file }) }, ran: inOption },
    { options: { env: { ...simEnv(null, null, { PATH }), AUDIO_TAP: inEnv.file } }, ran: inEnv },
    { options: { env: simEnv(null, null, { PATH }) }, ran: onPath },
  ];
  for (const { options, ran } of cases) {
    await runOnce(new AudioTap(options));
    assert.equal(ran.argv()[0], ran.file, JSON.stringify(options.executable || options.env.AUDIO_TAP || 'PATH'));
    fs.rmSync(path.join(path.dirname(ran.file), 'argv'));
  }
});

test('an executable that cannot be found or run is a clear error at once', (t) => {
  const folder = scratch(t);
  const notExecutable = path.join(folder, 'audio-tap.txt');
  fs.writeFileSync(notExecutable, '');
  const emptyPath = { PATH: folder };
  const cases = [
    [{ executable: '/nonexistent/audio-tap' }, /\/nonexistent\/audio-tap \(the executable option\) does not exist/],
    [{ executable: folder }, /\(the executable option\) is not a file/],
    [{ executable: notExecutable }, /audio-tap\.txt \(the executable option\) is not executable/],
    [{ env: { ...emptyPath, AUDIO_TAP: '/nonexistent/x' } }, /\/nonexistent\/x \(from AUDIO_TAP\) does not exist/],
    [{ env: { ...emptyPath, AUDIO_TAP: 'not-a-program' } }, /not-a-program \(from AUDIO_TAP\) was not found on PATH/],
    [{ env: emptyPath }, /audio-tap \(the default\) was not found on PATH; install audio-tap, or name the program/],
  ];
  for (const [options, message] of cases) {
    assert.throws(
      () => new AudioTap(options),
      (error) => error instanceof AudioTapError && message.test(error.message),
      JSON.stringify(options),
    );
  }
});

test('the options become the child\'s arguments', async (t) => {
  const folder = scratch(t);
  const stub = recorder(folder);
  await runOnce(
    new AudioTap({
      executable: stub.file,
      env: simEnv(),
      sampleRate: 8000,
      excludePids: [process.pid, 1],
      includePids: [42],
      args: ['--assume-rate', '44100', ''],
    }),
  );
  assert.deepEqual(stub.argv().slice(1), [
    '--sample-rate', '8000',
    '--exclude-pid', `${process.pid},1`,
    '--include-pid', '42',
    '--assume-rate', '44100', '',
  ]);
  await runOnce(new AudioTap({ executable: stub.file, env: simEnv(), excludePids: [] }));
  assert.deepEqual(stub.argv().slice(1), [], 'an empty exclusion list leaves nothing out');
});

test('options that make no sense are refused before anything runs', () => {
  const cases = [
    [{ sampleRate: 0 }, RangeError],
    [{ sampleRate: -8000 }, RangeError],
    [{ sampleRate: NaN }, RangeError],
    [{ sampleRate: '16000' }, RangeError],
    [{ excludePids: 42 }, TypeError],
    [{ excludePids: [1.5] }, RangeError],
    [{ excludePids: [-1] }, RangeError],
    [{ includePids: ['12'] }, RangeError],
    [{ includePids: [] }, RangeError],
    [{ args: '--sample-rate 8000' }, TypeError],
    [{ args: [8000] }, TypeError],
    [{ executable: '' }, TypeError],
    [{ env: 'PATH=/bin' }, TypeError],
    [{ queueSeconds: 0 }, RangeError],
    [{ stopTimeoutSeconds: -1 }, RangeError],
    [{ sampelRate: 8000 }, TypeError],
  ];
  for (const [options, kind] of cases) {
    assert.throws(() => new AudioTap({ executable: SIM, ...options }), kind, JSON.stringify(options));
  }
});
