"""When the tap starts another child after a failed one, and when it gives up."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple


@dataclass(frozen=True)
class Retry:
    """``attempts``: how many children in a row may fail before the tap gives up (None: never);
    ``delays``: the pauses in seconds after the 1st, 2nd, ... failure in a row, the last one
    repeated. The default rides out an audio server that is gone for half a minute (a restart, a
    resume): 10 failures in a row, with 27.5 s of pauses between them."""

    attempts: Optional[int] = 10
    delays: Tuple[float, ...] = (0.5, 1.0, 2.0, 4.0)

    def __init__(self, attempts: Optional[int] = 10, delays: Sequence[float] = (0.5, 1.0, 2.0, 4.0)) -> None:
        if attempts is not None and (not isinstance(attempts, int) or isinstance(attempts, bool)):
            raise TypeError(f"attempts must be a whole number or None, not {attempts!r}")
        if attempts is not None and attempts < 1:
            raise ValueError(f"attempts must be at least 1, not {attempts!r}")
        if isinstance(delays, (str, bytes)) or not isinstance(delays, Sequence):
            raise TypeError("delays must be a sequence of seconds")
        if not delays:
            raise ValueError("delays must hold at least one pause")
        for delay in delays:
            if not isinstance(delay, (int, float)) or isinstance(delay, bool):
                raise TypeError(f"delays must hold numbers of seconds, not {delay!r}")
            if not (math.isfinite(delay) and delay >= 0):
                raise ValueError(f"delays must hold numbers of seconds, not {delay!r}")
        object.__setattr__(self, "attempts", attempts)
        object.__setattr__(self, "delays", tuple(float(delay) for delay in delays))

    def gives_up_after(self, failures: int) -> bool:
        return self.attempts is not None and failures >= self.attempts

    def delay_after(self, failures: int) -> float:
        """The pause after ``failures`` failures in a row."""
        return self.delays[min(failures, len(self.delays)) - 1]


DEFAULT_RETRY = Retry()
