"""A WAV file of chunks: 16-bit mono at the rate of the first chunk, each chunk where its
sample_index says (silence for indices no chunk had), the sizes in the header set by close().
The file is made at the first chunk; without one, close() makes none."""

from __future__ import annotations

import os
import sys
import wave
from types import TracebackType
from typing import Optional, Type, Union

from .chunk import Chunk

HEADER_BYTES = 44


class WavWriter:
    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self.path = os.fspath(path)
        self._wav: Optional[wave.Wave_write] = None
        self.sample_rate: Optional[int] = None
        self.frames = 0  # samples in the file

    def write(self, chunk: Chunk) -> None:
        """Writes ``chunk`` at its index. A chunk that starts before the end of the file is an
        error: the file is written in order."""
        if self._wav is None:
            self.sample_rate = round(chunk.sample_rate)
            self._wav = wave.open(self.path, "wb")
            self._wav.setnchannels(1)
            self._wav.setsampwidth(2)
            self._wav.setframerate(self.sample_rate)
        if chunk.sample_index < self.frames:
            raise ValueError(f"chunk {chunk.sample_index} starts before the end of the file ({self.frames})")
        self._silence(self._wav, chunk.sample_index - self.frames)
        samples = chunk.samples
        if sys.byteorder == "big":
            samples = samples[:]
            samples.byteswap()
        self._wav.writeframes(samples.tobytes())
        self.frames += len(chunk.samples)

    def close(self, length: Optional[int] = None) -> None:
        """Finishes the file; with ``length``, it holds exactly that many samples (cut, or padded
        with silence)."""
        wav, self._wav = self._wav, None
        if wav is None:
            return
        if length is not None and length > self.frames:
            self._silence(wav, length - self.frames)
        wav.close()
        if length is not None and length < self.frames:
            self.frames = length
            with open(self.path, "r+b") as file:
                file.truncate(HEADER_BYTES + 2 * length)
                file.seek(4)
                file.write((36 + 2 * length).to_bytes(4, "little"))
                file.seek(40)
                file.write((2 * length).to_bytes(4, "little"))

    def _silence(self, wav: wave.Wave_write, length: int) -> None:
        if length > 0:
            wav.writeframes(bytes(2 * length))
            self.frames += length

    def __enter__(self) -> "WavWriter":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        self.close()
