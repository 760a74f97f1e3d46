import os
import time

import support
from audio_tap import DEFAULT_RETRY, AudioTap, AudioTapError, AudioTapPermanentError, Retry

NO_SERVER = '{"event":"error","message":"Could not read default output device","status":1937010544}'


def flaky_server(folder):
    """A stand-in for audio-tap whose audio server is gone while the file "down" exists: each
    child that starts then fails as audio-tap does when it cannot reach one; afterwards it is
    audio-tap-sim. Every start adds a line to "runs". Returns its path, "down" and a counter."""
    down, runs = os.path.join(folder, "down"), os.path.join(folder, "runs")
    open(down, "w").close()
    executable = support.fake_executable(
        folder,
        "audio-tap",
        f"echo run >> '{runs}'\nif [ -e '{down}' ]; then echo '{NO_SERVER}' >&2; exit 2; fi\nexec '{support.SIM}' \"$@\"",
    )

    def count():
        with open(runs) as file:
            return len(file.readlines())

    return executable, down, count


class RetryTest(support.TapTest):
    def test_a_server_gone_for_a_while_is_ridden_out_as_the_policy_says(self):
        # Each case: a retry policy, how long the server is gone (on the tap's clock), and
        # whether the tap rides it out.
        cases = [
            ("the default policy rides out 10 s", DEFAULT_RETRY, 10, True),
            ("unlimited attempts ride out a long outage", Retry(attempts=None, delays=[1]), 40, True),
            ("5 attempts give up after the 5th failure", Retry(attempts=5, delays=[1]), 40, False),
        ]
        for number, (name, policy, gone, ridden_out) in enumerate(cases):
            with self.subTest(name):
                folder = os.path.join(self.folder, str(number))
                os.mkdir(folder)
                executable, down, count = flaky_server(folder)
                clock = support.TestClock()
                start = clock.now()

                def on_sleep():
                    if clock.now() - start >= gone and os.path.exists(down):
                        os.remove(down)

                clock.on_sleep = on_sleep
                retries = []
                tap = self.tap(
                    AudioTap(
                        executable=executable,
                        env=support.sim_env("steady.json"),
                        retry=policy,
                        clock=clock,
                        on_retry=retries.append,
                    )
                )
                if ridden_out:
                    self.assertEqual(tap.ready(support.DEADLINE)["event"], "ready")
                    self.assertGreaterEqual(clock.now() - start, gone, "ready once the server is back")
                    tap.stop()
                    list(tap)  # ends with no error
                    self.assertEqual(count(), len(retries) + 1)
                else:
                    with self.assertRaises(AudioTapError) as raised:
                        support.read_all(tap)
                    self.assertNotIsInstance(raised.exception, AudioTapPermanentError)
                    self.assertEqual(count(), policy.attempts)
                    self.assertEqual(len(retries), policy.attempts - 1)
                self.assertEqual(
                    [(r["failures"], r["message"], r["delay"]) for r in retries],
                    [
                        (i + 1, "Could not read default output device", policy.delays[min(i, len(policy.delays) - 1)])
                        for i in range(len(retries))
                    ],
                )

    def test_a_setup_that_cannot_work_fails_at_once_with_no_retry(self):
        terminal = 'echo \'{"event":"error","message":"Standard output is a terminal","status":0}\' >&2\nexit 2'
        cases = [
            ("a rate audio-tap cannot serve", dict(sample_rate=1e9), None, "Unsupported tap format"),
            ("a process list audio-tap refuses", dict(args=["--include-pid", "abc"]), None, "Invalid process list"),
            ("standard output on a terminal", {}, terminal, "Standard output is a terminal"),
        ]
        for number, (name, options, script, message) in enumerate(cases):
            with self.subTest(name):
                runs = os.path.join(self.folder, f"{number}.runs")
                body = script or f"exec '{support.SIM}' \"$@\""
                executable = support.fake_executable(self.folder, "audio-tap", f"echo run >> '{runs}'\n{body}")
                retries = []
                began = time.monotonic()
                tap = self.tap(
                    AudioTap(executable=executable, env=support.sim_env("steady.json"), on_retry=retries.append, **options)
                )
                with self.assertRaises(AudioTapPermanentError) as raised:
                    support.read_all(tap)
                seconds = time.monotonic() - began
                error = raised.exception
                self.assertEqual((error.message, error.status, error.exit_code), (message, 0, 2))
                with self.assertRaises(AudioTapPermanentError):
                    tap.ready()
                self.assertEqual(retries, [])
                with open(runs) as file:
                    self.assertEqual(file.read(), "run\n", "one child")
                # Well before the first retry would have started.
                self.assertLess(seconds, DEFAULT_RETRY.delays[0])

    def test_retry_policies_that_make_no_sense_are_refused(self):
        cases = [
            (dict(attempts=0), ValueError),
            (dict(attempts=2.5), TypeError),
            (dict(attempts=True), TypeError),
            (dict(delays=[]), ValueError),
            (dict(delays=[-1]), ValueError),
            (dict(delays=[float("nan")]), ValueError),
            (dict(delays="1"), TypeError),
        ]
        for options, kind in cases:
            with self.subTest(options=options):
                with self.assertRaises(kind):
                    Retry(**options)
        with self.assertRaises(TypeError):
            AudioTap(executable=support.SIM, retry=3)
