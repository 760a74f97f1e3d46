'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { ChunkQueue } = require('../lib/chunk_queue');
const { SIM, simEnv, readAll, sleep } = require('./support');

const RATE = 8000;

test('a consumer that stops reading for 3 s: the oldest audio goes, the drop is reported, indices stay true', async () => {
  const queueSeconds = 1;
  const stall = 3; // seconds without reading
  const tap = new AudioTap({ sampleRate: RATE, executable: SIM, env: simEnv('steady.json'), queueSeconds });
  const seen = []; // chunks and drop reports, in the order the consumer met them
  tap.on('dropped', (report) => seen.push({ report }));
  let stalled = false;
  let resumedAt = null;
  await readAll(tap, async (chunk) => {
    seen.push({ chunk });
    const end = chunk.sampleIndex + chunk.samples.length;
    if (!stalled && end >= RATE / 2) {
      stalled = true;
      await sleep(stall * 1000); // the consumer is busy elsewhere: this is what is under test
      resumedAt = Date.now();
    } else if (resumedAt !== null && Date.now() - resumedAt >= 1000) {
      tap.stop();
    }
  });
  const stoppedAt = Date.now();

  const reports = seen.filter((s) => s.report).map((s) => s.report);
  assert.equal(reports.length, 1, JSON.stringify(reports));
  // Everything beyond about queueSeconds of the stall is gone: memory stayed bounded.
  const dropped = reports[0].samples;
  assert.ok(dropped >= (stall - queueSeconds - 0.5) * RATE, `${dropped} samples dropped`);
  assert.ok(dropped <= stall * RATE, `${dropped} samples dropped`);

  // Every index is accounted for: a report stands for the samples missing right after it.
  let next = 0;
  for (const s of seen) {
    if (s.report) {
      assert.equal(s.report.sampleIndex, next);
      next += s.report.samples;
    } else {
      assert.equal(s.chunk.sampleIndex, next);
      next += s.chunk.samples.length;
    }
  }
  const wall = (stoppedAt - tap.startedAt.getTime()) / 1000;
  assert.ok(Math.abs(next / RATE - wall) <= wall * 0.03, `${next / RATE} s of timeline for ${wall} s`);
});

test('the queue drops whole chunks from the oldest and reports each gap once, before the chunk after it', async () => {
  const reports = [];
  const queue = new ChunkQueue((report) => reports.push(report));
  queue.limit = 10;
  const chunk = (sampleIndex, length) => ({ samples: new Int16Array(length), sampleIndex, sampleRate: RATE });
  for (const [index, length] of [[0, 4], [4, 4], [8, 4], [12, 4], [16, 1]]) queue.push(chunk(index, length));
  // 17 samples for 10: chunks 0 and 4 went; 8, 12, 16 (9 samples) stay.
  assert.deepEqual((await queue.next()).value.sampleIndex, 8);
  assert.deepEqual(reports, [{ samples: 8, sampleIndex: 0 }]);
  queue.push(chunk(17, 20)); // more than the limit alone: all older chunks go, it stays
  queue.finish();
  assert.deepEqual((await queue.next()).value.sampleIndex, 17);
  assert.deepEqual(reports, [{ samples: 8, sampleIndex: 0 }, { samples: 5, sampleIndex: 12 }]);
  assert.deepEqual(await queue.next(), { value: undefined, done: true });
});
