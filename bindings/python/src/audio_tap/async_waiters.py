"""Consumers on event loops that wait for something a thread of the tap does: each awaits a
future of its own loop, which the thread resolves through that loop."""

from __future__ import annotations

import asyncio
from typing import List, Tuple


class AsyncWaiters:
    """Not locked: the caller holds its own lock around add() and wake_all()."""

    def __init__(self) -> None:
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []

    def add(self, loop: asyncio.AbstractEventLoop) -> "asyncio.Future[None]":
        """A future of ``loop`` that wake_all() resolves."""
        future = loop.create_future()
        self._waiters.append((loop, future))
        return future

    def wake_all(self) -> None:
        waiters, self._waiters = self._waiters, []
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:  # that loop is closed: nobody waits there any more
                pass


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():  # a waiter that was cancelled is done already
        future.set_result(None)
