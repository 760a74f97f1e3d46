"""What the tests share: where audio-tap-sim and the scenarios are, scratch folders, small fake
executables, and reading what a tap streams."""

import asyncio
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src"))  # the package of this tree, not one installed

SIM = os.path.abspath(os.environ.get("AUDIO_TAP_SIM") or os.path.join(HERE, "..", "..", "..", "build", "audio-tap-sim"))
SCENARIOS = os.path.abspath(os.path.join(HERE, "..", "..", "scenarios"))
DEADLINE = 60  # seconds; a run that takes longer has hung
SINE_PEAK = 32767 * 10 ** (-6 / 20)  # the scenarios' sine at -6 dBFS

if not os.path.exists(SIM):
    raise RuntimeError(f"{SIM} is missing: build it (cmake --build build --target audio-tap-sim) or set AUDIO_TAP_SIM")


def sim_env(scenario=None, call_log=None, **extra):
    """The environment for audio-tap-sim with a scenario (None: the default sine) and a call log."""
    env = {k: v for k, v in os.environ.items() if k != "AUDIO_TAP"}
    env["AUDIO_TAP_SCENARIO"] = os.path.join(SCENARIOS, scenario) if scenario else ""
    if call_log:
        env["AUDIO_TAP_SIM_LOG"] = call_log
    env.update(extra)
    return env


def fake_executable(folder, name, body):
    """A shell script standing in for audio-tap."""
    path = os.path.join(folder, name)
    with open(path, "w") as script:
        script.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def sim_with_pid(folder, pid_file):
    """A script that writes its pid to pid_file, then becomes audio-tap-sim."""
    return fake_executable(folder, "sim-with-pid", f"echo $$ > '{pid_file}'\nexec '{SIM}' \"$@\"")


def read_pid(path):
    with open(path) as file:
        return int(file.read())


def is_running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def calls(call_log, name):
    if not os.path.exists(call_log):
        return 0
    with open(call_log) as log:
        return sum(1 for line in log if line.startswith(name + " "))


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


def wait_for(condition, what):
    """Returns once condition() holds, checking every 20 ms; fails at the deadline."""
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"{what}: not within {DEADLINE} s")
        time.sleep(0.02)


class TestClock:
    """A clock the test moves: now() is the monotonic clock plus what advance() added, and
    sleep() moves it on by the seconds asked at once, then calls on_sleep(), so that a pause
    takes no real time."""

    def __init__(self):
        self.offset = 0.0
        self.on_sleep = lambda: None

    def now(self):
        return time.monotonic() + self.offset

    def advance(self, seconds):
        self.offset += seconds

    def sleep(self, seconds, wake):
        self.advance(seconds)
        self.on_sleep()


class TapTest(unittest.TestCase):
    """A scratch folder per test, and a tap stopped at the end of the test whatever happened."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="audio-tap-python-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def tap(self, tap):
        self.addCleanup(tap.stop)
        return tap


class Watchdog:
    """Stops a tap that has not ended within the deadline, so that a hang fails the test."""

    def __init__(self, tap):
        self.fired = False

        def fire():
            self.fired = True
            tap.stop()

        self._timer = threading.Timer(DEADLINE, fire)
        self._timer.daemon = True

    def __enter__(self):
        self._timer.start()
        return self

    def __exit__(self, *exc_info):
        self._timer.cancel()
        if self.fired:
            raise AssertionError(f"the tap ran for more than {DEADLINE} s")


def read_all(tap, on_chunk=None):
    """Iterates the tap to its end (sync form): every chunk, on_chunk(chunk) called on each."""
    chunks = []
    with Watchdog(tap), tap:
        for chunk in tap:
            chunks.append(chunk)
            if on_chunk:
                on_chunk(chunk)
    return chunks


async def read_all_async(tap, on_chunk=None):
    """The same in the asyncio form; on_chunk may be a coroutine function."""
    chunks = []

    async def read():
        async with tap:
            async for chunk in tap:
                chunks.append(chunk)
                if on_chunk:
                    result = on_chunk(chunk)
                    if asyncio.iscoroutine(result):
                        await result

    await asyncio.wait_for(read(), DEADLINE)
    return chunks
