'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { AudioTap } = require('..');
const { makeChunk } = require('../lib/chunk');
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
  // What the consumer meets, without and with fillDropped: chunks as [index, length, gap] and
  // drop reports as { samples, sampleIndex }. At 50 Hz, filled silence comes in pieces of 5
  // samples (0.1 s) at most.
  const cases = [
    { fill: false, met: [{ samples: 8, sampleIndex: 0 }, [8, 1, true], { samples: 8, sampleIndex: 9 }, [17, 20, false]] },
    {
      fill: true,
      met: [
        { samples: 8, sampleIndex: 0 }, [0, 5, true], [5, 3, true], [8, 1, true],
        { samples: 8, sampleIndex: 9 }, [9, 5, true], [14, 3, true], [17, 20, false],
      ],
    },
  ];
  for (const { fill, met } of cases) {
    const seen = [];
    const queue = new ChunkQueue((report) => seen.push(report), { fill });
    queue.limit = 10;
    const chunk = (sampleIndex, length) => makeChunk(new Int16Array(length).fill(1), sampleIndex, 50, false);
    queue.push(chunk(0, 4));
    queue.push(chunk(4, 4));
    queue.pushSilence(8, 1, 50); // the library's silence: never dropped, counts nothing
    queue.push(chunk(9, 4)); // 12 samples for 10: chunk 0 goes
    queue.push(chunk(13, 4)); // chunk 4 goes, the same drop
    queue.push(chunk(17, 20)); // more than the limit alone: all older chunks go, it stays
    queue.finish();
    for (let result = await queue.next(); !result.done; result = await queue.next()) {
      const { value } = result;
      seen.push([value.sampleIndex, value.samples.length, value.gap]);
      assert.ok(value.samples.every((s) => s === (value.gap ? 0 : 1)));
      assert.equal(value.time, value.sampleIndex / 50);
    }
    assert.deepEqual(seen, met, `fill: ${fill}`);
  }
});
