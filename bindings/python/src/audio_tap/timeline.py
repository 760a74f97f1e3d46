"""Sample indices across children.

Sample 0 is what played at the first child's "ready"; a later child's sample 0 is what played at
its own "ready", so the wall time from one child's end to the next one's "ready" is filled with
silence, and index n stays what played n / rate after the start.
"""

import time

from .errors import AudioTapError

SILENCE_CHUNK_SECONDS = 0.1


class Timeline:
    def __init__(self):
        self.rate = None
        self.started_at = None  # time.time() of sample 0
        self._origin = None  # time.monotonic() of sample 0
        self.next = 0  # index of the next sample

    def ready(self, rate, now):
        """A child is ready at monotonic time ``now``: returns the lengths of the silence chunks
        to put before its audio."""
        if self.rate is None:
            self.rate, self._origin, self.started_at = rate, now, time.time()
            return []
        if rate != self.rate:
            raise AudioTapError(f"the output rate changed from {self.rate} to {rate} Hz")
        # A child may have delivered a little more than the time it ran; never go back.
        missing = round((now - self._origin) * self.rate) - self.next
        most = max(1, round(self.rate * SILENCE_CHUNK_SECONDS))
        return [min(most, missing - start) for start in range(0, max(0, missing), most)]

    def take(self, length):
        """Places ``length`` samples: returns the index of the first."""
        index = self.next
        self.next += length
        return index
