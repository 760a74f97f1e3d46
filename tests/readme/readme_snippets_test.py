"""Runs the snippets of the README as written, as a user would after installing audio-tap and the
libraries, with audio-tap-sim as audio-tap on PATH, and checks what each captured.

    readme_snippets_test.py README SIM BINDINGS NODE PYTHON

A snippet is the fenced block after a line "<!-- snippet: KIND -->" (shell, node or python).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import wave

README, SIM, BINDINGS, NODE, PYTHON = (None,) * 5
DEADLINE = 60  # seconds; a snippet that takes longer has hung
RATE = 16000


def snippet(kind):
    with open(README) as file:
        text = file.read()
    found = re.findall(r"^<!-- snippet: (\w+) -->\n```\w*\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    code = [body for name, body in found if name == kind]
    assert len(code) == 1, f"the README has {len(code)} {kind} snippets"
    return code[0]


def wav_seconds(path):
    with wave.open(path, "rb") as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, RATE)
        return wav.getnframes() / RATE


class ReadmeSnippetsTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="readme-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        # What an install leaves: audio-tap on PATH, the Node package in node_modules, the Python
        # package importable.
        bin_folder = os.path.join(self.folder, "bin")
        os.makedirs(os.path.join(self.folder, "node_modules"))
        os.mkdir(bin_folder)
        os.symlink(SIM, os.path.join(bin_folder, "audio-tap"))
        os.symlink(os.path.join(BINDINGS, "node"), os.path.join(self.folder, "node_modules", "audio-tap"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("AUDIO_TAP")}
        self.env.update(PATH=bin_folder + os.pathsep + os.environ.get("PATH", ""), AUDIO_TAP_SCENARIO="")
        self.env["PYTHONPATH"] = os.path.join(BINDINGS, "python", "src")

    def run_snippet(self, kind, file_name, command):
        with open(os.path.join(self.folder, file_name), "w") as file:
            file.write(snippet(kind))
        result = subprocess.run(
            command + [file_name], cwd=self.folder, env=self.env, capture_output=True, text=True, timeout=DEADLINE
        )
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def test_the_shell_capture(self):
        result = self.run_snippet("shell", "capture.sh", ["bash", "-e"])
        self.assertIn('"event":"ready"', result.stderr)
        seconds = os.path.getsize(os.path.join(self.folder, "capture.raw")) / (2 * RATE)
        self.assertAlmostEqual(seconds, 5, delta=0.25)

    def test_the_node_snippet(self):
        result = self.run_snippet("node", "record.mjs", [NODE])
        self.assertIn("outputSampleRate: 16000", result.stderr)
        # The signal's 5 s start before the first "ready".
        seconds = wav_seconds(os.path.join(self.folder, "capture.wav"))
        self.assertGreater(seconds, 4.5)
        self.assertLessEqual(seconds, 5)

    def test_the_python_snippet(self):
        self.run_snippet("python", "record.py", [PYTHON])
        seconds = wav_seconds(os.path.join(self.folder, "capture.wav"))
        self.assertGreaterEqual(seconds, 5)
        self.assertLess(seconds, 5.25)


if __name__ == "__main__":
    README, SIM, BINDINGS, NODE, PYTHON = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
