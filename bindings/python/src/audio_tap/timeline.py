"""Sample indices across children.

Sample 0 is what played at the first child's "ready"; a later child's sample 0 is what played at
its own "ready", so the time from one child's end to the next one's "ready" is filled with
silence, and index n stays what played n / rate after the start. The times come from the tap's
clock, in seconds (BootClock: a suspend counts).
"""

from __future__ import annotations

import time
from typing import Optional, Union

from .errors import AudioTapError


class Timeline:
    def __init__(self) -> None:
        self.rate: Optional[Union[int, float]] = None
        self.started_at: Optional[float] = None  # time.time() of sample 0
        self._origin = 0.0  # clock time of sample 0
        self.next = 0  # index of the next sample

    def ready(self, rate: Union[int, float], now: float) -> int:
        """A child is ready at clock time ``now``: returns how many samples of silence go before
        its audio."""
        if self.rate is None:
            self.rate, self._origin, self.started_at = rate, now, time.time()
            return 0
        if rate != self.rate:
            raise AudioTapError(f"the output rate changed from {self.rate} to {rate} Hz")
        # A child may have delivered a little more than the time it ran; never go back.
        return max(0, round((now - self._origin) * self.rate) - self.next)

    def take(self, length: int) -> int:
        """Places ``length`` samples: returns the index of the first."""
        index = self.next
        self.next += length
        return index
