#!/usr/bin/env python3
"""Records what the computer plays into a WAV file by supervising audio-tap.

Usage:
    supervisor.py OUTPUT.wav [--seconds N] [-- AUDIO-TAP-ARGUMENTS...]

    AUDIO_TAP=/path/to/audio-tap-sim supervisor.py out.wav --seconds 10 -- --sample-rate 8000

Runs the executable named by the environment variable AUDIO_TAP (audio-tap on PATH when it is
unset) with the arguments after "--", and writes what it streams as one continuous 16-bit mono
WAV at the rate from its "ready" event. With --seconds N it stops N seconds after the first
"ready"; without it, it runs until SIGINT or SIGTERM. Either way it stops the child by closing
the child's standard input, and finishes the WAV.

What it shows:
  - audio arrives on the child's standard output, one JSON event per line on its standard
    error (each line is copied to this program's standard error);
  - exit status 3 (the audio route changed): a new child starts at once;
  - the timeline: sample n of a child is what played n / rate after its "ready", so silence
    fills the wall time from one child's end to the next one's "ready", and the WAV's length
    follows the time that passed;
  - exit status 2 (capture setup failed): it tries again after a growing pause and gives up
    after 3 failures in a row, with the "error" message on standard error and exit status 1.

Standard library only. Exit status: 0 stopped as asked, 1 gave up, 2 bad command line.
"""

import json
import os
import selectors
import signal
import subprocess
import sys
import time
import wave

FAILURES_BEFORE_GIVING_UP = 3
PAUSE_AFTER_FAILURE = [0.5, 1.0, 2.0]  # seconds, after the 1st, 2nd, ... failure in a row


def log(text):
    sys.stderr.write("supervisor: " + text + "\n")
    sys.stderr.flush()


class Stop:
    """When capture should end: a wall-clock deadline, or the moment a stop signal came."""

    def __init__(self):
        self.at = None

    def request(self, when=None):
        if self.at is None:
            self.at = time.monotonic() if when is None else when

    def due(self):
        return self.at is not None and time.monotonic() >= self.at


class Recording:
    """The WAV file and its timeline: positions are counted from the first "ready"."""

    def __init__(self, path, seconds):
        self.path = path
        self.seconds = seconds
        self.wav = None
        self.rate = None
        self.start = None
        self.frames = 0

    def frame_at(self, moment):
        return round((moment - self.start) * self.rate)

    def begin(self, rate, now):
        """A child is ready: its sample 0 is what plays now."""
        if self.wav is None:
            self.rate, self.start = rate, now
            self.wav = wave.open(self.path, "wb")
            self.wav.setnchannels(1)
            self.wav.setsampwidth(2)
            self.wav.setframerate(round(rate))
        elif rate != self.rate:
            raise RuntimeError(f"output rate changed from {self.rate} to {rate}")
        self.fill_to(now)

    def fill_to(self, moment):
        """Silence up to moment, for the time no child was delivering."""
        missing = self.frame_at(moment) - self.frames
        if missing > 0:
            self.write(bytes(2 * missing))

    def write(self, samples, stop_at=None):
        """Whole 16-bit frames; nothing past the stop moment is kept."""
        limit = self.frame_at(stop_at) if stop_at is not None else None
        if limit is not None:
            samples = samples[: 2 * max(0, limit - self.frames)]
        self.wav.writeframes(samples)
        self.frames += len(samples) // 2

    def finish(self, stop_at):
        if self.wav is None:
            return
        if stop_at is not None:
            self.fill_to(stop_at)
        self.wav.close()


def run_child(command, recording, stop):
    """Runs one child to its end. Returns its exit status, its "error" message or None, and
    whether it became ready."""
    try:
        child = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,  # a Ctrl-C reaches only us; we stop the child ourselves
        )
    except OSError as error:
        return None, f"cannot run {command[0]}: {error.strerror}", False

    ready = False
    early_audio = b""  # audio read before its "ready" line was
    odd_byte = b""  # a read may end inside a sample
    partial_line = b""
    message = None

    def take(data):
        nonlocal odd_byte
        data, odd_byte = odd_byte + data, b""
        if len(data) % 2:
            data, odd_byte = data[:-1], data[-1:]
        recording.write(data, stop.at)

    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ, "audio")
    selector.register(child.stderr, selectors.EVENT_READ, "events")
    while selector.get_map():
        if stop.due() and not child.stdin.closed:
            child.stdin.close()  # the child's end of input: it stops with status 0
        for key, _ in selector.select(timeout=0.05):
            data = os.read(key.fd, 65536)
            if not data:
                selector.unregister(key.fileobj)
            elif key.data == "audio":
                if ready:
                    take(data)
                else:
                    early_audio += data
            else:
                partial_line += data
                while b"\n" in partial_line:
                    line, partial_line = partial_line.split(b"\n", 1)
                    text = line.decode("utf-8", "replace")
                    sys.stderr.write("audio-tap: " + text + "\n")
                    try:
                        event = json.loads(text)
                    except ValueError:
                        continue
                    if not isinstance(event, dict):
                        continue
                    if event.get("event") == "ready" and not ready:
                        ready = True
                        recording.begin(float(event["outputSampleRate"]), time.monotonic())
                        if recording.seconds is not None:
                            stop.request(recording.start + recording.seconds)
                        take(early_audio)
                        early_audio = b""
                    elif event.get("event") == "error":
                        message = event.get("message")
    if not child.stdin.closed:
        child.stdin.close()
    return child.wait(), message, ready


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


def main(argv):
    try:
        output, seconds, passed = parse_command_line(argv)
    except ValueError as error:
        log(str(error))
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    command = [os.environ.get("AUDIO_TAP") or "audio-tap"] + passed

    stop = Stop()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.request())

    recording = Recording(output, seconds)
    failures = 0
    status = 0
    while not stop.due():
        exit_status, message, was_ready = run_child(command, recording, stop)
        if was_ready:
            failures = 0
        if exit_status == 3:
            log("the audio route changed: starting again")
            continue
        if exit_status == 0 or stop.due():
            break
        failures += 1
        reason = message or f"{command[0]} ended with status {exit_status}"
        if failures >= FAILURES_BEFORE_GIVING_UP:
            log(f"giving up after {failures} failures in a row: {reason}")
            status = 1
            stop.request()
            break
        pause = PAUSE_AFTER_FAILURE[min(failures, len(PAUSE_AFTER_FAILURE)) - 1]
        log(f"{reason}; trying again in {pause} s")
        until = time.monotonic() + pause
        while time.monotonic() < until and not stop.due():
            time.sleep(0.05)

    recording.finish(stop.at)
    if recording.wav is not None:
        log(f"wrote {recording.frames / recording.rate:.2f} s to {output}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
