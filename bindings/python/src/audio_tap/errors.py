"""The error a tap gives up with."""


class AudioTapError(Exception):
    """The executable cannot be found, or its children failed 3 times in a row.

    ``message`` is the last child's "error" message (else what it printed, else how it ended);
    ``status`` is that event's "status", None when there was none; ``exit_code`` and ``signal``
    (a name such as "SIGKILL") say how the last child ended, None when it did not run.
    """

    def __init__(self, message, status=None, exit_code=None, signal=None):
        super().__init__(message)
        self.message = message
        self.status = status
        self.exit_code = exit_code
        self.signal = signal
