"""One child of the tap: started in a session of its own (a Ctrl-C in the app's terminal reaches
the app, which decides), its standard output cut into whole 16-bit samples and its standard error
into lines."""

from __future__ import annotations

import os
import selectors
import signal
import subprocess
import sys
import threading
from array import array
from typing import IO, Callable, Dict, Sequence, cast

POLL_SECONDS = 0.1


def to_samples(data: bytes) -> "array[int]":
    samples = array("h", data)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


class ChildRun:
    def __init__(self, command: Sequence[str], env: Dict[str, str]) -> None:
        """Starts the child; raises OSError when it cannot be run."""
        self._process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            start_new_session=True,
        )
        self._input_lock = threading.Lock()
        self.killed = False

    def close_input(self) -> None:
        """The end of its input: audio-tap stops and exits with status 0. Any thread may call it."""
        with self._input_lock:
            try:
                cast(IO[bytes], self._process.stdin).close()
            except OSError:  # it was gone already
                pass

    def kill(self) -> None:
        """For a child that did not stop when asked: its whole process group. Only from the
        thread that runs ``pump``, which reaps the child, so the id is still its own."""
        if self._process.returncode is None:
            self.killed = True
            try:
                os.killpg(self._process.pid, signal.SIGKILL)
            except OSError:
                self._process.kill()

    def pump(
        self, on_samples: Callable[["array[int]"], None], on_line: Callable[[str], None], on_tick: Callable[[], None]
    ) -> int:
        """Reads the child until it has exited and its output is read: ``on_samples(array)`` for
        the audio, ``on_line(str)`` for each line of standard error, ``on_tick()`` every
        POLL_SECONDS at most. Returns its exit status (negative: the signal that ended it)."""
        odd = b""  # a read may end inside a sample
        partial = b""
        stdout, stderr = cast(IO[bytes], self._process.stdout), cast(IO[bytes], self._process.stderr)
        streams = {stdout.fileno(): "audio", stderr.fileno(): "events"}
        with selectors.DefaultSelector() as selector:
            for fd, kind in streams.items():
                selector.register(fd, selectors.EVENT_READ, kind)
            while selector.get_map():
                ready = selector.select(timeout=POLL_SECONDS)
                for key, _ in ready:
                    data = os.read(key.fd, 65536)
                    if not data:
                        selector.unregister(key.fd)
                    elif key.data == "audio":
                        data, odd = odd + data, b""
                        if len(data) % 2:
                            data, odd = data[:-1], data[-1:]
                        if data:
                            on_samples(to_samples(data))
                    else:
                        lines = (partial + data).split(b"\n")
                        partial = lines.pop()
                        for line in lines:
                            on_line(line.decode("utf-8", "replace"))
                on_tick()
                # Exited, nothing left to read, yet a pipe is open: a process it started holds it.
                if not ready and self._process.poll() is not None:
                    break
        if partial:
            on_line(partial.decode("utf-8", "replace"))
        stdout.close()
        stderr.close()
        self.close_input()
        return self._process.wait()
