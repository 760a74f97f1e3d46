'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { SIM, scratch, simEnv, simWithPid, fakeExecutable, isRunning, calls, withDeadline, readAll, waitFor } = require('./support');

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

test('an AbortSignal ends the capture as stop() does; one aborted already runs nothing', async (t) => {
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const controller = new AbortController();
  const tap = new AudioTap({ sampleRate: RATE, executable: simWithPid(folder, pidFile), env: simEnv('steady.json'), signal: controller.signal });
  const chunks = await readAll(tap, (chunk) => {
    if (chunk.sampleIndex + chunk.samples.length >= RATE / 4) controller.abort();
  });
  assert.ok(contiguous(chunks) >= RATE / 4);
  assert.equal(isRunning(readPid(pidFile)), false, 'the child has exited');

  const callLog = path.join(folder, 'calls.log');
  const aborted = new AudioTap({ executable: SIM, env: simEnv(null, callLog), signal: AbortSignal.abort() });
  assert.deepEqual(await readAll(aborted), []);
  await assert.rejects(aborted.ready, /the tap stopped before "ready"/);
  assert.equal(fs.existsSync(callLog), false);
});

test('an app that Ctrl-C ends leaves no child', async (t) => {
  // The app sets no handler: SIGINT ends it, the child's input closes with it, and the child
  // stops on its own.
  const folder = scratch(t);
  const pidFile = path.join(folder, 'pid');
  const app = `const { AudioTap } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    (async () => {
      const tap = new AudioTap({ executable: ${JSON.stringify(simWithPid(folder, pidFile))} });
      await tap.ready;
      console.log('ready');
      for await (const chunk of tap);
    })();`;
  const child = spawn(process.execPath, ['-e', app], { env: simEnv('steady.json'), stdio: ['ignore', 'pipe', 'inherit'] });
  await withDeadline(once(child.stdout, 'data'), 'the app\'s "ready"');
  child.kill('SIGINT');
  const [code, signal] = await withDeadline(once(child, 'exit'), 'the app\'s end');
  assert.deepEqual([code, signal], [null, 'SIGINT']);
  const pid = readPid(pidFile);
  await waitFor(() => !isRunning(pid), 'the end of the child');
});
