import asyncio
import contextlib
import gc
import os
import signal
import subprocess
import sys
import threading

import support
from audio_tap import AudioTap, AudioTapError

RATE = 8000


class CloseTest(support.TapTest):
    def pid_tap(self, name):
        """A tap on audio-tap-sim whose child writes its pid to a file; the tap and a reader of
        the pid."""
        pid_file = os.path.join(self.folder, name)
        tap = AudioTap(sample_rate=RATE, executable=support.sim_with_pid(self.folder, pid_file), env=support.sim_env())
        return tap, lambda: support.read_pid(pid_file)

    def test_closing_and_aclosing_stop_the_child(self):
        tap, pid = self.pid_tap("sync.pid")
        with support.Watchdog(tap), contextlib.closing(tap):
            for chunk in tap:
                break
        self.assertFalse(support.is_running(pid()), "close() stopped the child")

        tap, pid = self.pid_tap("async.pid")

        async def read():
            async with contextlib.aclosing(tap):
                async for chunk in tap:
                    break

        asyncio.run(asyncio.wait_for(read(), support.DEADLINE))
        self.assertFalse(support.is_running(pid()), "aclose() stopped the child")

    def test_a_tap_dropped_without_stop_stops_its_child(self):
        for form in ("sync", "asyncio"):
            with self.subTest(form=form):
                pid_file = os.path.join(self.folder, f"{form}.pid")
                options = dict(sample_rate=RATE, executable=support.sim_with_pid(self.folder, pid_file), env=support.sim_env())
                if form == "sync":
                    for chunk in AudioTap(**options):
                        break
                else:

                    async def read():
                        async for chunk in AudioTap(**options):
                            break

                    asyncio.run(asyncio.wait_for(read(), support.DEADLINE))
                gc.collect()  # nothing should need it; a cycle would show up as a hang below
                pid = support.read_pid(pid_file)
                support.wait_for(lambda: not support.is_running(pid), "the end of the child")

    def test_an_app_that_ctrl_c_ends_leaves_no_child(self):
        # The app iterates with no with block: Ctrl-C raises KeyboardInterrupt in it, and the
        # process ends; the child's input closes with it and the child stops on its own.
        pid_file = os.path.join(self.folder, "pid")
        app = (
            f"import sys; sys.path.insert(0, {os.path.join(support.HERE, '..', 'src')!r})\n"
            "from audio_tap import AudioTap\n"
            f"tap = AudioTap(executable={support.sim_with_pid(self.folder, pid_file)!r})\n"
            "tap.ready()\n"
            "print('ready', flush=True)\n"
            "for chunk in tap:\n"
            "    pass\n"
        )
        process = subprocess.Popen(
            [sys.executable, "-c", app], env=support.sim_env("steady.json"), stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.addCleanup(process.kill)
        watchdog = threading.Timer(support.DEADLINE, process.kill)  # a hang fails the test
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        self.assertEqual(process.stdout.readline(), b"ready\n")
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=support.DEADLINE)
        self.assertIn(b"KeyboardInterrupt", stderr)
        pid = support.read_pid(pid_file)
        support.wait_for(lambda: not support.is_running(pid), "the end of the child")

    def test_ready_waits_for_the_first_ready_event(self):
        tap, _ = self.pid_tap("pid")
        with support.Watchdog(tap), tap:
            event = tap.ready(support.DEADLINE)
            self.assertEqual((event["event"], event["outputSampleRate"]), ("ready", RATE))
            self.assertEqual(tap.sample_rate, RATE)

        async def wait_async():
            async with AudioTap(sample_rate=RATE, executable=support.SIM, env=support.sim_env()) as tap:
                return await tap.aready()

        self.assertEqual(asyncio.run(asyncio.wait_for(wait_async(), support.DEADLINE))["event"], "ready")

        stopped = AudioTap(executable=support.SIM, env=support.sim_env())
        stopped.stop()
        with self.assertRaisesRegex(AudioTapError, 'stopped before "ready"'):
            stopped.ready()
