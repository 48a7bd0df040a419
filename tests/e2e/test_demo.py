"""The README's demonstration: one real headless turn in a copy of the example
workspace, driven by the recorded stream in examples/demo-replay."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, SRC  # noqa: E402


class Demo(unittest.TestCase):
    def test_the_demonstration_reads_patches_runs_and_answers(self):
        greet = os.path.join(SRC, "examples", "demo-workspace", "greet.sh")
        with open(greet) as f:
            before = f.read()
        p = subprocess.run([os.path.join(SRC, "scripts", "demo-turn"), BIN], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        out = p.stdout.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, out + p.stderr.decode("utf-8", "replace"))
        self.assertIn("$ sh test.sh\nnot ok - greet.sh printed:\n", out)
        self.assertIn("[3 role=3] [tool read_file id=call_read_1 exit=0]\n", out)
        self.assertIn('echo "Helo, $name!"', out.split("[4 role=2]")[0])
        self.assertIn("[5 role=3] [tool apply_patch id=call_patch_2 exit=0]\n", out)
        self.assertIn("[7 role=3] [tool run_shell id=call_test_3 exit=0]\nok - greet.sh greets everyone\n", out)
        self.assertIn("[8 role=2] Fixed the typo in `greet.sh`", out)
        self.assertTrue(out.rstrip().split("\n$ sh test.sh\n")[-1].startswith("ok - greet.sh greets everyone"))
        # The shipped example stays as it was: the turn ran in a copy.
        with open(greet) as f:
            self.assertEqual(f.read(), before)
        self.assertIn('echo "Helo, $name!"', before)


if __name__ == "__main__":
    unittest.main()
