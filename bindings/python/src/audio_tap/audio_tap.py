"""AudioTap: audio-tap as a continuous, timestamped stream of chunks, for a thread or asyncio."""

import asyncio
import threading

from .chunk_queue import ChunkQueue
from .executable import find_executable
from .options import DEFAULT_QUEUE_SECONDS, DEFAULT_STOP_TIMEOUT_SECONDS, read_options
from .supervisor import Supervisor


class AudioTap:
    """Runs audio-tap and yields what its children stream as Chunks on one timeline.

    Use it as ``with AudioTap(...) as tap: for chunk in tap: ...`` or, in asyncio,
    ``async with AudioTap(...) as tap: async for chunk in tap: ...``; leaving the block stops
    the child (its standard input closed) and waits for it. A new child starts when one ends
    with status 3; after 3 failed setups in a row the iteration raises AudioTapError.

    Options: ``sample_rate`` (``--sample-rate N``), ``exclude_pids`` / ``include_pids``
    (``--exclude-pid 1,2,3`` / ``--include-pid 1,2``), ``args`` (more arguments, as they are),
    ``executable`` (else AUDIO_TAP from the environment, else ``audio-tap`` on PATH), ``env``
    (the children's whole environment; default: this process's), ``queue_seconds`` (how much
    audio waits for a consumer that does not read before the oldest goes), and
    ``stop_timeout_seconds`` (how long stop waits before it kills the child).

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
        sample_rate=None,
        exclude_pids=None,
        include_pids=None,
        args=None,
        executable=None,
        env=None,
        on_event=None,
        on_restart=None,
        on_retry=None,
        on_dropped=None,
        queue_seconds=DEFAULT_QUEUE_SECONDS,
        stop_timeout_seconds=DEFAULT_STOP_TIMEOUT_SECONDS,
    ):
        settings = read_options(
            sample_rate, exclude_pids, include_pids, args, executable, env, queue_seconds, stop_timeout_seconds
        )
        callbacks = {"event": on_event, "restart": on_restart, "retry": on_retry, "dropped": on_dropped}
        for name, callback in callbacks.items():
            if callback is not None and not callable(callback):
                raise TypeError(f"on_{name} must be callable")
        self._callbacks = callbacks
        command = [find_executable(settings.executable, settings.env)] + settings.args
        self._queue = ChunkQueue()
        self._supervisor = Supervisor(
            command, settings.env, self._queue, settings.queue_seconds, settings.stop_timeout_seconds, self._notify
        )
        self._state_lock = threading.RLock()
        self._started = False
        self._stopped = False
        self._loop = None  # the event loop of the asyncio form

    @property
    def started_at(self):
        """Wall-clock time of sample 0 (the first "ready"), in seconds since the epoch as
        time.time() gives it; None until then."""
        return self._supervisor.timeline.started_at

    @property
    def sample_rate(self):
        """The rate of the chunks, from the first "ready"; None until then."""
        return self._supervisor.timeline.rate

    def start(self):
        """Starts the first child, if it has not started yet; ``with`` and iterating do it too."""
        self._begin(None)

    def stop(self, wait=True):
        """Closes the child's standard input and returns once it has exited (killed if it has not
        within stop_timeout_seconds). Chunks already read stay for the iteration, which then ends.
        With wait=False, and always from a callback on the tap's thread, it only asks and returns
        at once: that is the form for a signal handler, which may have interrupted the iteration
        in the middle of taking a chunk."""
        if self._ask_to_stop() and wait and threading.current_thread() is not self._supervisor.thread:
            self._supervisor.thread.join()

    async def astop(self):
        """stop() for asyncio."""
        if self._ask_to_stop():
            await asyncio.get_running_loop().run_in_executor(None, self._supervisor.thread.join)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    async def __aenter__(self):
        self._begin(asyncio.get_running_loop())
        return self

    async def __aexit__(self, *exc_info):
        await self.astop()
        return False

    def __iter__(self):
        self.start()
        return self

    def __next__(self):
        chunk, report = self._queue.take()
        if chunk is None:
            raise StopIteration
        if report is not None and self._callbacks["dropped"] is not None:
            self._callbacks["dropped"](report)
        return chunk

    def __aiter__(self):
        self._begin(asyncio.get_running_loop())
        return self

    async def __anext__(self):
        chunk, report = await self._queue.take_async()
        if chunk is None:
            raise StopAsyncIteration
        if report is not None and self._callbacks["dropped"] is not None:
            self._callbacks["dropped"](report)
        return chunk

    def _begin(self, loop):
        with self._state_lock:
            if self._started or self._stopped:
                return
            self._started = True
            self._loop = loop
        self._supervisor.start()

    def _ask_to_stop(self):
        """True when there is a child to wait for."""
        with self._state_lock:
            self._stopped = True
            started = self._started
        if not started:
            self._queue.finish()
            return False
        self._supervisor.request_stop()
        return True

    def _notify(self, kind, payload):
        callback = self._callbacks[kind]
        if callback is None:
            return
        if self._loop is None:
            self._call(callback, payload)
            return
        try:
            self._loop.call_soon_threadsafe(self._call, callback, payload)
        except RuntimeError:  # the event loop is closed: nobody listens any more
            pass

    def _call(self, callback, payload):
        try:
            callback(payload)
        except BaseException as error:
            self._supervisor.fail(error)
