"""The clock that times the gap between one child's end and the next one's "ready", and the
pauses between retries: CLOCK_BOOTTIME, which goes on counting while the system is suspended, so
that after a resume the indices still follow wall time (time.monotonic() stops then, on Linux;
the wall clock counts it but jumps whenever it is set). Where there is no CLOCK_BOOTTIME,
time.monotonic().

A tap takes any object with the same two methods (the ``clock`` option): tests use one they
control."""

from __future__ import annotations

import threading
import time
from typing import Protocol


class Clock(Protocol):
    def now(self) -> float:
        """Seconds; only differences count."""
        ...

    def sleep(self, seconds: float, wake: threading.Event) -> None:
        """Returns after ``seconds``, or as soon as ``wake`` is set."""
        ...


class BootClock:
    def now(self) -> float:
        if hasattr(time, "CLOCK_BOOTTIME"):
            return time.clock_gettime(time.CLOCK_BOOTTIME)
        return time.monotonic()

    def sleep(self, seconds: float, wake: threading.Event) -> None:
        wake.wait(seconds)
