"""audio_tap: what the computer plays, as one continuous, timestamped stream of 16-bit mono
chunks, from the audio-tap executable.

    from audio_tap import AudioTap

    with AudioTap(sample_rate=16000) as tap:
        for chunk in tap:  # chunk.samples: array('h'); chunk.sample_index; chunk.time; chunk.gap
            ...
"""

from .audio_tap import AudioTap
from .boot_clock import BootClock, Clock
from .chunk import Chunk
from .errors import AudioTapError, AudioTapPermanentError
from .retry_policy import DEFAULT_RETRY, Retry
from .wav_writer import WavWriter

__all__ = [
    "AudioTap",
    "AudioTapError",
    "AudioTapPermanentError",
    "BootClock",
    "Chunk",
    "Clock",
    "DEFAULT_RETRY",
    "Retry",
    "WavWriter",
]
__version__ = "0.9.0"
