import asyncio
import os
import re
import time

import support
from audio_tap import AudioTap, AudioTapError, Retry

# Each case: how the child fails every time, and the error the tap gives up with.
CASES = [
    dict(
        name="setup fails: the error event's message and status",
        scenario="setup_failure.json",
        message="Could not create system audio tap (permission denied?)",
        status=1852797029,  # 'nope'
        exit_code=2,
        signal=None,
        tries="createProcessTap",
    ),
    dict(
        name="the scenario cannot be read: the plain message it printed",
        scenario="unreadable.json",
        message=re.compile(r"^audio-tap-sim: scenario .*unreadable\.json: not JSON"),
        status=None,
        exit_code=2,
        signal=None,
    ),
    dict(
        name="killed by a signal nobody asked for",
        script="kill -KILL $$",
        message="fake-audio-tap was killed by SIGKILL",
        status=None,
        exit_code=None,
        signal="SIGKILL",
    ),
    dict(
        name="a program that cannot be started",
        script=None,  # the script's interpreter is missing
        message=re.compile(r"^cannot run .*/fake-audio-tap: No such file or directory$"),
        status=None,
        exit_code=None,
        signal=None,
    ),
    dict(
        name="an unexpected exit status with nothing said",
        script="exit 1",
        message="fake-audio-tap ended with status 1",
        status=None,
        exit_code=1,
        signal=None,
    ),
]


class FailuresTest(support.TapTest):
    def test_three_failures_in_a_row_end_the_tap_with_the_last_message_when_the_policy_allows_3(self):
        for case in CASES:
            with self.subTest(case["name"]):
                call_log = os.path.join(self.folder, "calls.log")
                if os.path.exists(call_log):
                    os.remove(call_log)
                executable = support.SIM
                if case.get("script"):
                    executable = support.fake_executable(self.folder, "fake-audio-tap", case["script"])
                elif "script" in case:
                    executable = os.path.join(self.folder, "fake-audio-tap")
                    with open(executable, "w") as script:
                        script.write("#!/nonexistent/sh\n")
                    os.chmod(executable, 0o755)
                retries = []
                tap = self.tap(
                    AudioTap(
                        executable=executable,
                        env=support.sim_env(case.get("scenario"), call_log),
                        retry=Retry(attempts=3, delays=(0.5, 1)),
                        on_retry=lambda info: retries.append(dict(info, at=time.monotonic())),
                    )
                )
                with self.assertRaises(AudioTapError) as raised:
                    support.read_all(tap)
                given_up_at = time.monotonic()
                error = raised.exception
                if isinstance(case["message"], re.Pattern):
                    self.assertRegex(error.message, case["message"])
                else:
                    self.assertEqual(error.message, case["message"])
                self.assertEqual(str(error), error.message)
                self.assertEqual(
                    (error.status, error.exit_code, error.signal), (case["status"], case["exit_code"], case["signal"])
                )

                # Tried again after 0.5 s, then after 1 s: each failure comes at least that long
                # after the one before.
                self.assertEqual(
                    [(r["failures"], r["delay"], r["message"], r["status"]) for r in retries],
                    [(1, 0.5, error.message, error.status), (2, 1.0, error.message, error.status)],
                )
                self.assertGreaterEqual(retries[1]["at"] - retries[0]["at"], 0.5, "the first pause")
                self.assertGreaterEqual(given_up_at - retries[1]["at"], 1.0, "the second, longer pause")
                if "tries" in case:
                    self.assertEqual(support.calls(call_log, case["tries"]), 3)

    def test_the_asyncio_form_raises_the_same_error(self):
        tap = self.tap(AudioTap(executable=support.SIM, env=support.sim_env("setup_failure.json"), retry=Retry(attempts=1)))
        with self.assertRaises(AudioTapError) as raised:
            asyncio.run(support.read_all_async(tap))
        self.assertEqual(raised.exception.message, "Could not create system audio tap (permission denied?)")

    def test_a_child_that_became_ready_starts_the_count_of_failures_again(self):
        # Ready, then killed: each child fails once after a good start, so the tap never gives
        # up until it is stopped.
        ready = '{"event":"ready","outputSampleRate":8000}'
        executable = support.fake_executable(self.folder, "fake-audio-tap", f"echo '{ready}' >&2\nkill -KILL $$")
        retries = []
        tap = None

        def on_retry(info):
            retries.append(info["failures"])
            if len(retries) == 4:
                tap.stop()  # on the tap's own thread: asks, and returns at once

        tap = self.tap(AudioTap(executable=executable, env=support.sim_env(), on_retry=on_retry))
        support.read_all(tap)
        self.assertEqual(retries, [1, 1, 1, 1])

    def test_a_callback_that_raises_ends_the_tap_with_its_error(self):
        class Refused(Exception):
            pass

        def on_event(event):
            raise Refused(event["event"])

        for form in ("sync", "asyncio"):
            with self.subTest(form=form):
                tap = self.tap(AudioTap(executable=support.SIM, env=support.sim_env(), on_event=on_event))
                with self.assertRaises(Refused) as raised:
                    if form == "sync":
                        support.read_all(tap)
                    else:
                        asyncio.run(support.read_all_async(tap))
                self.assertEqual(str(raised.exception), "ready")

    def test_a_child_that_breaks_the_timeline_ends_the_tap_at_once(self):
        count = os.path.join(self.folder, "count")
        cases = [
            ('no rate in "ready"', """echo '{"event":"ready"}' >&2\ncat > /dev/null""",
             'the "ready" event has no usable outputSampleRate: None'),
            # The first child streams at 8000 Hz and ends on a route change; the next one says 16000.
            ("another rate after a restart",
             f"""if [ -e '{count}' ]; then echo '{{"event":"ready","outputSampleRate":16000}}' >&2; cat > /dev/null; exit 0; fi\n"""
             f"""touch '{count}'; echo '{{"event":"ready","outputSampleRate":8000}}' >&2; exit 3""",
             "the output rate changed from 8000 to 16000 Hz"),
        ]
        for name, script, message in cases:
            with self.subTest(name):
                retries = []
                executable = support.fake_executable(self.folder, "fake-audio-tap", script)
                tap = self.tap(AudioTap(executable=executable, env=support.sim_env(), on_retry=retries.append))
                with self.assertRaises(AudioTapError) as raised:
                    support.read_all(tap)
                self.assertEqual(raised.exception.message, message)
                self.assertEqual(retries, [])
