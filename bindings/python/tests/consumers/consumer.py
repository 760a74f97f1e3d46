"""An app that uses audio_tap, type-checked with mypy --strict: every use of the package's types
that an app makes. Never run."""

import asyncio
import contextlib
import os
from typing import Dict, List

from audio_tap import (
    DEFAULT_RETRY,
    AudioTap,
    AudioTapError,
    AudioTapPermanentError,
    BootClock,
    Chunk,
    Clock,
    Retry,
    WavWriter,
)


def record(path: str) -> float:
    clock: Clock = BootClock()
    events: List[Dict[str, object]] = []
    tap = AudioTap(
        sample_rate=16000,
        exclude_pids=[os.getpid()],
        retry=Retry(attempts=None, delays=[*DEFAULT_RETRY.delays, 8.0]),
        clock=clock,
        frame_ms=20,
        fill_dropped=True,
        on_event=events.append,
        on_retry=lambda info: print(info["message"], info["delay"]),
    )
    ready = tap.ready(timeout=10)
    rate: float = ready["outputSampleRate"]
    gaps = 0.0
    try:
        with tap, WavWriter(path) as wav:
            for chunk in tap:
                frame: Chunk = chunk
                seconds: float = frame.time
                samples: List[int] = frame.samples.tolist()
                if frame.gap and samples:
                    gaps += seconds
                wav.write(frame)
    except AudioTapPermanentError as error:
        print("fix the options:", error.message)
    except AudioTapError as error:
        print(error.status, error.exit_code, error.signal)
    return gaps + rate + (tap.started_at or 0.0) + (tap.sample_rate or 0)


async def record_async() -> int:
    count = 0
    async with contextlib.aclosing(AudioTap()) as tap:
        await tap.aready()
        async for chunk in tap:
            count += len(chunk.samples)
            if chunk.time > 5:
                break
    with contextlib.closing(AudioTap()) as other:
        count += sum(len(chunk.samples) for chunk in other)
    return count


if __name__ == "__main__":
    print(record("capture.wav"), asyncio.run(record_async()))
