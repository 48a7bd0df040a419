"""The terminal UI driven through tmux: one private tmux server per test
(tmux -L <unique name>), a 100 x 30 session running kiv-agent in a clean
environment, keys sent with send-keys, the screen read with capture-pane and
polled against a deadline (python3 standard library only)."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from harness import BIN, ModelServer, Sandbox  # noqa: E402,F401
import sse  # noqa: E402,F401

TMUX = shutil.which("tmux")
_counter = [0]


class Tui:
    """kiv-agent in a detached tmux session of its own server."""

    def __init__(self, sb, args, env=None, cols=100, rows=30):
        _counter[0] += 1
        self.sock = "kivtui-%d-%d" % (os.getpid(), _counter[0])
        self.sb = sb
        e = sb.env(**dict({"TERM": "tmux-256color"}, **(env or {})))
        e.pop("TMUX", None)
        assigns = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(e.items()))
        cmd = "env -i %s %s %s 2>%s; echo \"[exit $?]\"; sleep 600" % (
            assigns, shlex.quote(BIN), " ".join(shlex.quote(a) for a in args),
            shlex.quote(os.path.join(sb.root, "stderr.txt")))
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows), "-c", sb.ws,
                  "sh", "-c", cmd)

    def tmux(self, *args, check=True):
        return subprocess.run([TMUX, "-L", self.sock] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=check, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0").stdout.decode("utf-8", "replace")

    def keys(self, *keys):
        """Named keys (Enter, Escape, C-c, ...) or text, as send-keys takes them."""
        self.tmux("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)

    def say(self, text):
        """Types a line and sends it with Enter."""
        self.type(text)
        self.keys("Enter")

    def paste(self, text):
        """A bracketed paste (the program switched the mode on)."""
        self.tmux("set-buffer", "--", text)
        self.tmux("paste-buffer", "-p", "-t", "0")

    def paste_file(self, path):
        """A bracketed paste of a file's bytes (for pastes too big for one command)."""
        self.tmux("load-buffer", path)
        self.tmux("paste-buffer", "-p", "-t", "0")

    def wait(self, pred, what, timeout=15):
        """Polls the screen until pred(screen) holds; fails with the screen."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if pred(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; screen:\n%s\nstderr:\n%s" % (
                    what, s, self.stderr()))
            time.sleep(0.05)

    def wait_text(self, text, timeout=15):
        return self.wait(lambda s: text in s, repr(text), timeout)

    def wait_gone(self, text, timeout=15):
        return self.wait(lambda s: text not in s, "no " + repr(text), timeout)

    def exit_code(self, timeout=15):
        s = self.wait(lambda s: "[exit " in s, "the program to end", timeout)
        return int(s.split("[exit ", 1)[1].split("]", 1)[0])

    def stderr(self):
        try:
            with open(os.path.join(self.sb.root, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.tmux("kill-server", check=False)


class TuiCase(unittest.TestCase):
    """A sandbox, an optional model server and the program in tmux."""

    def setUp(self):
        if not TMUX:
            self.skipTest("tmux is not installed")
        self.sb = Sandbox()
        self.srv = None
        self.ui = None

    def tearDown(self):
        if self.ui:
            self.ui.close()
            err = self.ui.stderr()
            if "Sanitizer" in err or "runtime error:" in err:
                self.fail("the program reported a memory or undefined-behaviour error:\n" + err)
        if self.srv:
            self.srv.stop()
        self.sb.cleanup()

    def serve(self, *chat, models=("zz-test-model",)):
        self.srv = ModelServer({"chat": list(chat), "models": [{"json": {"data": [{"id": m} for m in models]}}]})
        return self.srv

    def start(self, *args, settings=None, key="test-key", model="zz-test-model", env=None, new=True, cols=100):
        """The program against the model server (when one runs), with a
        settings.json unless settings is False."""
        if settings is not False:
            self.sb.write_config("settings.json", json.dumps(settings or {"provider": "openai"}))
        argv = ["-P", "openai"]
        if self.srv:
            argv += ["-b", self.srv.url("/v1")]
        if key:
            argv += ["-k", key]
        if model:
            argv += ["-m", model]
        if new:
            argv.append("-N")
        self.ui = Tui(self.sb, argv + list(args), env=env, cols=cols)
        return self.ui

    def ready(self, *args, **kw):
        """start(), then wait for the empty input box."""
        ui = self.start(*args, **kw)
        ui.wait_text("Ask anything")
        return ui

    def chat_requests(self):
        return [r for r in self.srv.requests() if r["path"].endswith("/chat/completions")]

    def user_prompts(self):
        """The last user message of each chat request."""
        out = []
        for r in self.chat_requests():
            msgs = json.loads(r["body"])["messages"]
            texts = []
            for m in msgs:
                if m["role"] != "user":
                    continue
                c = m.get("content", "")
                if isinstance(c, list):
                    c = "".join(p.get("text", "") for p in c if isinstance(p, dict))
                # A context note (a date change at midnight, a mode switch) is
                # joined to the prompt that follows it in the same message.
                parts = [p for p in str(c).split("\n\n") if not p.startswith("[kiv]")]
                if parts:
                    texts.append("\n\n".join(parts))
            out.append(texts[-1] if texts else "")
        return out
