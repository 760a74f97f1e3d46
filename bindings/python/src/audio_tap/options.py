"""The options of a tap, checked, and the arguments they become on the child's command line."""

from __future__ import annotations

import math
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from .boot_clock import BootClock, Clock
from .retry_policy import DEFAULT_RETRY, Retry

Number = Union[int, float]

DEFAULT_QUEUE_SECONDS = 5.0
DEFAULT_STOP_TIMEOUT_SECONDS = 10.0


@dataclass
class Settings:
    args: List[str] = field(default_factory=list)
    executable: Optional[str] = None
    env: Dict[str, str] = field(default_factory=dict)
    queue_seconds: float = DEFAULT_QUEUE_SECONDS
    stop_timeout_seconds: float = DEFAULT_STOP_TIMEOUT_SECONDS
    retry: Retry = DEFAULT_RETRY
    fill_dropped: bool = False
    frame_ms: Optional[float] = None
    clock: Clock = field(default_factory=BootClock)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _positive(value: Any, name: str) -> Number:
    if not _is_number(value):
        raise TypeError(f"{name} must be a number, not {value!r}")
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a positive number, not {value!r}")
    number: Number = value
    return number


def _pid_list(value: Any, name: str) -> str:
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise TypeError(f"{name} must be a list of process ids, not {value!r}")
    pids = list(value)
    for pid in pids:
        if not isinstance(pid, int) or isinstance(pid, bool):
            raise TypeError(f"{name} must hold whole numbers, not {pid!r}")
        if pid <= 0:
            raise ValueError(f"{name} must hold positive process ids, not {pid!r}")
    return ",".join(str(pid) for pid in pids)


def read_options(
    sample_rate: Optional[Number],
    exclude_pids: Optional[Iterable[int]],
    include_pids: Optional[Iterable[int]],
    args: Optional[Sequence[str]],
    executable: Optional[Union[str, "os.PathLike[str]"]],
    env: Optional[Mapping[str, str]],
    queue_seconds: Number,
    stop_timeout_seconds: Number,
    retry: Retry = DEFAULT_RETRY,
    fill_dropped: bool = False,
    frame_ms: Optional[Number] = None,
    clock: Optional[Clock] = None,
) -> Settings:
    settings = Settings()
    if sample_rate is not None:
        rate = _positive(sample_rate, "sample_rate")
        text = str(int(rate)) if float(rate).is_integer() else repr(float(rate))
        settings.args += ["--sample-rate", text]
    if exclude_pids is not None:
        pids = _pid_list(exclude_pids, "exclude_pids")
        if pids:  # an empty list leaves nothing out
            settings.args += ["--exclude-pid", pids]
    if include_pids is not None:
        pids = _pid_list(include_pids, "include_pids")
        # Keeping no process at all is surely a mistake, and leaving the option out would capture
        # everything instead: refuse it.
        if not pids:
            raise ValueError("include_pids must name at least one process")
        settings.args += ["--include-pid", pids]
    if args is not None:
        if isinstance(args, (str, bytes)) or not all(isinstance(a, str) for a in args):
            raise TypeError("args must be a list of strings")
        settings.args += list(args)
    if executable is not None:
        if not isinstance(executable, (str, os.PathLike)) or os.fspath(executable) == "":
            raise TypeError("executable must be a non-empty path")
        settings.executable = os.fspath(executable)
    if env is None:
        settings.env = dict(os.environ)
    else:
        if not isinstance(env, Mapping) or not all(isinstance(k, str) and isinstance(v, str) for k, v in env.items()):
            raise TypeError("env must map names to strings")
        settings.env = dict(env)
    settings.queue_seconds = float(_positive(queue_seconds, "queue_seconds"))
    if not _is_number(stop_timeout_seconds):
        raise TypeError(f"stop_timeout_seconds must be a number, not {stop_timeout_seconds!r}")
    if not (math.isfinite(stop_timeout_seconds) and stop_timeout_seconds >= 0):
        raise ValueError(f"stop_timeout_seconds must be a number of seconds, not {stop_timeout_seconds!r}")
    settings.stop_timeout_seconds = float(stop_timeout_seconds)
    if not isinstance(retry, Retry):
        raise TypeError(f"retry must be a Retry, not {retry!r}")
    settings.retry = retry
    if not isinstance(fill_dropped, bool):
        raise TypeError(f"fill_dropped must be True or False, not {fill_dropped!r}")
    settings.fill_dropped = fill_dropped
    if frame_ms is not None:
        settings.frame_ms = float(_positive(frame_ms, "frame_ms"))
    if clock is not None:
        if not (callable(getattr(clock, "now", None)) and callable(getattr(clock, "sleep", None))):
            raise TypeError("clock must have now() and sleep(seconds, wake)")
        settings.clock = clock
    return settings
