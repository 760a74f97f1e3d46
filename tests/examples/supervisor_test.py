"""Runs an example supervisor against audio-tap-sim as its users would, and checks the WAV and
the exit status it leaves.

    supervisor_test.py SIM SCENARIOS -- SUPERVISOR-COMMAND...

SIM is the audio-tap-sim executable, SCENARIOS the folder of example scenarios, and the
supervisor command is its interpreter and script (python3 supervisor.py, node supervisor.js).
"""

import array
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

SIM, SCENARIOS, SUPERVISOR = None, None, None
DEADLINE = 60  # seconds; a supervisor that takes longer has hung
CHANGE_EVERY = 1.5  # seconds, the "changes" entry of route_changes.json
SINE_PEAK = 32767 * 10 ** (-6 / 20)  # the scenarios' sine at -6 dBFS


def read_wav(path):
    with wave.open(path, "rb") as wav:
        shape = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate())
        samples = array.array("h", wav.readframes(wav.getnframes()))
    assert os.path.getsize(path) == 44 + 2 * len(samples), "the header's sizes do not match the file"
    return shape, samples


def sound_runs(samples, rate):
    """The stretches of sound between silences of at least 2 ms of exact zeros, as (start, length)
    in seconds."""
    shortest_gap = rate // 500
    runs, start, zeros = [], None, 0
    for i, sample in enumerate(samples):
        if sample == 0:
            zeros += 1
            if zeros == shortest_gap and start is not None:
                runs.append((start / rate, (i + 1 - zeros - start) / rate))
                start = None
        else:
            if start is None:
                start = i
            zeros = 0
    if start is not None:
        runs.append((start / rate, (len(samples) - zeros - start) / rate))
    return runs


class Supervisor:
    """One run of the supervisor in a folder of its own; stderr collected on a thread."""

    def __init__(self, folder, arguments, scenario=None, environment=None):
        self.folder = folder
        self.wav = os.path.join(folder, "out.wav")
        self.call_log = os.path.join(folder, "calls.log")
        env = dict(os.environ, AUDIO_TAP=SIM, AUDIO_TAP_SIM_LOG=self.call_log)
        if scenario:
            env["AUDIO_TAP_SCENARIO"] = os.path.join(SCENARIOS, scenario)
        env.update(environment or {})
        env = {k: v for k, v in env.items() if v is not None}
        self.process = subprocess.Popen(
            SUPERVISOR + [self.wav] + arguments, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env
        )
        self.stderr = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.reader.start()

    def _read_stderr(self):
        for line in self.process.stderr:
            with self.lock:
                self.stderr += line.decode("utf-8", "replace")

    def wait_for_audio(self, size):
        """Until the WAV holds size bytes of audio; False at the deadline or when the run ends."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and self.process.poll() is None:
            if os.path.exists(self.wav) and os.path.getsize(self.wav) >= 44 + size:
                return True
            time.sleep(0.02)  # polls the file; the deadline bounds the wait
        return False

    def end(self):
        """Kills a supervisor that a failed test left running (the child ends with its input)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def wait(self):
        try:
            status = self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        self.reader.join()
        self.process.stderr.close()
        return status

    def calls(self, name):
        if not os.path.exists(self.call_log):
            return 0
        with open(self.call_log) as log:
            return sum(1 for line in log if line.startswith(name + " "))


class SupervisorTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="supervisor-test-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def start(self, *args, **kwargs):
        run = Supervisor(*args, **kwargs)
        self.addCleanup(run.end)  # runs before the folder goes
        return run

    def test_route_changes_restart_at_once_and_the_timeline_follows_wall_time(self):
        seconds = 6
        run = self.start(self.folder, ["--seconds", str(seconds), "--", "--sample-rate", "8000"], "route_changes.json")
        status = run.wait()
        self.assertEqual(status, 0, run.stderr)

        (channels, width, rate), samples = read_wav(run.wav)
        self.assertEqual((channels, width, rate), (1, 2, 8000), "the rate comes from \"ready\"")
        self.assertAlmostEqual(len(samples) / rate, seconds, delta=seconds * 0.03)

        children = run.calls("deviceStart")
        self.assertGreaterEqual(children, 3, run.stderr)
        # Every child but the last ended on a route change; the last one too, or on its input's end.
        endings = run.stderr.count('"event":"device-changed"') + run.stderr.count('"event":"stopped"')
        self.assertEqual(endings, children, run.stderr)
        self.assertNotIn("trying again", run.stderr, "a route change is no failure: no pause before the restart")

        # Each child's audio is its own stretch of sound, set apart by the silence that stands
        # for the wall time of the restart: every whole one lasts as long as a child ran.
        runs = sound_runs(samples, rate)
        self.assertGreaterEqual(len(runs), children - 1, runs)
        for start, length in runs[:-1]:
            self.assertAlmostEqual(length, CHANGE_EVERY, delta=0.3, msg=runs)
        for (start, length), (next_start, _) in zip(runs, runs[1:]):
            self.assertGreater(next_start, start + length, runs)
        self.assertAlmostEqual(max(abs(s) for s in samples), SINE_PEAK, delta=SINE_PEAK * 0.05)

    def test_setup_failure_is_retried_then_given_up_with_the_message(self):
        # AUDIO_TAP unset: the supervisor finds audio-tap on PATH.
        bin_folder = os.path.join(self.folder, "bin")
        os.mkdir(bin_folder)
        os.symlink(SIM, os.path.join(bin_folder, "audio-tap"))
        path = bin_folder + os.pathsep + os.environ.get("PATH", "")
        run = self.start(self.folder, [], "setup_failure.json", {"AUDIO_TAP": None, "PATH": path})
        status = run.wait()
        self.assertNotEqual(status, 0, run.stderr)
        self.assertEqual(run.calls("createProcessTap"), 3, run.stderr)
        surfaced = [line for line in run.stderr.splitlines() if line.startswith("supervisor:")]
        self.assertIn("Could not create system audio tap (permission denied?)", surfaced[-1], run.stderr)

    def test_a_stop_signal_closes_the_childs_input_and_finishes_the_wav(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                folder = os.path.join(self.folder, number.name)
                os.mkdir(folder)
                run = self.start(folder, [])
                self.assertTrue(run.wait_for_audio(3200), run.stderr)
                run.process.send_signal(number)
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertIn('{"event":"stopped","reason":"stdin closed"}', run.stderr)
                (channels, width, rate), samples = read_wav(run.wav)
                self.assertEqual((channels, width, rate), (1, 2, 16000))
                self.assertGreater(len(samples), 1600)


if __name__ == "__main__":
    split = sys.argv.index("--")
    SIM, SCENARIOS = sys.argv[1:split]
    SUPERVISOR = sys.argv[split + 1 :]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
