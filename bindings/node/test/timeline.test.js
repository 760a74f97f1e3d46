'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { AudioTap, BootClock } = require('..');
const { SIM, SINE_PEAK, scratch, simEnv, calls, readAll, concat, soundRuns, TestClock } = require('./support');

const SECONDS = 6;
const RATE = 8000;
const CHANGE_EVERY = 1.5; // seconds, the "changes" entry of route_changes.json

test('route changes every 1.5 s: the children make one timeline that follows wall time', async (t) => {
  const callLog = path.join(scratch(t), 'calls.log');
  const tap = new AudioTap({ sampleRate: RATE, executable: SIM, env: simEnv('route_changes.json', callLog) });
  const events = [];
  const restarts = [];
  let stopAt = null;
  tap.on('restart', (info) => restarts.push(info));
  tap.on('event', (event) => {
    events.push(event);
    if (event.event === 'ready' && stopAt === null) {
      assert.ok(tap.startedAt instanceof Date, 'startedAt is set before the first "ready" is passed on');
      stopAt = setTimeout(() => tap.stop(), SECONDS * 1000);
    }
  });
  const before = Date.now();
  const chunks = await readAll(tap);

  assert.ok(tap.startedAt.getTime() >= before && tap.startedAt.getTime() <= Date.now(), String(tap.startedAt));
  assert.equal(tap.sampleRate, RATE);
  let next = 0;
  for (const chunk of chunks) {
    assert.equal(chunk.sampleRate, RATE);
    assert.ok(chunk.samples instanceof Int16Array);
    assert.equal(chunk.sampleIndex, next, 'each chunk starts where the previous one ended');
    next += chunk.samples.length;
  }
  assert.ok(Math.abs(next / RATE - SECONDS) <= SECONDS * 0.03, `${next / RATE} s for ${SECONDS} s`);

  const readies = events.filter((e) => e.event === 'ready').length;
  assert.ok(readies >= 3, `${readies} children`);
  assert.equal(calls(callLog, 'deviceStart'), readies);
  assert.equal(restarts.length, readies - 1);
  for (const info of restarts) assert.deepEqual(info, { reason: 'default output' });

  // Each child's audio is a stretch of sound, set apart from the next by the silence that
  // stands for the wall time of the restart.
  const samples = concat(chunks);
  const runs = soundRuns(samples, RATE);
  assert.ok(runs.length >= readies - 1, JSON.stringify(runs));
  for (const [, length] of runs.slice(0, -1)) assert.ok(Math.abs(length - CHANGE_EVERY) <= 0.3, JSON.stringify(runs));
  for (let i = 1; i < runs.length; i++) assert.ok(runs[i][0] > runs[i - 1][0] + runs[i - 1][1], JSON.stringify(runs));
  const silent = chunks.filter((c) => c.samples.every((s) => s === 0));
  assert.ok(silent.length >= readies - 1, 'silence chunks between the children');
  const peak = samples.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
  assert.ok(Math.abs(peak - SINE_PEAK) <= SINE_PEAK * 0.05, String(peak));
});

test('a suspend between two children counts: the gap is timed on the tap\'s clock and marked', async (t) => {
  const SUSPEND = 30; // seconds the clock jumps while the first child is gone
  const clock = new TestClock();
  const tap = new AudioTap({ sampleRate: RATE, executable: SIM, env: simEnv('route_changes.json'), clock });
  tap.on('restart', () => clock.advance(SUSPEND));
  let readies = 0;
  tap.on('event', (event) => {
    if (event.event === 'ready' && ++readies === 2) tap.stop();
  });
  const chunks = await readAll(tap);

  let next = 0;
  for (const chunk of chunks) {
    assert.equal(chunk.sampleIndex, next);
    assert.equal(chunk.time, chunk.sampleIndex / RATE);
    next += chunk.samples.length;
  }
  const made = chunks.filter((c) => c.gap);
  assert.ok(made.length > 0 && made.every((c) => c.samples.every((s) => s === 0)), 'the gap is silence');
  const gapStart = made[0].sampleIndex;
  const gapLength = made.reduce((n, c) => n + c.samples.length, 0);
  assert.equal(made.at(-1).sampleIndex + made.at(-1).samples.length, gapStart + gapLength, 'in one stretch');
  assert.ok(gapLength >= SUSPEND * RATE && gapLength <= (SUSPEND + 1) * RATE, `${gapLength / RATE} s of gap`);
});

test('the default clock counts a suspend: it runs with /proc/uptime', () => {
  // /proc/uptime is CLOCK_BOOTTIME cut to hundredths of a second, and so is the clock's part.
  const clock = new BootClock();
  const uptime = () => Number(fs.readFileSync('/proc/uptime', 'latin1').split(' ')[0]);
  const before = uptime();
  const now = clock.now();
  const after = uptime();
  assert.ok(now >= before - 0.011 && now <= after + 0.011, `${now} between ${before} and ${after}`);
  assert.ok(clock.now() >= now);
});
