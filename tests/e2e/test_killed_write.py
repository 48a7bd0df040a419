"""A write killed while its temporary file has a name: the next run's grep
does not report the leftover, and its next write succeeds and removes it,
also when the agent is the first process of a PID namespace (as in a
container, where every run has pid 1)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ModelServer, Sandbox  # noqa: E402
from sse import calls_reply, reply, text  # noqa: E402

TEMP = re.compile(r"^\.kiv-\d+-[0-9a-f]+\.tmp$")


def can_be_pid_one():
    if not shutil.which("unshare"):
        return False
    p = subprocess.run(["unshare", "-fp", "--mount-proc", "sh", "-c", "echo $$"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return p.returncode == 0 and p.stdout.strip() == b"1"


class KilledWrite(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = None
        self.marker = os.path.join(self.sb.root, "paused")
        with open(self.at("notes.txt"), "w") as f:
            f.write("needle as it was\n")

    def tearDown(self):
        if self.srv:
            self.srv.stop()
        self.sb.cleanup()

    def at(self, name):
        return os.path.join(self.sb.ws, name)

    def leftovers(self):
        return sorted(n for n in os.listdir(self.sb.ws) if TEMP.match(n))

    def argv(self, prompt):
        return ["-H", "-y", "-p", prompt, "-b", self.srv.url("/v1"), "-P", "openai", "-m", "zz-test-model",
                "-k", "test-key"]

    def killed_run(self, prefix):
        """Starts a turn that writes notes.txt, kills the agent once its
        temporary file is named, and returns the leftovers."""
        self.srv = ModelServer({"chat": [
            calls_reply(("c1", "write_file", {"path": "notes.txt", "content": "needle as the model wrote it\n"})),
            reply(text("done")),
        ]})
        env = self.sb.env(KIV_TEST_WRITE_PAUSE=self.marker)
        # With --kill-child the namespace's first process dies with unshare.
        proc = subprocess.Popen(prefix + [BIN] + self.argv("change the notes"), cwd=self.sb.ws, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.marker) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(self.marker), proc.stderr.read().decode() if proc.poll() is not None else "")
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
        proc.stderr.close()
        self.srv.stop()
        self.srv = None
        # Nothing but the temporary file shows the killed write.
        with open(self.at("notes.txt")) as f:
            self.assertEqual(f.read(), "needle as it was\n")
        return self.leftovers(), proc.pid

    def next_run(self, prefix):
        """A run that greps and then writes; the grep's text and the run."""
        self.srv = ModelServer({"chat": [
            calls_reply(("g1", "grep", {"pattern": "needle"})),
            calls_reply(("w1", "write_file", {"path": "notes.txt", "content": "needle, second try\n"})),
            reply(text("done")),
        ]})
        p = subprocess.run(prefix + [BIN] + self.argv("try again"), cwd=self.sb.ws, env=self.sb.env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        out = p.stdout.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace"))
        grep = out[out.index("[tool grep id=g1"):]
        grep = grep[:grep.index("[tool write_file")]
        return out, grep

    def check(self, prefix, pid=None):
        left, killed = self.killed_run(prefix)
        pid = pid or str(killed)
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith(".kiv-%s-" % pid), left)
        with open(self.at(left[0])) as f:
            self.assertEqual(f.read(), "needle as the model wrote it\n")
        # An older build's leftover of the same pid, as it named them.
        with open(self.at(".kiv-%s-0.tmp" % pid), "w") as f:
            f.write("needle from an older build\n")
        out, grep = self.next_run(prefix)
        self.assertIn("needle as it was", grep)
        self.assertNotIn(".tmp", grep)
        self.assertNotIn("model wrote it", grep)
        self.assertIn("[tool write_file id=w1 exit=0]\nwrote notes.txt", out)
        with open(self.at("notes.txt")) as f:
            self.assertEqual(f.read(), "needle, second try\n")
        self.assertEqual(self.leftovers(), [])

    def test_killed_write_as_an_ordinary_process(self):
        # The killed run's pid is dead by the time of the next run.
        self.check([])

    @unittest.skipUnless(can_be_pid_one(), "no PID namespaces here")
    def test_killed_write_as_pid_one(self):
        self.check(["unshare", "-fp", "--mount-proc", "--kill-child"], "1")


if __name__ == "__main__":
    unittest.main()
