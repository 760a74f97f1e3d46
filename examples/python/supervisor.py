#!/usr/bin/env python3
"""Records what the computer plays into a WAV file, with the audio_tap library.

Usage:
    supervisor.py OUTPUT.wav [--seconds N] [-- AUDIO-TAP-ARGUMENTS...]

    AUDIO_TAP=/path/to/audio-tap-sim supervisor.py out.wav --seconds 10 -- --sample-rate 8000

Runs the executable named by the environment variable AUDIO_TAP (audio-tap on PATH when it is
unset) with the arguments after "--", and writes what it streams as one continuous 16-bit mono
WAV at the rate from its "ready" event. With --seconds N it stops N seconds after the first
"ready"; without it, it runs until SIGINT or SIGTERM. Either way it stops the child by closing
the child's standard input, and finishes the WAV.

The audio_tap package does the supervision (bindings/python in audio-tap's sources, used from
there when this file is in the source tree; otherwise pip install it): a new child at once on
exit status 3 (the audio route changed); silence for the wall time between one child's end and
the next one's "ready", so that the chunks' sample_index, and the WAV's length, follow the time
that passed; on exit status 2 (capture setup failed) another try after a growing pause, and
AudioTapError after 3 failures in a row (this program's retry policy), or at once for a setup that
cannot work. This program copies each event line to its standard error, writes the WAV with the
package's WavWriter, and gives up with the "error" message and exit status 1.

Standard library and audio_tap only. Exit status: 0 stopped as asked, 1 gave up, 2 bad command
line.
"""

import asyncio
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IN_TREE = os.path.join(HERE, "..", "..", "bindings", "python", "src")


def log(text):
    sys.stderr.write("supervisor: " + text + "\n")
    sys.stderr.flush()


def parse_command_line(argv):
    own, passed = argv, []
    if "--" in argv:
        own, passed = argv[: argv.index("--")], argv[argv.index("--") + 1 :]
    output, seconds = None, None
    i = 0
    while i < len(own):
        if own[i] == "--seconds" and i + 1 < len(own):
            seconds = float(own[i + 1])
            i += 2
        elif output is None and not own[i].startswith("-"):
            output = own[i]
            i += 1
        else:
            raise ValueError(f"unexpected argument {own[i]!r}")
    if output is None:
        raise ValueError("the output WAV path is missing")
    if seconds is not None and not 0 < seconds < float("inf"):
        raise ValueError("--seconds takes a positive number")
    return output, seconds, passed


async def record(audio_tap, output, seconds, passed):
    loop = asyncio.get_running_loop()
    # Each chunk where its sample_index says, silence for audio a slow reader lost.
    wav = audio_tap.WavWriter(output)
    tap = None
    end = []  # the length of the recording, once it is stopped
    timer = []

    def stop(at_seconds):
        """Ends the recording at_seconds after the first "ready" and stops the child."""
        if end:
            return
        rate = tap.sample_rate
        end.append(0 if rate is None else round(at_seconds * rate))
        asyncio.ensure_future(tap.astop())

    def on_event(event):
        sys.stderr.write("audio-tap: " + json.dumps(event, separators=(",", ":"), ensure_ascii=False) + "\n")
        if event.get("event") == "ready" and seconds is not None and not timer:
            timer.append(loop.call_later(seconds, stop, seconds))

    def on_signal():
        started = tap.started_at
        stop(0 if started is None else max(0.0, time.time() - started))

    try:
        tap = audio_tap.AudioTap(
            args=passed,
            # A wrong setup is reported after a few seconds rather than ridden out.
            retry=audio_tap.Retry(attempts=3, delays=[0.5, 1]),
            on_event=on_event,
            on_restart=lambda info: log("the audio route changed: starting again"),
            on_retry=lambda info: log(f"{info['message']}; trying again in {info['delay']} s"),
        )
    except audio_tap.AudioTapError as error:
        log(str(error))
        return 1
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, on_signal)

    status = 0
    try:
        async with tap:
            async for chunk in tap:
                wav.write(chunk)
    except audio_tap.AudioTapError as error:
        log(f"giving up: {error}")
        status = 1
    wav.close(end[0] if end else None)  # what came after the stop goes; one stopped early is padded
    if wav.sample_rate is not None:
        log(f"wrote {wav.frames / wav.sample_rate:.2f} s to {output}")
    return status


def main(argv):
    try:
        output, seconds, passed = parse_command_line(argv)
    except ValueError as error:
        log(str(error))
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    if os.path.isdir(os.path.join(IN_TREE, "audio_tap")):
        sys.path.insert(0, IN_TREE)
    try:
        import audio_tap
    except ImportError:
        log("the audio_tap package is missing: pip install it (bindings/python in audio-tap's sources)")
        return 1
    return asyncio.run(record(audio_tap, output, seconds, passed))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
