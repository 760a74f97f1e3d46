"""Cuts the chunks into frames of one fixed length (the ``frame_ms`` option): frame k holds
samples k * length to (k + 1) * length - 1 of the timeline, whatever the sizes of the chunks it
comes from. A frame that the chunks do not cover whole (audio dropped and not filled, or the last
one when the stream ends) is completed with silence and marked as a gap; so is one that holds any
silence the library made. A frame wholly inside dropped audio is not made: its index is skipped,
as a chunk's would be."""

from __future__ import annotations

from array import array
from typing import List, Optional, Union

from .chunk import Chunk


class _Frame:
    def __init__(self, length: int, sample_index: int, sample_rate: Union[int, float]) -> None:
        self.samples = array("h", bytes(2 * length))
        self.sample_index = sample_index
        self.sample_rate = sample_rate
        self.covered = 0
        self.gap = False

    def chunk(self) -> Chunk:
        return Chunk(self.samples, self.sample_index, self.sample_rate, self.gap or self.covered < len(self.samples))


class Framer:
    def __init__(self, frame_ms: float) -> None:
        self._frame_ms = frame_ms
        self._length: Optional[int] = None  # samples per frame, from the first chunk's rate
        self._frame: Optional[_Frame] = None  # the frame being filled

    def push(self, chunk: Chunk) -> List[Chunk]:
        """The frames that ``chunk`` completes."""
        if self._length is None:
            self._length = max(1, round(chunk.sample_rate * self._frame_ms / 1000))
        length = self._length
        frames = []
        at = 0
        while at < len(chunk.samples):
            index = chunk.sample_index + at
            start = index - index % length
            if self._frame is not None and self._frame.sample_index != start:
                frames.append(self._frame.chunk())
                self._frame = None
            if self._frame is None:
                self._frame = _Frame(length, start, chunk.sample_rate)
            count = min(len(chunk.samples) - at, start + length - index)
            self._frame.samples[index - start : index - start + count] = chunk.samples[at : at + count]
            self._frame.covered += count
            self._frame.gap = self._frame.gap or chunk.gap
            at += count
            if self._frame.covered == length:
                frames.append(self._frame.chunk())
                self._frame = None
        return frames

    def flush(self) -> List[Chunk]:
        """The frame begun, completed with silence; none when there is none."""
        frame, self._frame = self._frame, None
        return [] if frame is None else [frame.chunk()]
