"""AudioTap: audio-tap as a continuous, timestamped stream of chunks, for a thread or asyncio."""

from __future__ import annotations

import asyncio
import collections
import os
import threading
import weakref
from types import TracebackType
from typing import Any, Callable, Deque, Dict, Iterable, Mapping, Optional, Sequence, Type, Union

from .boot_clock import Clock
from .chunk import Chunk
from .chunk_queue import ChunkQueue, Taken
from .errors import AudioTapError
from .executable import find_executable
from .framer import Framer
from .options import DEFAULT_QUEUE_SECONDS, DEFAULT_STOP_TIMEOUT_SECONDS, read_options
from .retry_policy import DEFAULT_RETRY, Retry
from .supervisor import Supervisor

Event = Dict[str, Any]
Callback = Callable[[Dict[str, Any]], None]


class AudioTap:
    """Runs audio-tap and yields what its children stream as Chunks on one timeline.

    Use it as ``with AudioTap(...) as tap: for chunk in tap: ...`` or, in asyncio,
    ``async with AudioTap(...) as tap: async for chunk in tap: ...``; leaving the block stops
    the child (its standard input closed) and waits for it, as ``close()`` / ``aclose()`` do
    (so ``contextlib.closing`` and ``aclosing`` work too), and a tap that nobody holds any more
    stops its child. A new child starts when one ends with status 3; a failed one is started
    again as ``retry`` says (default: DEFAULT_RETRY), and the iteration then raises
    AudioTapError; a setup that can never work raises AudioTapPermanentError at once.

    Options: ``sample_rate`` (``--sample-rate N``), ``exclude_pids`` / ``include_pids``
    (``--exclude-pid 1,2,3`` / ``--include-pid 1,2``), ``args`` (more arguments, as they are),
    ``executable`` (else AUDIO_TAP from the environment, else ``audio-tap`` on PATH), ``env``
    (the children's whole environment; default: this process's), ``queue_seconds`` (how much
    audio waits for a consumer that does not read before the oldest goes), ``fill_dropped``
    (what went comes as marked silence instead of a jump in the indices), ``frame_ms`` (chunks
    of that many milliseconds each, aligned on the timeline), ``stop_timeout_seconds`` (how
    long stop waits before it kills the child), ``retry`` and ``clock`` (what times the gaps
    between children and the retry pauses; default: a BootClock, which counts a suspend).

    Callbacks: ``on_event(dict)`` for every event line of every child, ``on_restart({"reason"})``
    when a new child starts after a route change, ``on_retry({"message", "status", "failures",
    "delay"})`` when one is started again after a failure, and ``on_dropped({"samples",
    "sample_index"})`` when the queue dropped audio nobody read. In the asyncio form they run on
    the event loop; otherwise on_event, on_restart and on_retry run on the tap's own thread, and
    on_dropped in the iteration, just before the chunk that follows the gap. A callback that
    raises ends the tap, and the iteration raises what it raised.
    """

    def __init__(
        self,
        *,
        sample_rate: Optional[Union[int, float]] = None,
        exclude_pids: Optional[Iterable[int]] = None,
        include_pids: Optional[Iterable[int]] = None,
        args: Optional[Sequence[str]] = None,
        executable: Optional[Union[str, "os.PathLike[str]"]] = None,
        env: Optional[Mapping[str, str]] = None,
        on_event: Optional[Callback] = None,
        on_restart: Optional[Callback] = None,
        on_retry: Optional[Callback] = None,
        on_dropped: Optional[Callback] = None,
        queue_seconds: Union[int, float] = DEFAULT_QUEUE_SECONDS,
        stop_timeout_seconds: Union[int, float] = DEFAULT_STOP_TIMEOUT_SECONDS,
        retry: Retry = DEFAULT_RETRY,
        fill_dropped: bool = False,
        frame_ms: Optional[Union[int, float]] = None,
        clock: Optional[Clock] = None,
    ) -> None:
        self._supervisor: Optional[Supervisor] = None  # for __del__, should a check below fail
        settings = read_options(
            sample_rate,
            exclude_pids,
            include_pids,
            args,
            executable,
            env,
            queue_seconds,
            stop_timeout_seconds,
            retry,
            fill_dropped,
            frame_ms,
            clock,
        )
        callbacks = {"event": on_event, "restart": on_restart, "retry": on_retry, "dropped": on_dropped}
        for name, callback in callbacks.items():
            if callback is not None and not callable(callback):
                raise TypeError(f"on_{name} must be callable")
        self._callbacks = callbacks
        command = [find_executable(settings.executable, settings.env)] + settings.args
        self._queue = ChunkQueue(settings.fill_dropped)
        self._framer = None if settings.frame_ms is None else Framer(settings.frame_ms)
        self._out: Deque[Chunk] = collections.deque()  # chunks (or frames) ready for the consumer
        self._ended = False
        self._end_error: Optional[BaseException] = None  # raised once the chunks are taken
        # The supervisor's thread reaches the tap through a weak reference only, so that a tap
        # nobody holds is collected, and stops its child (__del__).
        this = weakref.ref(self)

        def notify(kind: str, payload: Dict[str, Any]) -> None:
            tap = this()
            if tap is not None:
                tap._notify(kind, payload)

        self._supervisor = Supervisor(
            command,
            settings.env,
            self._queue,
            settings.queue_seconds,
            settings.stop_timeout_seconds,
            settings.retry,
            settings.clock,
            notify,
        )
        self._state_lock = threading.RLock()
        self._started = False
        self._stopped = False
        self._loop: Optional[asyncio.AbstractEventLoop] = None  # the event loop of the asyncio form

    @property
    def started_at(self) -> Optional[float]:
        """Wall-clock time of sample 0 (the first "ready"), in seconds since the epoch as
        time.time() gives it; None until then."""
        return self._running.timeline.started_at

    @property
    def sample_rate(self) -> Optional[Union[int, float]]:
        """The rate of the chunks, from the first "ready"; None until then."""
        return self._running.timeline.rate

    @property
    def _running(self) -> Supervisor:
        assert self._supervisor is not None
        return self._supervisor

    def start(self) -> None:
        """Starts the first child, if it has not started yet; ``with``, iterating and ``ready()``
        do it too."""
        self._begin(None)

    def ready(self, timeout: Optional[float] = None) -> Event:
        """Starts the tap if needed and waits for the first "ready" event, which it returns.
        Raises the error the tap ended with before one came (AudioTapError when it was stopped),
        and TimeoutError after ``timeout`` seconds."""
        self.start()
        return self._ready_event(timeout)

    async def aready(self) -> Event:
        """ready() for asyncio."""
        self._begin(asyncio.get_running_loop())
        await self._running.wait_settled()
        return self._ready_event(0)

    def _ready_event(self, timeout: Optional[float]) -> Event:
        supervisor = self._running
        if not supervisor.settled.wait(timeout):
            raise TimeoutError(f'no "ready" within {timeout} s')
        if supervisor.ready_event is not None:
            return supervisor.ready_event
        raise supervisor.end_error or AudioTapError('the tap stopped before "ready"')

    def stop(self, wait: bool = True) -> None:
        """Closes the child's standard input and returns once it has exited (killed if it has not
        within stop_timeout_seconds). Chunks already read stay for the iteration, which then ends.
        With wait=False, and always from a callback on the tap's thread, it only asks and returns
        at once: that is the form for a signal handler, which may have interrupted the iteration
        in the middle of taking a chunk."""
        if self._ask_to_stop() and wait and threading.current_thread() is not self._running.thread:
            self._running.thread.join()

    async def astop(self) -> None:
        """stop() for asyncio."""
        if self._ask_to_stop():
            await asyncio.get_running_loop().run_in_executor(None, self._running.thread.join)

    def close(self) -> None:
        """stop(): for contextlib.closing and the like."""
        self.stop()

    async def aclose(self) -> None:
        """astop(): for contextlib.aclosing and the like."""
        await self.astop()

    def __del__(self) -> None:
        # A tap dropped without stop(), by a loop left with break, say: its child stops (the end
        # of its input) and the tap's thread ends with it.
        supervisor = getattr(self, "_supervisor", None)
        if supervisor is not None and getattr(self, "_started", False):
            supervisor.request_stop()

    def __enter__(self) -> "AudioTap":
        self.start()
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        self.stop()

    async def __aenter__(self) -> "AudioTap":
        self._begin(asyncio.get_running_loop())
        return self

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        await self.astop()

    def __iter__(self) -> "AudioTap":
        self.start()
        return self

    def __next__(self) -> Chunk:
        while not (self._out or self._ended):
            try:
                taken = self._queue.take()
            except BaseException as error:
                self._end(error)
                continue
            self._absorb(taken)
        chunk = self._give()
        if chunk is None:
            raise StopIteration
        return chunk

    def __aiter__(self) -> "AudioTap":
        self._begin(asyncio.get_running_loop())
        return self

    async def __anext__(self) -> Chunk:
        while not (self._out or self._ended):
            try:
                taken = await self._queue.take_async()
            except BaseException as error:
                self._end(error)
                continue
            self._absorb(taken)
        chunk = self._give()
        if chunk is None:
            raise StopAsyncIteration
        return chunk

    def _absorb(self, taken: Taken) -> None:
        """What the queue gave: a chunk or the end, and a drop report."""
        chunk, report = taken
        if report is not None:
            self._call("dropped", report)
        if chunk is None:
            self._end(None)
        elif self._framer is None:
            self._out.append(chunk)
        else:
            self._out.extend(self._framer.push(chunk))

    def _end(self, error: Optional[BaseException]) -> None:
        self._ended, self._end_error = True, error
        if self._framer is not None:
            self._out.extend(self._framer.flush())

    def _give(self) -> Optional[Chunk]:
        """The next chunk; None at the end; raises the error the tap ended with, once."""
        if self._out:
            return self._out.popleft()
        error, self._end_error = self._end_error, None
        if error is not None:
            raise error
        return None

    def _begin(self, loop: Optional[asyncio.AbstractEventLoop]) -> None:
        with self._state_lock:
            if self._started or self._stopped:
                return
            self._started = True
            self._loop = loop
        self._running.start()

    def _ask_to_stop(self) -> bool:
        """True when there is a child to wait for."""
        with self._state_lock:
            self._stopped = True
            started = self._started
        if not started:
            self._queue.finish()
            self._running.settle()
            return False
        self._running.request_stop()
        return True

    def _notify(self, kind: str, payload: Dict[str, Any]) -> None:
        if self._loop is None:
            self._call(kind, payload)
            return
        try:
            self._loop.call_soon_threadsafe(self._call, kind, payload)
        except RuntimeError:  # the event loop is closed: nobody listens any more
            pass

    def _call(self, kind: str, payload: Dict[str, Any]) -> None:
        callback = self._callbacks[kind]
        if callback is None:
            return
        try:
            callback(payload)
        except BaseException as error:
            if not self._running.fail(error):
                raise  # on_dropped after the end: no child is left, the iteration raises it
