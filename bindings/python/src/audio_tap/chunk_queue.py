"""The chunks between the children and the consumer, for a thread or an event loop.

Bounded: past ``limit`` samples the oldest chunks go, and the consumer learns how many samples
it lost just before the chunk that follows the gap, whose ``sample_index`` still says where it
belongs.
"""

import asyncio
import collections
import threading


class ChunkQueue:
    def __init__(self):
        self._cond = threading.Condition()
        self._chunks = collections.deque()
        self._queued = 0  # samples in chunks
        self.limit = None  # samples; None: no bound yet
        self._dropped = None  # {"samples", "sample_index"} not yet reported
        self._finished = False
        self._error = None
        self._async_waiters = []  # (loop, future) of consumers on an event loop

    def push(self, chunk):
        with self._cond:
            if self._finished:
                return
            self._chunks.append(chunk)
            self._queued += len(chunk.samples)
            while self.limit is not None and self._queued > self.limit and len(self._chunks) > 1:
                oldest = self._chunks.popleft()
                self._queued -= len(oldest.samples)
                if self._dropped is None:
                    self._dropped = {"samples": 0, "sample_index": oldest.sample_index}
                self._dropped["samples"] += len(oldest.samples)
            self._wake()

    def finish(self, error=None):
        """No more chunks; with an error, the consumer gets it after the chunks already queued."""
        with self._cond:
            if self._finished:
                return
            self._finished, self._error = True, error
            self._wake()

    def _wake(self):
        self._cond.notify_all()
        waiters, self._async_waiters = self._async_waiters, []
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:  # that loop is closed: nobody waits there any more
                pass

    def _take(self):
        """(chunk, drop report or None) when there is a chunk; (None, None) at the end; raises
        the error the queue finished with, once; None when there is nothing yet."""
        if self._chunks:
            chunk = self._chunks.popleft()
            self._queued -= len(chunk.samples)
            report, self._dropped = self._dropped, None
            return chunk, report
        if not self._finished:
            return None
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        return None, None

    def take(self):
        with self._cond:
            while True:
                item = self._take()
                if item is not None:
                    return item
                self._cond.wait()

    async def take_async(self):
        loop = asyncio.get_running_loop()
        while True:
            with self._cond:
                item = self._take()
                if item is not None:
                    return item
                future = loop.create_future()
                self._async_waiters.append((loop, future))
            await future


def _settle(future):
    if not future.done():
        future.set_result(None)
