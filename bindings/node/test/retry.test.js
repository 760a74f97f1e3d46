'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { performance } = require('node:perf_hooks');
const { AudioTap, AudioTapError, AudioTapPermanentError, DEFAULT_RETRY } = require('..');
const { SIM, scratch, simEnv, fakeExecutable, withDeadline, readAll, TestClock } = require('./support');

const NO_SERVER = '{"event":"error","message":"Could not read default output device","status":1937010544}';

// A stand-in for audio-tap whose audio server is gone while `down` exists: each child that
// starts then fails as audio-tap does when it cannot reach one; afterwards it is audio-tap-sim.
// Every start adds a line to `runs`.
function flakyServer(folder) {
  const down = path.join(folder, 'down');
  const runs = path.join(folder, 'runs');
  fs.writeFileSync(down, '');
  const executable = fakeExecutable(
    folder,
    'audio-tap',
    `echo run >> '${runs}'\nif [ -e '${down}' ]; then echo '${NO_SERVER}' >&2; exit 2; fi\nexec '${SIM}' "$@"`,
  );
  return { executable, down, count: () => fs.readFileSync(runs, 'utf8').split('\n').length - 1 };
}

// Each case: a retry policy, how long the server is gone (on the tap's clock), and whether the
// tap rides it out.
const OUTAGES = [
  { name: 'the default policy rides out a server gone for 10 s', retry: undefined, gone: 10, riddenOut: true },
  { name: 'unlimited attempts ride out a long outage', retry: { attempts: Infinity, delays: [1] }, gone: 40, riddenOut: true },
  { name: 'a policy of 5 attempts gives up after the 5th failure', retry: { attempts: 5, delays: [1] }, gone: 40, riddenOut: false },
];

for (const c of OUTAGES) {
  test(c.name, async (t) => {
    const server = flakyServer(scratch(t));
    const clock = new TestClock();
    const start = clock.now();
    clock.onSleep = () => {
      if (clock.now() - start >= c.gone && fs.existsSync(server.down)) fs.rmSync(server.down);
    };
    const tap = new AudioTap({ executable: server.executable, env: simEnv('steady.json'), retry: c.retry, clock });
    const retries = [];
    tap.on('retry', (info) => retries.push(info));
    const policy = { ...DEFAULT_RETRY, ...c.retry };
    if (c.riddenOut) {
      const ready = await withDeadline(tap.ready, '"ready"');
      assert.equal(ready.event, 'ready');
      assert.ok(clock.now() - start >= c.gone, 'ready once the server is back');
      await tap.stop();
      await readAll(tap); // ends with no error
      assert.equal(server.count(), retries.length + 1);
    } else {
      await assert.rejects(readAll(tap), (error) => error instanceof AudioTapError && !(error instanceof AudioTapPermanentError));
      assert.equal(server.count(), policy.attempts);
      assert.equal(retries.length, policy.attempts - 1);
    }
    retries.forEach((r, i) => {
      assert.equal(r.failures, i + 1);
      assert.equal(r.message, 'Could not read default output device');
      assert.equal(r.delay, policy.delays[Math.min(i, policy.delays.length - 1)], `retry ${i + 1}`);
    });
  });
}

// Each case: a setup that can never work, and the "error" message it fails with.
const PERMANENT = [
  { name: 'a rate audio-tap cannot serve', options: { sampleRate: 1e9 }, message: 'Unsupported tap format' },
  { name: 'a process list audio-tap refuses', options: { args: ['--include-pid', 'abc'] }, message: 'Invalid process list' },
  {
    name: 'standard output on a terminal',
    script: `echo '{"event":"error","message":"Standard output is a terminal","status":0}' >&2\nexit 2`,
    message: 'Standard output is a terminal',
  },
];

for (const c of PERMANENT) {
  test(`a setup that cannot work fails at once, with no retry: ${c.name}`, async (t) => {
    const folder = scratch(t);
    const runs = path.join(folder, 'runs');
    const body = c.script || `exec '${SIM}' "$@"`;
    const executable = fakeExecutable(folder, 'audio-tap', `echo run >> '${runs}'\n${body}`);
    const began = performance.now();
    const tap = new AudioTap({ executable, env: simEnv('steady.json'), ...c.options });
    const retries = [];
    tap.on('retry', (info) => retries.push(info));
    const expected = (error) =>
      error instanceof AudioTapPermanentError && error.message === c.message && error.status === 0 && error.exitCode === 2;
    await assert.rejects(readAll(tap), expected);
    const seconds = (performance.now() - began) / 1000;
    await assert.rejects(tap.ready, expected);
    assert.deepEqual(retries, []);
    assert.equal(fs.readFileSync(runs, 'utf8'), 'run\n', 'one child');
    // Well before the first retry would have started.
    assert.ok(seconds < DEFAULT_RETRY.delays[0], `${seconds} s`);
  });
}

test('retry options that make no sense are refused', () => {
  const cases = [
    [{ retry: 3 }, TypeError],
    [{ retry: { attempts: 0 } }, RangeError],
    [{ retry: { attempts: 2.5 } }, RangeError],
    [{ retry: { delays: [] } }, TypeError],
    [{ retry: { delays: [-1] } }, RangeError],
    [{ retry: { delays: [NaN] } }, RangeError],
    [{ retry: { tries: 3 } }, TypeError],
  ];
  for (const [options, kind] of cases) {
    assert.throws(() => new AudioTap({ executable: SIM, ...options }), kind, JSON.stringify(options));
  }
});
