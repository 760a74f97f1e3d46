'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { SIM, scratch, simEnv, simWithPid, fakeExecutable, isRunning, calls, withDeadline, readAll } = require('./support');

const RATE = 8000;
const readPid = (file) => Number(fs.readFileSync(file, 'utf8'));

function contiguous(chunks) {
  let next = 0;
  for (const chunk of chunks) {
    assert.equal(chunk.sampleIndex, next);
    next += chunk.samples.length;
  }
  return next;
}

test('stop() in the middle closes the child\'s input and resolves once it has exited', async (t) => {
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const tap = new AudioTap({ sampleRate: RATE, executable: simWithPid(folder, pidFile), env: simEnv('steady.json') });
  const events = [];
  tap.on('event', (event) => events.push(event));
  let stopped = null;
  let total = 0;
  const chunks = await readAll(tap, (chunk) => {
    total += chunk.samples.length;
    if (total >= RATE / 2 && stopped === null) {
      stopped = tap.stop().then(() => {
        assert.equal(isRunning(readPid(pidFile)), false, 'the child has exited');
        assert.deepEqual(events.at(-1), { event: 'stopped', reason: 'stdin closed' });
        return 'resolved';
      });
    }
  });
  assert.equal(await withDeadline(stopped, 'stop()'), 'resolved');
  assert.ok(contiguous(chunks) >= RATE / 2, 'what was read before the child stopped is all there');
  assert.equal(events.filter((e) => e.event === 'ready').length, 1);
  assert.equal(await tap.stop(), undefined, 'stop() again resolves at once');
});

test('leaving the for await loop stops the tap', async (t) => {
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const tap = new AudioTap({ sampleRate: RATE, executable: simWithPid(folder, pidFile), env: simEnv('steady.json') });
  await withDeadline(
    (async () => {
      for await (const chunk of tap) {
        if (chunk.sampleIndex + chunk.samples.length >= RATE / 4) break;
      }
    })(),
    'the loop',
  );
  assert.equal(isRunning(readPid(pidFile)), false, 'the child has exited');
});

test('a child that does not stop when asked is killed after stopTimeoutSeconds', async (t) => {
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const ready = '{"event":"ready","outputSampleRate":8000}';
  const executable = fakeExecutable(folder, 'stubborn', `echo $$ > '${pidFile}'\necho '${ready}' >&2\nexec sleep 600`);
  const tap = new AudioTap({ executable, env: simEnv(), stopTimeoutSeconds: 0.5 });
  const events = [];
  tap.on('event', (event) => events.push(event));
  const reading = readAll(tap);
  await withDeadline(once(tap, 'event'), 'the "ready" event');
  await withDeadline(tap.stop(), 'stop()');
  assert.equal(isRunning(readPid(pidFile)), false, 'the child was killed');
  assert.deepEqual(await reading, [], 'a kill that was asked for is no failure: the stream just ends');
});

test('stop() during the pause after a failure starts no other child', async (t) => {
  const callLog = path.join(scratch(t), 'calls.log');
  const tap = new AudioTap({ executable: SIM, env: simEnv('setup_failure.json', callLog) });
  const reading = readAll(tap);
  await withDeadline(once(tap, 'retry'), 'the first failure');
  await withDeadline(tap.stop(), 'stop()');
  assert.deepEqual(await reading, []);
  assert.equal(calls(callLog, 'createProcessTap'), 1);
});

test('a tap stopped at once runs nothing', async (t) => {
  const callLog = path.join(scratch(t), 'calls.log');
  const tap = new AudioTap({ executable: SIM, env: simEnv(null, callLog) });
  await withDeadline(tap.stop(), 'stop()');
  assert.deepEqual(await readAll(tap), []);
  assert.equal(fs.existsSync(callLog), false);
});
