"""The chunks between the children and the consumer, for a thread or an event loop.

Bounded: past ``limit`` samples the oldest chunks go, and the consumer learns how many samples it
lost just before the chunk that follows the gap, whose ``sample_index`` still says where it
belongs. With ``fill``, the consumer gets marked silence (``gap``) for what went instead of a
jump in the indices. Silence, the library's own (``push_silence``) or for a drop, is made as it
is taken: while it waits it holds no memory, counts nothing against the limit and is never
dropped.
"""

from __future__ import annotations

import asyncio
import collections
import threading
from typing import Deque, Dict, Optional, Tuple, Union

from .async_waiters import AsyncWaiters
from .chunk import Chunk, Silence

DropReport = Dict[str, int]  # {"samples", "sample_index"}
Taken = Tuple[Optional[Chunk], Optional[DropReport]]


class _Dropped(Silence):
    """Audio that went: silence only when the queue fills."""


class ChunkQueue:
    def __init__(self, fill: bool = False) -> None:
        self._fill = fill
        self._cond = threading.Condition()
        self._entries: Deque[Union[Chunk, Silence]] = collections.deque()
        self._queued = 0  # samples in chunks
        self.limit: Optional[int] = None  # samples; None: no bound yet
        self._filling: Optional[Silence] = None  # the stretch of silence being taken
        self._finished = False
        self._error: Optional[BaseException] = None
        self._async_waiters = AsyncWaiters()

    def push(self, chunk: Chunk) -> None:
        with self._cond:
            if self._finished:
                return
            self._entries.append(chunk)
            self._queued += len(chunk.samples)
            while self.limit is not None and self._queued > self.limit:
                oldest = next(i for i, entry in enumerate(self._entries) if isinstance(entry, Chunk))
                if oldest == len(self._entries) - 1:
                    break  # the newest chunk stays
                gone = self._entries[oldest]
                assert isinstance(gone, Chunk)
                del self._entries[oldest]
                self._queued -= len(gone.samples)
                before = self._entries[oldest - 1] if oldest > 0 else None
                if isinstance(before, _Dropped) and before.sample_index + before.length == gone.sample_index:
                    before.length += len(gone.samples)
                else:
                    self._entries.insert(oldest, _Dropped(gone.sample_index, len(gone.samples), gone.sample_rate))
            self._wake()

    def push_silence(self, sample_index: int, length: int, sample_rate: Union[int, float]) -> None:
        """``length`` samples of the library's silence from ``sample_index``."""
        with self._cond:
            if self._finished or length <= 0:
                return
            self._entries.append(Silence(sample_index, length, sample_rate))
            self._wake()

    def finish(self, error: Optional[BaseException] = None) -> None:
        """No more chunks; with an error, the consumer gets it after the chunks already queued."""
        with self._cond:
            if self._finished:
                return
            self._finished, self._error = True, error
            self._wake()

    def _wake(self) -> None:
        self._cond.notify_all()
        self._async_waiters.wake_all()

    def _take(self) -> Optional[Taken]:
        """(chunk, drop report or None) when there is a chunk; (None, report or None) at the end;
        raises the error the queue finished with, once; None when there is nothing yet."""
        report: Optional[DropReport] = None
        dropped: Optional[_Dropped] = None
        while True:
            if self._filling is not None and self._filling.length > 0:
                return self._filling.take(), report
            if not self._entries:
                break
            entry = self._entries.popleft()
            if isinstance(entry, Chunk):
                self._queued -= len(entry.samples)
                return entry, report
            if isinstance(entry, _Dropped):
                dropped = entry
                report = {"samples": entry.length, "sample_index": entry.sample_index}
                if self._fill:
                    self._filling = entry
            else:
                self._filling = entry
        if not self._finished:
            if dropped is not None and self._filling is not dropped:
                self._entries.appendleft(dropped)  # reported with the chunk that follows it
            return None
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        return None, report

    def take(self) -> Taken:
        with self._cond:
            while True:
                item = self._take()
                if item is not None:
                    return item
                self._cond.wait()

    async def take_async(self) -> Taken:
        loop = asyncio.get_running_loop()
        while True:
            with self._cond:
                item = self._take()
                if item is not None:
                    return item
                future = self._async_waiters.add(loop)
            await future

