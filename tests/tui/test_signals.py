"""The terminal UI ended by a signal while a command runs (a closed window,
a kill): the command's job is stopped first and the terminal gets its modes
back."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import BIN, TuiCase, sse  # noqa: E402
from harness import live_with  # noqa: E402


def agent_in(ws):
    """The pid of the program this test started in workspace ws."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == os.path.realpath(BIN) and \
                    os.readlink("/proc/%s/cwd" % name) == ws:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
                # The keeper it starts has a session of its own.
                fields = stat[stat.rfind(")") + 2:].split()
                if fields[3] != name:
                    return int(name)
        except OSError:
            continue
    return 0


class SignalsEndTheJobFirst(TuiCase):
    def test_sigterm_and_sighup_mid_command(self):
        for n, sig in enumerate((signal.SIGTERM, signal.SIGHUP)):
            with self.subTest(sig=sig.name):
                marker = "3141%d%d" % (os.getpid() % 100, n)
                started = os.path.join(self.sb.ws, "started")
                if os.path.exists(started):
                    os.unlink(started)
                cmd = "sleep %s1 & (sleep %s2 &); touch started; sleep %s3" % (marker, marker, marker)
                if self.srv:
                    self.srv.stop()
                self.serve(sse.calls_reply(("c1", "run_shell", {"cmd": cmd})), sse.reply(sse.text("done")))
                if self.ui:
                    self.ui.close()
                ui = self.ready("-y")
                ui.say("go")
                deadline = time.monotonic() + 20
                while not os.path.exists(started) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(os.path.exists(started), ui.screen())
                pid = agent_in(self.sb.ws)
                self.assertNotEqual(pid, 0)
                os.kill(pid, sig)
                self.assertEqual(ui.exit_code(), 128 + sig)
                modes = ui.tmux("display", "-p", "-t", "0", "#{alternate_on} #{mouse_any_flag}").stdout.decode()
                self.assertEqual(modes.strip(), "0 0")
                self.assertNotIn("Ask anything", ui.screen())
                deadline = time.monotonic() + 10
                while live_with(marker) and time.monotonic() < deadline:
                    time.sleep(0.05)
                left = live_with(marker)
                for p in left:
                    os.kill(p, signal.SIGKILL)
                self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
