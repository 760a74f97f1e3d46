import os
import shutil
import subprocess
import unittest

import support

CONSUMER = os.path.join(support.HERE, "consumers", "consumer.py")


class TypesTest(unittest.TestCase):
    def test_an_app_type_checks_with_mypy_strict(self):
        # Debian's mypy (scripts/setup), on an app that uses the package of this tree.
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "mypy is missing: run scripts/setup")
        env = dict(os.environ, MYPYPATH=os.path.join(support.HERE, "..", "src"))
        result = subprocess.run(
            [mypy, "--strict", "--no-incremental", "--cache-dir", os.devnull, CONSUMER],
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
