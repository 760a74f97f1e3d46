"""audio_tap: what the computer plays, as one continuous, timestamped stream of 16-bit mono
chunks, from the audio-tap executable.

    from audio_tap import AudioTap

    with AudioTap(sample_rate=16000, exclude_pids=[os.getpid()]) as tap:
        for chunk in tap:  # chunk.samples: array('h'); chunk.sample_index; chunk.sample_rate
            ...
"""

from .audio_tap import AudioTap
from .chunk import Chunk
from .errors import AudioTapError

__all__ = ["AudioTap", "AudioTapError", "Chunk"]
__version__ = "0.9.0"
