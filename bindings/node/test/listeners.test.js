'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { SIM, scratch, simEnv, fakeExecutable, isRunning, withDeadline, readAll } = require('./support');

const READY = '{"event":"ready","outputSampleRate":8000}';

class Refused extends Error {}

// Each case: the listener that throws, and the stand-in for audio-tap that leads to it. Each
// stand-in appends its pid to `pids` when it starts.
const CASES = [
  { name: 'event', body: (sim) => `exec '${sim}' "$@"` },
  {
    // More audio at once than a pipe holds, then an event line: by then the queue, one sample
    // long, has dropped audio for certain, and the consumer starts reading.
    name: 'dropped',
    options: { queueSeconds: 1 / 8000 },
    body: () => `echo '${READY}' >&2\nhead -c 262144 /dev/zero\necho '{"event":"written"}' >&2\ncat > /dev/null`,
    readAfter: 'written',
  },
  {
    // The same drop, reached once the tap has ended: the consumer gets the error all the same.
    name: 'dropped',
    when: 'after the end',
    options: { queueSeconds: 1 / 8000 },
    body: () => `echo '${READY}' >&2\nhead -c 262144 /dev/zero`,
    readAfterEnd: true,
  },
  { name: 'restart', body: () => `echo '${READY}' >&2\nexit 3` },
  { name: 'retry', body: (sim) => `exec '${sim}' "$@"`, scenario: 'setup_failure.json' },
  { name: 'error', body: (sim) => `exec '${sim}' "$@"`, scenario: 'setup_failure.json', options: { retry: { attempts: 1 } } },
];

for (const c of CASES) {
  test(`a '${c.name}' listener that throws ${c.when ? `${c.when} ` : ''}ends the tap with its error and leaves no child`, async (t) => {
    const folder = scratch(t);
    const pids = path.join(folder, 'pids');
    const executable = fakeExecutable(folder, 'audio-tap', `echo $$ >> '${pids}'\n${c.body(SIM)}`);
    const tap = new AudioTap({ executable, env: simEnv(c.scenario || 'steady.json'), ...c.options });
    const thrown = new Refused(c.name);
    tap.on(c.name, () => {
      throw thrown;
    });
    if (c.readAfter) {
      await withDeadline(
        new Promise((resolve) => tap.on('event', (e) => e.event === c.readAfter && resolve())),
        `the "${c.readAfter}" event`,
      );
    }
    if (c.readAfterEnd) await withDeadline(tap.ready.then(() => tap.stop()), 'the end of the tap');
    await assert.rejects(readAll(tap), (error) => error === thrown);
    await tap.stop();
    const started = fs.readFileSync(pids, 'utf8').trim().split('\n').map(Number);
    assert.equal(started.length, 1, 'no other child was started');
    assert.equal(isRunning(started[0]), false, 'the child has exited');
  });
}
