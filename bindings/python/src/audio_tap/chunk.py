"""A piece of the stream."""

from __future__ import annotations

from array import array
from dataclasses import dataclass
from typing import Union

SILENCE_CHUNK_SECONDS = 0.1


@dataclass(frozen=True)
class Chunk:
    """Signed 16-bit mono samples; ``sample_index`` is the index of the first on the timeline:
    it played ``sample_index / sample_rate`` seconds (``time``) after the tap's first "ready".
    ``gap``: some or all of the samples are silence the library made (for the time between two
    children, or for audio that nobody read), not captured."""

    samples: "array[int]"
    sample_index: int
    sample_rate: Union[int, float]
    gap: bool = False

    @property
    def time(self) -> float:
        """Seconds since the first "ready"."""
        return self.sample_index / self.sample_rate


@dataclass
class Silence:
    """A stretch of silence not made yet: ``length`` samples from ``sample_index``."""

    sample_index: int
    length: int
    sample_rate: Union[int, float]

    def take(self) -> Chunk:
        """Marked silence for the first 0.1 s at most; the stretch is left with the rest."""
        length = min(self.length, max(1, round(self.sample_rate * SILENCE_CHUNK_SECONDS)))
        chunk = Chunk(array("h", bytes(2 * length)), self.sample_index, self.sample_rate, True)
        self.sample_index += length
        self.length -= length
        return chunk
