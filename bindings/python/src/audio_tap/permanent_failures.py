"""The "error" messages of audio-tap that come from how it was started, not from the audio
system: running it again the same way fails the same way, so they are never retried. Every other
failure ("Could not read default output device", a server that cannot be reached, ...) may
pass."""

PERMANENT_MESSAGES = frozenset({"Invalid process list", "Unsupported tap format", "Standard output is a terminal"})


def is_permanent(message: str) -> bool:
    return message in PERMANENT_MESSAGES
