"""The thread that runs the children of a tap.

It starts a new child when one ends with status 3 (the audio route changed), tries again after a
pause when setup fails (status 2, or any other unasked-for end) as the retry policy says, and
gives up at once on a failure that cannot pass. What the children stream becomes chunks on one
timeline, in a ChunkQueue.
"""

from __future__ import annotations

import asyncio
import json
import os
import signal
import threading
import time
from array import array
from typing import Any, Callable, Dict, List, Optional, Sequence

from .async_waiters import AsyncWaiters
from .boot_clock import Clock
from .child_run import ChildRun
from .chunk import Chunk
from .chunk_queue import ChunkQueue
from .errors import AudioTapError, AudioTapPermanentError
from .permanent_failures import is_permanent
from .retry_policy import Retry
from .timeline import Timeline

Notify = Callable[[str, Dict[str, Any]], None]


class _ChildState:
    """What one child said and did."""

    def __init__(self) -> None:
        self.ready = False
        self.early: List["array[int]"] = []  # audio read before its "ready" line was
        self.error_event: Optional[Dict[str, Any]] = None
        self.reason: Optional[str] = None
        self.plain_line: Optional[str] = None  # the last line that was not an event
        self.spawn_error: Optional[OSError] = None
        self.exit_status: Optional[int] = None


