import asyncio
import os
import signal
import threading

import support
from audio_tap import AudioTap

RATE = 8000


class StopTest(support.TapTest):
    def contiguous(self, chunks):
        next_index = 0
        for chunk in chunks:
            self.assertEqual(chunk.sample_index, next_index)
            next_index += len(chunk.samples)
        return next_index

    def test_stop_in_the_middle_closes_the_childs_input_and_returns_once_it_has_exited(self):
        pid_file = os.path.join(self.folder, "pid")
        events = []
        tap = self.tap(
            AudioTap(
                sample_rate=RATE,
                executable=support.sim_with_pid(self.folder, pid_file),
                env=support.sim_env("steady.json"),
                on_event=events.append,
            )
        )
        stopping = {}

        def on_chunk(chunk):
            if chunk.sample_index + len(chunk.samples) >= RATE / 2 and not stopping:
                # From another thread, as an app's UI would; the iteration goes on meanwhile.
                def stop():
                    tap.stop()
                    stopping["after"] = (support.is_running(support.read_pid(pid_file)), events[-1])

                stopping["thread"] = threading.Thread(target=stop)
                stopping["thread"].start()

        chunks = support.read_all(tap, on_chunk)
        stopping["thread"].join(support.DEADLINE)
        self.assertEqual(stopping["after"], (False, {"event": "stopped", "reason": "stdin closed"}))
        self.assertGreaterEqual(self.contiguous(chunks), RATE / 2, "what was read before the child stopped is all there")
        self.assertEqual(sum(1 for e in events if e["event"] == "ready"), 1)
        tap.stop()  # again: returns at once

    def test_a_signal_handler_asks_to_stop_and_the_iteration_ends(self):
        pid_file = os.path.join(self.folder, "pid")
        tap = self.tap(
            AudioTap(sample_rate=RATE, executable=support.sim_with_pid(self.folder, pid_file), env=support.sim_env())
        )
        previous = signal.signal(signal.SIGUSR1, lambda *_: tap.stop(wait=False))
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)
        sent = []

        def on_chunk(chunk):
            if not sent and chunk.sample_index + len(chunk.samples) >= RATE / 4:
                sent.append(True)
                os.kill(os.getpid(), signal.SIGUSR1)

        chunks = support.read_all(tap, on_chunk)
        self.assertTrue(sent)
        self.assertGreaterEqual(self.contiguous(chunks), RATE / 4)
        self.assertFalse(support.is_running(support.read_pid(pid_file)), "the child has exited")

    def test_leaving_the_block_stops_the_tap(self):
        for form in ("sync", "asyncio"):
            with self.subTest(form=form):
                pid_file = os.path.join(self.folder, f"{form}.pid")
                tap = self.tap(
                    AudioTap(
                        sample_rate=RATE,
                        executable=support.sim_with_pid(self.folder, pid_file),
                        env=support.sim_env("steady.json"),
                    )
                )
                if form == "sync":
                    with support.Watchdog(tap), tap:
                        for chunk in tap:
                            if chunk.sample_index + len(chunk.samples) >= RATE / 4:
                                break
                else:

                    async def read():
                        async with tap:
                            async for chunk in tap:
                                if chunk.sample_index + len(chunk.samples) >= RATE / 4:
                                    break

                    asyncio.run(asyncio.wait_for(read(), support.DEADLINE))
                self.assertFalse(support.is_running(support.read_pid(pid_file)), "the child has exited")

    def test_a_child_that_does_not_stop_when_asked_is_killed_after_stop_timeout_seconds(self):
        pid_file = os.path.join(self.folder, "pid")
        ready = '{"event":"ready","outputSampleRate":8000}'
        executable = support.fake_executable(
            self.folder, "stubborn", f"echo $$ > '{pid_file}'\necho '{ready}' >&2\nexec sleep 600"
        )
        became_ready = threading.Event()
        tap = self.tap(
            AudioTap(
                executable=executable,
                env=support.sim_env(),
                stop_timeout_seconds=0.5,
                on_event=lambda event: became_ready.set(),
            )
        )
        with support.Watchdog(tap):
            tap.start()
            self.assertTrue(became_ready.wait(support.DEADLINE))
            tap.stop()
        self.assertFalse(support.is_running(support.read_pid(pid_file)), "the child was killed")
        self.assertEqual(list(tap), [], "a kill that was asked for is no failure: the stream just ends")

    def test_stop_during_the_pause_after_a_failure_starts_no_other_child(self):
        call_log = os.path.join(self.folder, "calls.log")
        failed = threading.Event()
        tap = self.tap(
            AudioTap(
                executable=support.SIM,
                env=support.sim_env("setup_failure.json", call_log),
                on_retry=lambda info: failed.set(),
            )
        )
        with support.Watchdog(tap):
            tap.start()
            self.assertTrue(failed.wait(support.DEADLINE))
            tap.stop()
        self.assertEqual(list(tap), [])
        self.assertEqual(support.calls(call_log, "createProcessTap"), 1)

    def test_a_tap_stopped_before_it_started_runs_nothing(self):
        call_log = os.path.join(self.folder, "calls.log")
        tap = AudioTap(executable=support.SIM, env=support.sim_env(None, call_log))
        tap.stop()
        self.assertEqual(list(tap), [])
        self.assertFalse(os.path.exists(call_log))
