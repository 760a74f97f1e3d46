import os
import re
import tempfile

import support
from audio_tap import AudioTap, AudioTapError


def recorder(folder, name="audio-tap"):
    """A stand-in for audio-tap that writes how it was called to argv in its folder, says it is
    ready, and exits 0 at the end of its input. Returns its path and a reader of argv."""
    ready = '{"event":"ready","outputSampleRate":16000}'
    path = support.fake_executable(
        folder, name, f"printf '%s\\n' \"$0\" \"$@\" > '{folder}/argv'\necho '{ready}' >&2\ncat > /dev/null"
    )

    def argv():
        with open(os.path.join(folder, "argv")) as file:
            return file.read().split("\n")[:-1]

    return path, argv


class ExecutableTest(support.TapTest):
    def run_once(self, **options):
        tap = None

        def on_event(event):
            tap.stop()  # on the tap's thread: asks, returns at once

        tap = self.tap(AudioTap(on_event=on_event, **options))
        support.read_all(tap)

    def test_the_option_else_AUDIO_TAP_else_audio_tap_on_PATH(self):
        in_option, in_env, on_path = (recorder(tempfile.mkdtemp(dir=self.folder)) for _ in range(3))
        path = os.path.dirname(on_path[0]) + os.pathsep + os.environ.get("PATH", "")
        cases = [
            ("option", dict(executable=in_option[0], env=support.sim_env(PATH=path, AUDIO_TAP=in_env[0])), in_option),
            ("AUDIO_TAP", dict(env=support.sim_env(PATH=path, AUDIO_TAP=in_env[0])), in_env),
            ("PATH", dict(env=support.sim_env(PATH=path)), on_path),
        ]
        for name, options, (program, argv) in cases:
            with self.subTest(name):
                self.run_once(**options)
                self.assertEqual(argv()[0], program)

    def test_an_executable_that_cannot_be_found_or_run_is_a_clear_error_at_once(self):
        not_executable = os.path.join(self.folder, "audio-tap.txt")
        open(not_executable, "w").close()
        empty_path = {"PATH": self.folder}
        cases = [
            (dict(executable="/nonexistent/audio-tap"), r"/nonexistent/audio-tap \(the executable option\) does not exist"),
            (dict(executable=self.folder), r"\(the executable option\) is not a file"),
            (dict(executable=not_executable), r"audio-tap\.txt \(the executable option\) is not executable"),
            (dict(env=dict(empty_path, AUDIO_TAP="/nonexistent/x")), r"/nonexistent/x \(from AUDIO_TAP\) does not exist"),
            (dict(env=dict(empty_path, AUDIO_TAP="not-a-program")), r"not-a-program \(from AUDIO_TAP\) was not found on PATH"),
            (dict(env=empty_path), r"audio-tap \(the default\) was not found on PATH; install audio-tap, or name the program"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                with self.assertRaisesRegex(AudioTapError, "^cannot run audio-tap: .*" + message):
                    AudioTap(**options)

    def test_the_options_become_the_childs_arguments(self):
        program, argv = recorder(self.folder)
        cases = [
            (
                dict(sample_rate=8000, exclude_pids=[os.getpid(), 1], include_pids=(42,), args=["--assume-rate", "44100", ""]),
                ["--sample-rate", "8000", "--exclude-pid", f"{os.getpid()},1", "--include-pid", "42", "--assume-rate", "44100", ""],
            ),
            (dict(sample_rate=22050.0), ["--sample-rate", "22050"]),
            (dict(sample_rate=44100.5), ["--sample-rate", "44100.5"]),
            (dict(exclude_pids=[]), []),  # an empty exclusion list leaves nothing out
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                self.run_once(executable=program, env=support.sim_env(), **options)
                self.assertEqual(argv()[1:], expected)

    def test_options_that_make_no_sense_are_refused_before_anything_runs(self):
        cases = [
            (dict(sample_rate=0), ValueError),
            (dict(sample_rate=-8000), ValueError),
            (dict(sample_rate=float("nan")), ValueError),
            (dict(sample_rate="16000"), TypeError),
            (dict(sample_rate=True), TypeError),
            (dict(exclude_pids=42), TypeError),
            (dict(exclude_pids="42"), TypeError),
            (dict(exclude_pids=[1.5]), TypeError),
            (dict(exclude_pids=[-1]), ValueError),
            (dict(include_pids=[]), ValueError),
            (dict(args="--sample-rate 8000"), TypeError),
            (dict(args=[8000]), TypeError),
            (dict(executable=""), TypeError),
            (dict(env={"PATH": 1}), TypeError),
            (dict(queue_seconds=0), ValueError),
            (dict(stop_timeout_seconds=-1), ValueError),
            (dict(on_event="print"), TypeError),
        ]
        for options, kind in cases:
            with self.subTest(options=options):
                with self.assertRaises(kind):
                    AudioTap(executable=support.SIM, **options)
        with self.assertRaises(TypeError):
            AudioTap(support.SIM)  # options are named
        with self.assertRaises(TypeError):
            AudioTap(sampel_rate=8000)