class Supervisor:
    def __init__(
        self,
        command: Sequence[str],
        env: Dict[str, str],
        queue: ChunkQueue,
        queue_seconds: float,
        stop_timeout_seconds: float,
        retry: Retry,
        clock: Clock,
        notify: Notify,
    ) -> None:
        """``notify(kind, payload)`` is called on this thread for "event", "restart" and "retry"."""
        self._command = list(command)
        self._env = env
        self._queue = queue
        self._queue_seconds = queue_seconds
        self._stop_timeout = stop_timeout_seconds
        self._retry = retry
        self._clock = clock
        self._notify = notify
        self.timeline = Timeline()
        # Reentrant: a stop asked from a signal handler that interrupted another stop request on
        # the same thread goes through.
        self._lock = threading.RLock()
        self._child: Optional[ChildRun] = None
        self._stop_asked_at: Optional[float] = None  # time.monotonic() of the stop request
        self._wake = threading.Event()  # ends a pause early
        self._fatal: Optional[BaseException] = None
        # The first "ready" event, or the end of the tap, whichever comes first.
        self.settled = threading.Event()
        self._settle_waiters = AsyncWaiters()
        self.ready_event: Optional[Dict[str, Any]] = None
        self.end_error: Optional[BaseException] = None
        self.finished = False  # no child any more, the queue finished
        self.thread = threading.Thread(target=self._run, name="audio-tap supervisor", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def settle(self) -> None:
        """The first "ready" came, or the tap ended."""
        with self._lock:
            self.settled.set()
            self._settle_waiters.wake_all()

    async def wait_settled(self) -> None:
        loop = asyncio.get_running_loop()
        with self._lock:
            if self.settled.is_set():
                return
            future = self._settle_waiters.add(loop)
        await future

    def request_stop(self) -> None:
        """Closes the child's input; starts no other child. Returns at once."""
        with self._lock:
            if self._stop_asked_at is not None:
                return
            self._stop_asked_at = time.monotonic()
            self._wake.set()
            if self._child is not None:
                self._child.close_input()

    def fail(self, error: BaseException) -> bool:
        """Ends the tap with ``error`` (a callback raised it); False when the tap has ended
        already, and the error is the caller's to raise."""
        with self._lock:
            if self.finished:
                return False
            if self._fatal is None:
                self._fatal = error
        self.request_stop()
        return True

    @property
    def _stopping(self) -> bool:
        return self._stop_asked_at is not None

    def _run(self) -> None:
        error: Optional[BaseException] = None
        try:
            error = self._supervise()
        except BaseException as unexpected:  # handed to the consumer rather than lost with the thread
            error = unexpected
        with self._lock:
            self.end_error = self._fatal or error
            self.finished = True
        self.settle()
        self._queue.finish(self.end_error)

    def _supervise(self) -> Optional[AudioTapError]:
        """Runs children until asked to stop, a child ends with status 0, or the tap gives up:
        returns the error it gave up with, or None."""
        failures = 0
        while not self._stopping:
            state = self._run_child()
            if state is None or self._fatal is not None:
                break
            if state.ready:
                failures = 0
            if self._stopping:
                break
            if state.exit_status == 3:
                self._notify("restart", {"reason": state.reason})
                continue
            if state.exit_status == 0:
                break  # stopped by someone else: the stream ends
            failures += 1
            error = self._failure(state)
            if isinstance(error, AudioTapPermanentError) or self._retry.gives_up_after(failures):
                return error
            delay = self._retry.delay_after(failures)
            self._notify(
                "retry", {"message": error.message, "status": error.status, "failures": failures, "delay": delay}
            )
            if not self._stopping:
                self._clock.sleep(delay, self._wake)
        return None

    def _failure(self, state: _ChildState) -> AudioTapError:
        name = os.path.basename(self._command[0])
        status = None
        signal_name = None
        if state.exit_status is not None and state.exit_status < 0:
            signal_name = signal.Signals(-state.exit_status).name
        exit_code = state.exit_status if state.exit_status is not None and state.exit_status >= 0 else None
        if state.error_event is not None and isinstance(state.error_event.get("message"), str):
            message = state.error_event["message"]
            code = state.error_event.get("status")
            status = code if isinstance(code, int) and not isinstance(code, bool) else None
        elif state.spawn_error is not None:
            message = f"cannot run {self._command[0]}: {state.spawn_error.strerror or state.spawn_error}"
        elif state.plain_line:
            message = state.plain_line
        elif signal_name:
            message = f"{name} was killed by {signal_name}"
        else:
            message = f"{name} ended with status {exit_code}"
        kind = AudioTapPermanentError if state.error_event is not None and is_permanent(message) else AudioTapError
        return kind(message, status=status, exit_code=exit_code, signal=signal_name)

    def _run_child(self) -> Optional[_ChildState]:
        """Runs one child to its end; None when a stop came first."""
        state = _ChildState()
        with self._lock:
            if self._stopping:
                return None
            try:
                child = ChildRun(self._command, self._env)
            except OSError as error:
                state.spawn_error = error
                return state
            self._child = child

        def on_samples(samples: "array[int]") -> None:
            if self._fatal is not None:
                return
            if state.ready:
                self._place(samples)
            else:
                state.early.append(samples)

        def on_tick() -> None:
            asked = self._stop_asked_at
            if asked is not None and time.monotonic() - asked >= self._stop_timeout:
                child.kill()

        try:
            state.exit_status = child.pump(on_samples, lambda line: self._on_line(line, state), on_tick)
        finally:
            with self._lock:
                self._child = None
        if child.killed:  # killed when it did not stop as asked: no failure
            state.exit_status = 0
        return state

    def _on_line(self, line: str, state: _ChildState) -> None:
        try:
            event = json.loads(line)
        except ValueError:
            event = None
        if not isinstance(event, dict):
            if line.strip():
                state.plain_line = line.strip()  # a message that is not an event
            return
        kind = event.get("event")
        first = kind == "ready" and not state.ready
        if first:
            try:
                self._ready(event.get("outputSampleRate"), state)
            except AudioTapError as error:
                self.fail(error)
        elif kind == "device-changed":
            reason = event.get("reason")
            state.reason = reason if isinstance(reason, str) else None
        elif kind == "error":
            state.error_event = event
        self._notify("event", event)
        if first and state.ready and self.ready_event is None:
            self.ready_event = event
            self.settle()

    def _ready(self, rate: Any, state: _ChildState) -> None:
        if not isinstance(rate, (int, float)) or isinstance(rate, bool) or not rate > 0 or rate == float("inf"):
            raise AudioTapError(f'the "ready" event has no usable outputSampleRate: {rate!r}')
        rate = int(rate) if float(rate).is_integer() else rate
        first = self.timeline.rate is None
        silence = self.timeline.ready(rate, self._clock.now())
        if first:
            self._queue.limit = max(1, round(self._queue_seconds * rate))
        self._queue.push_silence(self.timeline.take(silence), silence, rate)
        state.ready = True
        for samples in state.early:
            self._place(samples)
        state.early = []

    def _place(self, samples: "array[int]") -> None:
        index = self.timeline.take(len(samples))
        rate = self.timeline.rate
        assert rate is not None
        self._queue.push(Chunk(samples, index, rate))
