"""A piece of the stream."""

from array import array
from dataclasses import dataclass
from typing import Union


@dataclass(frozen=True)
class Chunk:
    """Signed 16-bit mono samples; ``sample_index`` is the index of the first on the timeline:
    it played ``sample_index / sample_rate`` seconds after the tap's ``started_at``."""

    samples: array
    sample_index: int
    sample_rate: Union[int, float]
