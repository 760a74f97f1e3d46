import asyncio
import os
import threading
import time
from array import array

import support
from audio_tap import AudioTap, BootClock

SECONDS = 6
RATE = 8000
CHANGE_EVERY = 1.5  # seconds, the "changes" entry of route_changes.json


class TimelineTest(support.TapTest):
    def record(self, form):
        """Records SECONDS from the first "ready" of route_changes.json in the sync or asyncio
        form: the chunks, the events and the restarts."""
        self.call_log = os.path.join(self.folder, f"{form}.log")
        events, restarts, threads = [], [], set()
        tap = None

        def on_event(event):
            threads.add(threading.current_thread())
            events.append(event)
            if event["event"] == "ready" and len(events) == 1:
                self.assertIsNotNone(tap.started_at, 'started_at is set before the first "ready" is passed on')
                if form == "sync":
                    threading.Timer(SECONDS, tap.stop).start()
                else:
                    asyncio.get_running_loop().call_later(SECONDS, lambda: asyncio.ensure_future(tap.astop()))

        tap = self.tap(
            AudioTap(
                sample_rate=RATE,
                executable=support.SIM,
                env=support.sim_env("route_changes.json", self.call_log),
                on_event=on_event,
                on_restart=restarts.append,
            )
        )
        before = time.time()
        if form == "sync":
            chunks = support.read_all(tap)
        else:
            chunks = asyncio.run(support.read_all_async(tap))
        self.assertLessEqual(before, tap.started_at)
        self.assertLessEqual(tap.started_at, time.time())
        return tap, chunks, events, restarts, threads

    def test_route_changes_every_1_5_s_make_one_timeline_that_follows_wall_time(self):
        for form in ("sync", "asyncio"):
            with self.subTest(form=form):
                tap, chunks, events, restarts, threads = self.record(form)
                if form == "asyncio":
                    self.assertEqual(threads, {threading.main_thread()}, "callbacks run on the event loop")

                self.assertEqual(tap.sample_rate, RATE)
                next_index = 0
                for chunk in chunks:
                    self.assertEqual(chunk.sample_rate, RATE)
                    self.assertEqual(chunk.samples.typecode, "h")
                    self.assertEqual(chunk.sample_index, next_index, "each chunk starts where the previous one ended")
                    next_index += len(chunk.samples)
                self.assertAlmostEqual(next_index / RATE, SECONDS, delta=SECONDS * 0.03)

                readies = sum(1 for e in events if e["event"] == "ready")
                self.assertGreaterEqual(readies, 3)
                self.assertEqual(support.calls(self.call_log, "deviceStart"), readies)
                self.assertEqual(restarts, [{"reason": "default output"}] * (readies - 1))

                # Each child's audio is a stretch of sound, set apart from the next by the silence
                # that stands for the wall time of the restart.
                samples = array("h")
                for chunk in chunks:
                    samples.extend(chunk.samples)
                runs = support.sound_runs(samples, RATE)
                self.assertGreaterEqual(len(runs), readies - 1, runs)
                for start, length in runs[:-1]:
                    self.assertAlmostEqual(length, CHANGE_EVERY, delta=0.3, msg=runs)
                for (start, length), (next_start, _) in zip(runs, runs[1:]):
                    self.assertGreater(next_start, start + length, runs)
                silent = [c for c in chunks if not any(c.samples)]
                self.assertGreaterEqual(len(silent), readies - 1, "silence chunks between the children")
                self.assertAlmostEqual(max(abs(s) for s in samples), support.SINE_PEAK, delta=support.SINE_PEAK * 0.05)

    def test_a_suspend_between_two_children_counts_on_the_taps_clock_and_the_gap_is_marked(self):
        suspend = 30  # seconds the clock jumps while the first child is gone
        clock = support.TestClock()
        readies = []
        tap = None

        def on_event(event):
            if event["event"] == "ready":
                readies.append(event)
                if len(readies) == 2:
                    tap.stop(wait=False)

        tap = self.tap(
            AudioTap(
                sample_rate=RATE,
                executable=support.SIM,
                env=support.sim_env("route_changes.json"),
                clock=clock,
                on_restart=lambda info: clock.advance(suspend),
                on_event=on_event,
            )
        )
        chunks = support.read_all(tap)
        next_index = 0
        for chunk in chunks:
            self.assertEqual(chunk.sample_index, next_index)
            self.assertEqual(chunk.time, chunk.sample_index / RATE)
            next_index += len(chunk.samples)
        made = [c for c in chunks if c.gap]
        self.assertTrue(made and not any(any(c.samples) for c in made), "the gap is silence")
        gap_length = sum(len(c.samples) for c in made)
        self.assertEqual(made[-1].sample_index + len(made[-1].samples), made[0].sample_index + gap_length, "one stretch")
        self.assertGreaterEqual(gap_length, suspend * RATE)
        self.assertLessEqual(gap_length, (suspend + 1) * RATE)

    def test_the_default_clock_counts_a_suspend(self):
        before = time.clock_gettime(time.CLOCK_BOOTTIME)
        now = BootClock().now()
        self.assertLessEqual(before, now)
        self.assertLessEqual(now, time.clock_gettime(time.CLOCK_BOOTTIME))
