"""A command's job does not outlive the agent: SIGTERM, SIGHUP, SIGINT and SIGKILL to
the agent while a command runs, sandboxed and not, leave no process of the
job behind, however the job's processes left its group."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ModelServer, Sandbox, live_with  # noqa: E402
from sse import calls_reply, reply, text  # noqa: E402
from test_approval import landlock_abi  # noqa: E402


# Ways out of the job's group: a background child, an orphaned one, a
# process in a group of its own (and one of those forking on); outside the
# sandbox also a session of its own.
COMMON = ("sleep {m}1 & (sleep {m}2 &); "
          "python3 -c 'import os, time\n"
          "os.setpgid(0, 0)\n"
          "if os.fork() == 0:\n"
          "    os.setpgid(0, 0)\n"
          "time.sleep(300)' {m}3 >/dev/null 2>&1 & ")
UNSANDBOXED = "setsid sleep {m}4 >/dev/null 2>&1 & "
TAIL = "sleep 0.3; touch started; sleep {m}5"


class JobStopOnAgentSignal(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = None

    def tearDown(self):
        if self.srv:
            self.srv.stop()
        self.sb.cleanup()

    def run_case(self, sandboxed, sig, marker):
        cmd = COMMON + ("" if sandboxed else UNSANDBOXED) + TAIL
        cmd = cmd.format(m=marker)
        self.srv = ModelServer({"chat": [calls_reply(("c1", "run_shell", {"cmd": cmd})), reply(text("done"))]})
        argv = [BIN, "-H", "-p", "go", "-b", self.srv.url("/v1"), "-P", "openai", "-m", "zz-test-model",
                "-k", "test-key", "-N"] + (["-A", "auto"] if sandboxed else ["-y"])
        started = os.path.join(self.sb.ws, "started")
        p = subprocess.Popen(argv, cwd=self.sb.ws, env=self.sb.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(started) and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.02)
            self.assertTrue(os.path.exists(started), p.poll())
            # Every way out is in place before the signal comes.
            want = 5 if not sandboxed else 4
            while time.monotonic() < deadline:
                if len(live_with(marker)) >= want:
                    break
                time.sleep(0.02)
            self.assertGreaterEqual(len(live_with(marker)), want)
            p.send_signal(sig)
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual(p.returncode, -sig, err)
        # The kernel or the agent's watcher may still be ending them.
        deadline = time.monotonic() + 10
        while live_with(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = live_with(marker)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.assertEqual(left, [])

    def test_signals(self):
        n = 0
        for sandboxed in (True, False):
            if sandboxed and landlock_abi() < 3:
                continue
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL):
                n += 1
                with self.subTest(sandboxed=sandboxed, sig=sig.name):
                    self.run_case(sandboxed, sig, "2718%d%d" % (os.getpid() % 100, n))
                if self.srv:
                    self.srv.stop()
                    self.srv = None
                started = os.path.join(self.sb.ws, "started")
                if os.path.exists(started):
                    os.unlink(started)


if __name__ == "__main__":
    unittest.main()
