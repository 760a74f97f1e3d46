"""The errors a tap gives up with."""

from __future__ import annotations

from typing import Optional


class AudioTapError(Exception):
    """The executable cannot be found, or its children failed as many times in a row as the retry
    policy allows.

    ``message`` is the last child's "error" message (else what it printed, else how it ended);
    ``status`` is that event's "status", None when there was none; ``exit_code`` and ``signal``
    (a name such as "SIGKILL") say how the last child ended, None when it did not run.
    """

    def __init__(
        self, message: str, status: Optional[int] = None, exit_code: Optional[int] = None, signal: Optional[str] = None
    ) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.exit_code = exit_code
        self.signal = signal


class AudioTapPermanentError(AudioTapError):
    """A setup failure that no retry can mend, given up on at its first occurrence: a value of an
    option that audio-tap refuses ("Invalid process list", "Unsupported tap format" for a rate it
    cannot serve) or a standard output that is a terminal."""
