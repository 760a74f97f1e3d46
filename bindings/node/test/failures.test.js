'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { performance } = require('node:perf_hooks');
const { AudioTap, AudioTapError } = require('..');
const { SIM, scratch, simEnv, fakeExecutable, calls, readAll } = require('./support');

// Each case: how the child fails every time, and the error the tap gives up with.
const CASES = [
  {
    name: 'setup fails: the "error" event\'s message and status',
    scenario: 'setup_failure.json',
    expect: {
      message: 'Could not create system audio tap (permission denied?)',
      status: 1852797029, // 'nope'
      exitCode: 2,
      signal: null,
    },
    tries: (callLog) => calls(callLog, 'createProcessTap'),
  },
  {
    name: 'the scenario cannot be read: the plain message it printed',
    scenario: 'unreadable.json',
    expect: { message: /^audio-tap-sim: scenario .*unreadable\.json: not JSON/, status: null, exitCode: 2, signal: null },
  },
  {
    name: 'killed by a signal nobody asked for',
    script: 'kill -KILL $$',
    expect: { message: 'fake-audio-tap was killed by SIGKILL', status: null, exitCode: null, signal: 'SIGKILL' },
  },
  {
    name: 'a program that cannot be started',
    interpreter: '/nonexistent/sh', // the script's interpreter is missing
    expect: { message: /^cannot run .*\/fake-audio-tap: spawn .*fake-audio-tap ENOENT$/, status: null, exitCode: null, signal: null },
  },
  {
    name: 'an unexpected exit status with nothing said',
    script: 'exit 1',
    expect: { message: 'fake-audio-tap ended with status 1', status: null, exitCode: 1, signal: null },
  },
];

for (const c of CASES) {
  test(`3 failures in a row end the tap: ${c.name}`, async (t) => {
    const folder = scratch(t);
    const callLog = path.join(folder, 'calls.log');
    let executable = SIM;
    if (c.script) executable = fakeExecutable(folder, 'fake-audio-tap', c.script);
    if (c.interpreter) {
      executable = path.join(folder, 'fake-audio-tap');
      fs.writeFileSync(executable, `#!${c.interpreter}\n`, { mode: 0o755 });
    }
    const tap = new AudioTap({ executable, env: simEnv(c.scenario, callLog), retry: { attempts: 3, delays: [0.5, 1] } });
    const retries = [];
    const emitted = [];
    tap.on('retry', (info) => retries.push({ ...info, at: performance.now() }));
    tap.on('error', (error) => emitted.push({ error, at: performance.now() }));

    await assert.rejects(readAll(tap), (error) => {
      assert.ok(error instanceof AudioTapError, String(error));
      const { message, ...rest } = c.expect;
      if (message instanceof RegExp) assert.match(error.message, message);
      else assert.equal(error.message, message);
      assert.deepEqual({ status: error.status, exitCode: error.exitCode, signal: error.signal }, rest);
      assert.equal(emitted.length, 1, "'error' is emitted once");
      assert.equal(emitted[0].error, error);
      return true;
    });

    // Tried again after 0.5 s, then after 1 s: each failure comes at least that long after the
    // one before.
    assert.deepEqual(
      retries.map(({ failures, delay }) => ({ failures, delay })),
      [
        { failures: 1, delay: 0.5 },
        { failures: 2, delay: 1 },
      ],
    );
    for (const r of retries) assert.equal(r.message, emitted[0].error.message);
    assert.ok(retries[1].at - retries[0].at >= 500, 'the first pause');
    assert.ok(emitted[0].at - retries[1].at >= 1000, 'the second, longer pause');
    if (c.tries) assert.equal(c.tries(callLog), 3);
  });
}

test('a child that became ready starts the count of failures again', async (t) => {
  // Ready, then killed: each child fails once after a good start, so the tap never gives up
  // until it is stopped.
  const folder = scratch(t);
  const ready = '{"event":"ready","outputSampleRate":8000}';
  const executable = fakeExecutable(folder, 'fake-audio-tap', `echo '${ready}' >&2\nkill -KILL $$`);
  const tap = new AudioTap({ executable, env: simEnv() });
  const retries = [];
  tap.on('retry', (info) => {
    retries.push(info.failures);
    if (retries.length === 4) tap.stop();
  });
  await readAll(tap);
  assert.deepEqual(retries, [1, 1, 1, 1]);
});

test('a child that breaks the timeline ends the tap at once', async (t) => {
  const folder = scratch(t);
  const count = path.join(folder, 'count');
  const cases = [
    {
      name: 'no rate in "ready"',
      script: `echo '{"event":"ready"}' >&2\ncat > /dev/null`,
      message: 'the "ready" event has no usable outputSampleRate: undefined',
    },
    {
      name: 'another rate after a restart',
      // The first child streams at 8000 Hz and ends on a route change; the next one says 16000.
      script:
        `if [ -e '${count}' ]; then echo '{"event":"ready","outputSampleRate":16000}' >&2; cat > /dev/null; exit 0; fi\n` +
        `touch '${count}'; echo '{"event":"ready","outputSampleRate":8000}' >&2; exit 3`,
      message: 'the output rate changed from 8000 to 16000 Hz',
    },
  ];
  for (const c of cases) {
    const tap = new AudioTap({ executable: fakeExecutable(folder, 'fake-audio-tap', c.script), env: simEnv() });
    const retries = [];
    tap.on('retry', (info) => retries.push(info));
    await assert.rejects(readAll(tap), (error) => error instanceof AudioTapError && error.message === c.message, c.name);
    assert.deepEqual(retries, [], c.name);
  }
});
