"""The thread that runs the children of a tap.

It starts a new child when one ends with status 3 (the audio route changed), tries again after a
growing pause when setup fails (status 2, or any other unasked-for end) and gives up after 3
failures in a row. What the children stream becomes chunks on one timeline, in a ChunkQueue.
"""

import json
import os
import signal
import threading
import time
from array import array

from .chunk import Chunk
from .child_run import ChildRun
from .errors import AudioTapError
from .timeline import Timeline

FAILURES_BEFORE_GIVING_UP = 3
PAUSE_AFTER_FAILURE_SECONDS = [0.5, 1.0, 2.0]  # after the 1st, 2nd, ... failure in a row


class _ChildState:
    """What one child said and did."""

    def __init__(self):
        self.ready = False
        self.early = []  # audio read before its "ready" line was
        self.error_event = None
        self.reason = None
        self.plain_line = None  # the last line that was not an event
        self.spawn_error = None
        self.exit_status = None


class Supervisor:
    def __init__(self, command, env, queue, queue_seconds, stop_timeout_seconds, notify):
        """``notify(kind, payload)`` is called on this thread for "event", "restart" and "retry"."""
        self._command = command
        self._env = env
        self._queue = queue
        self._queue_seconds = queue_seconds
        self._stop_timeout = stop_timeout_seconds
        self._notify = notify
        self.timeline = Timeline()
        # Reentrant: a stop asked from a signal handler that interrupted another stop request on
        # the same thread goes through.
        self._lock = threading.RLock()
        self._child = None
        self._stop_asked_at = None  # time.monotonic() of the stop request
        self._wake = threading.Event()  # ends a pause early
        self._fatal = None
        self.thread = threading.Thread(target=self._run, name="audio-tap supervisor", daemon=True)

    def start(self):
        self.thread.start()

    def request_stop(self):
        """Closes the child's input; starts no other child. Returns at once."""
        with self._lock:
            if self._stop_asked_at is not None:
                return
            self._stop_asked_at = time.monotonic()
            self._wake.set()
            if self._child is not None:
                self._child.close_input()

    def fail(self, error):
        """Ends the tap with ``error`` (a callback raised it)."""
        with self._lock:
            if self._fatal is None:
                self._fatal = error
        self.request_stop()

    @property
    def _stopping(self):
        return self._stop_asked_at is not None

    def _run(self):
        error = None
        try:
            error = self._supervise()
        except BaseException as unexpected:  # handed to the consumer rather than lost with the thread
            error = unexpected
        self._queue.finish(self._fatal or error)

    def _supervise(self):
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
            if failures >= FAILURES_BEFORE_GIVING_UP:
                return error
            delay = PAUSE_AFTER_FAILURE_SECONDS[min(failures, len(PAUSE_AFTER_FAILURE_SECONDS)) - 1]
            self._notify(
                "retry", {"message": error.message, "status": error.status, "failures": failures, "delay": delay}
            )
            self._wake.wait(delay)
        return None

    def _failure(self, state):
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
        return AudioTapError(message, status=status, exit_code=exit_code, signal=signal_name)

    def _run_child(self):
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

        def on_samples(samples):
            if self._fatal is not None:
                return
            if state.ready:
                self._place(samples)
            else:
                state.early.append(samples)

        def on_tick():
            asked = self._stop_asked_at
            if asked is not None and time.monotonic() - asked >= self._stop_timeout:
                child.kill()

        try:
            state.exit_status = child.pump(on_samples, lambda line: self._on_line(line, state, child), on_tick)
        finally:
            with self._lock:
                self._child = None
        if child.killed:  # killed when it did not stop as asked: no failure
            state.exit_status = 0
        return state

    def _on_line(self, line, state, child):
        try:
            event = json.loads(line)
        except ValueError:
            event = None
        if not isinstance(event, dict):
            if line.strip():
                state.plain_line = line.strip()  # a message that is not an event
            return
        kind = event.get("event")
        if kind == "ready" and not state.ready:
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

    def _ready(self, rate, state):
        if not isinstance(rate, (int, float)) or isinstance(rate, bool) or not rate > 0 or rate == float("inf"):
            raise AudioTapError(f'the "ready" event has no usable outputSampleRate: {rate!r}')
        rate = int(rate) if float(rate).is_integer() else rate
        first = self.timeline.rate is None
        silences = self.timeline.ready(rate, time.monotonic())
        if first:
            self._queue.limit = max(1, round(self._queue_seconds * rate))
        for length in silences:
            self._place(array("h", bytes(2 * length)))
        state.ready = True
        for samples in state.early:
            self._place(samples)
        state.early = []

    def _place(self, samples):
        index = self.timeline.take(len(samples))
        self._queue.push(Chunk(samples, index, self.timeline.rate))
