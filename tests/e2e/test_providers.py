"""Providers at start-up: --list-models, the console key prompt, saved keys
before the environment, and the missing key and model of headless runs,
against the scripted model server."""

import json
import os
import pty
import select
import signal
import stat
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ModelServer, Sandbox  # noqa: E402

PROMPT = "API key for %s (input hidden, saved to the config dir): "


def row(model, info, tag, price, source):
    """One model row as the program prints it: C's %-Ns pads by bytes, not characters."""
    def pad(text, width):
        return text + " " * max(0, width - len(text.encode("utf-8")))
    return "  %s %s %s%s  [%s]\n" % (pad(model, 40), pad(info, 18), pad(tag, 8), price, source)


class ListModels(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()

    def tearDown(self):
        self.sb.cleanup()

    def test_one_provider(self):
        p = self.sb.run("--list-models", "openai")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(p.err, "")
        self.assertEqual(
            p.out,
            "user file: %s/models.json (none)\n" % self.sb.config +
            "\nopenai  https://api.openai.com/v1  (built-in; key OPENAI_API_KEY)\n"
            + row("gpt-4.1-mini", "1M \u00b7 vision", "default", "  $0.4/0.1/1.6 per 1M (miss/hit/out)", "built-in")
            + row("gpt-4o", "128K \u00b7 vision", "listed", "  $2.5/1.25/10 per 1M (miss/hit/out)", "built-in"))

    def test_unknown_provider(self):
        p = self.sb.run("--list-models", "nosuch")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "unknown provider: nosuch\n")
        self.assertTrue(p.out.startswith("user file: "))

    def test_user_file_cache_and_empty_provider(self):
        sb = self.sb
        sb.write_config("models.json", json.dumps({
            "providers": {"house": {"api_base": "http://house/v1", "default_model": "h-1", "models": ["h-1", "h-2"]}},
            "models": [{"match": "h-2", "context": 8000, "price": {"miss": 1, "out": 3, "currency": "EUR"}}]}))
        sb.write_config("models-cache/house.json", json.dumps({
            "fetched_at": int(time.time()) - 90000, "models": [{"id": "h-api", "context": 2000000, "vision": True}]}))
        sb.write_config("models-cache/deepseek.json", json.dumps({
            "fetched_at": int(time.time()) - 7300, "models": [{"id": "deepseek-flash"}]}))
        p = sb.run("--list-models")
        self.assertEqual(p.returncode, 0, p.err)
        out = p.out
        self.assertTrue(out.startswith("user file: %s/models.json\n" % sb.config), out)
        self.assertIn("\nhouse  http://house/v1  (user; key -)\n"
                      + row("h-1", "128K", "default", "", "default")
                      + row("h-2", "8K", "listed", "  EUR1/1/3 per 1M (miss/hit/out)", "user")
                      + "  -- 1 from GET /models, fetched 25h ago (stale)\n"
                      + row("h-api", "2M \u00b7 vision", "api", "", "api"), out)
        self.assertIn("  -- 1 from GET /models, fetched 2h ago\n", out)
        self.assertIn("\nlumaconnect  https://api.lumaconnect.ai/v1  (built-in; key LUMACONNECT_API_KEY)\n"
                      "  (no models listed; the first one GET /models returns is used)\n", out)

    def test_broken_user_file_is_a_warning(self):
        path = self.sb.write_config("models.json", "{oops")
        p = self.sb.run("--list-models", "minimax")
        self.assertEqual(p.returncode, 0)
        self.assertIn("\nwarning: %s: not a JSON object\n" % path, p.out)

    def test_no_config_folder(self):
        env = self.sb.env(XDG_CONFIG_HOME="relative", HOME=None)
        p = self.sb.run("--list-models", "minimax", env=env)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(p.out.startswith("user file: (no config dir) (none)\n"), p.out)


def run_on_pty(sb, args, keys, env=None):
    """Runs the program on a pseudo-terminal and types keys at the key prompt;
    returns (exit status, output, ECHO during the prompt, after)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(sb.ws)
        os.execve(BIN, [BIN] + list(args), env if env is not None else sb.env())
    out = b""
    deadline = time.monotonic() + 20
    echo_during = None
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        if echo_during is None and b"(input hidden" in out and out.endswith(b": "):
            time.sleep(0.1)
            echo_during = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
            os.write(fd, keys)
    echo_after = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    _, status = os.waitpid(pid, 0)
    # Drain what is left.
    try:
        while True:
            r, _, _ = select.select([fd], [], [], 0.05)
            if not r:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    os.close(fd)
    return status, out.decode("utf-8", "replace"), echo_during, echo_after


class AskKey(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()

    def tearDown(self):
        self.sb.cleanup()

    def assert_private(self):
        st = os.lstat(self.sb.config)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        st = os.lstat(os.path.join(self.sb.config, "credentials"))
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(sorted(n for n in os.listdir(self.sb.config) if ".tmp" in n), [])

    def test_piped_key_is_saved(self):
        p = self.sb.run("--ask-key", "-P", "deepseek", input="sk-1\n")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(p.out, "")
        self.assertRegex(p.session, r"^session \d{8}-\d{6}-[0-9a-f]{4} \(new\)$|^session \d{8}-\d{6}-[0-9a-f]{4}$")
        self.assertEqual(p.rest, PROMPT % "deepseek" +
                         "saved the deepseek API key to %s/credentials\n" % self.sb.config)
        self.assertEqual(self.sb.read_config("credentials"), "deepseek.api_key=sk-1\n")
        self.assert_private()
        # A second key for another provider keeps the first.
        p = self.sb.run("-a", "--provider=openai", input="sk-2\r\n")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(self.sb.read_config("credentials"), "deepseek.api_key=sk-1\nopenai.api_key=sk-2\n")
        self.assertNotIn("sk-2", p.err)

    def test_empty_answer(self):
        for answer in ("\n", "", "  \t\n"):
            with self.subTest(answer=answer):
                p = self.sb.run("--ask-key", input=answer)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.rest, PROMPT % "minimax" + "no API key entered\n")
                self.assertFalse(os.path.exists(os.path.join(self.sb.config, "credentials")))

    def test_ask_key_with_web_saves_and_exits(self):
        p = self.sb.run("--ask-key", "--web", input="sk-w\n")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertNotIn("WebUI", p.err)
        self.assertNotIn("using ", p.err)

    def test_ask_key_with_a_headless_prompt_goes_on(self):
        # The turn goes to a local server, never to the provider's own address.
        srv = ModelServer({})
        try:
            base = srv.url("/v1")
            p = self.sb.run("--ask-key", "-H", "-p", "hi", "-m", "m1", "-b", base, input="sk-h\n")
            self.assertIn("saved the minimax API key", p.err)
            self.assertIn("using %s model=m1 " % base, p.err)
            # The turn ran with the key just typed.
            self.assertEqual([r["headers"]["authorization"] for r in srv.requests()], ["Bearer sk-h"])
        finally:
            srv.stop()

    def test_failed_save_is_a_warning(self):
        blocker = os.path.join(self.sb.root, "plainfile")
        open(blocker, "w").close()
        srv = ModelServer({})
        try:
            p = self.sb.run("--ask-key", "-H", "-p", "hi", "-m", "m1", "-b", srv.url("/v1"), input="sk-h\n",
                            env=self.sb.env(XDG_CONFIG_HOME=blocker))
        finally:
            srv.stop()
        # Piped input gets no newline after the prompt.
        self.assertIn("): warning: failed to save credentials\nusing ", p.err)

    def run_on_pty(self, keys):
        return run_on_pty(self.sb, ["--ask-key", "-P", "openai"], keys)

    def test_console_prompt_hides_the_key(self):
        status, out, during, after = self.run_on_pty(b"sk-tty\r\n")
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, out)
        self.assertIs(during, False)
        self.assertIs(after, True)
        self.assertNotIn("sk-tty", out)
        self.assertEqual(self.sb.read_config("credentials"), "openai.api_key=sk-tty\n")

    def test_ctrl_c_at_the_prompt_restores_echo(self):
        status, out, during, after = self.run_on_pty(b"sk-part\x03")
        self.assertIs(during, False)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, (status, out))
        self.assertIs(after, True)
        self.assertFalse(os.path.exists(os.path.join(self.sb.config, "credentials")))


class HeadlessKeyAndModel(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = ModelServer({"routes": [
            {"suffix": "/models", "auth": "Bearer sk-bad", "responses": [{"status": 401}]},
            {"suffix": "/models", "responses": [{"json": {"data": [{"id": "luma-a", "context_length": 65536},
                                                                   {"id": "luma-b"}]}}]}]})
        self.base = self.srv.url("/v1")
        self.sb.write_config("models.json", json.dumps({"providers": {"lumaconnect": {"api_base": self.base}}}))

    def tearDown(self):
        self.srv.stop()
        self.sb.cleanup()

    def run_headless(self, *extra, **env):
        return self.sb.run("-H", "-p", "hello", "-P", "lumaconnect", *extra, env=self.sb.env(**env))

    def list_requests(self):
        # The model-list requests only; a headless run then also sends its turn.
        return [r for r in self.srv.requests() if r["path"].endswith("/models")]

    def test_first_listed_model_is_used_and_cached(self):
        p = self.run_headless(LUMACONNECT_API_KEY="sk-good")
        self.assertIn("using %s model=luma-a effort=medium protocol=native-eos tools=default max_steps=30\n"
                      % self.base, p.err)
        reqs = self.list_requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["path"], "/v1/models")
        self.assertEqual(reqs[0]["headers"]["authorization"], "Bearer sk-good")
        cache = json.loads(self.sb.read_config("models-cache/lumaconnect.json"))
        self.assertEqual([m["id"] for m in cache["models"]], ["luma-a", "luma-b"])
        self.assertEqual(cache["api_base"], self.base)
        self.assertEqual(cache["models"][0]["context"], 65536)
        # A fresh cache answers the next run without a request.
        p = self.run_headless(LUMACONNECT_API_KEY="sk-good")
        self.assertIn(" model=luma-a ", p.err)
        self.assertEqual(len(self.list_requests()), 1)

    def test_headless_on_a_console_asks_for_a_missing_key(self):
        args = ["-H", "-p", "hello", "-P", "lumaconnect"]
        status, out, during, after = run_on_pty(self.sb, args, b"sk-good\r\n")
        self.assertIs(during, False, out)
        self.assertIs(after, True)
        self.assertIn(PROMPT % "lumaconnect", out)
        self.assertIn("saved the lumaconnect API key to %s/credentials" % self.sb.config, out)
        self.assertNotIn("sk-good", out)
        self.assertEqual(self.sb.read_config("credentials"), "lumaconnect.api_key=sk-good\n")
        # The typed key is the run's key.
        self.assertEqual([r["headers"]["authorization"] for r in self.list_requests()], ["Bearer sk-good"])
        self.assertIn(" model=luma-a ", out)
        # With a key at hand (now the saved one) nothing is asked.
        status, out, during, _ = run_on_pty(self.sb, args, b"")
        self.assertIsNone(during, out)
        self.assertNotIn("input hidden", out)
        self.assertIn(" model=luma-a ", out)

    def test_rejected_key(self):
        p = self.run_headless(LUMACONNECT_API_KEY="sk-bad")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.rest, "no model for lumaconnect: pass --model (HTTP 401: the API key was rejected)\n")

    def test_stale_cache_is_the_fallback_of_a_failed_fetch(self):
        self.sb.write_config("models-cache/lumaconnect.json", json.dumps({
            "fetched_at": 1000, "models": [{"id": "old-one"}]}))
        p = self.run_headless(LUMACONNECT_API_KEY="sk-bad")
        self.assertIn(" model=old-one ", p.err)
        self.srv.set_script({"models": [{"json": {"data": []}}]})
        p = self.run_headless(LUMACONNECT_API_KEY="sk-good")
        self.assertEqual(p.rest, "no model for lumaconnect: pass --model (the API listed none)\n")

    def test_missing_key(self):
        p = self.run_headless()
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.rest, "no API key for lumaconnect: start kiv-agent once to enter it, or run kiv-agent "
                                 "--ask-key --provider lumaconnect\n")
        p = self.sb.run("--web", "-P", "lumaconnect")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.rest.startswith("no API key for lumaconnect:"), p.err)
        self.assertEqual(self.srv.requests(), [])
        # The terminal UI starts without them (and asks itself).
        p = self.sb.run("-P", "lumaconnect")
        self.assertIn("using %s model= " % self.base, p.err)

    def test_key_sources_in_order(self):
        cases = [
            ([], {"KIV_API_KEY": "sk-kiv"}, None, "Bearer sk-kiv"),
            ([], {"KIV_API_KEY": "sk-kiv", "LUMACONNECT_API_KEY": "sk-env"}, None, "Bearer sk-env"),
            ([], {"LUMACONNECT_API_KEY": "sk-env"}, "sk-saved", "Bearer sk-saved"),
            (["-k", "sk-opt"], {"LUMACONNECT_API_KEY": "sk-env"}, "sk-saved", "Bearer sk-opt"),
        ]
        for args, env, saved, auth in cases:
            with self.subTest(args=args, env=env, saved=saved):
                cred = os.path.join(self.sb.config, "credentials")
                if saved:
                    self.sb.write_config("credentials", "lumaconnect.api_key=%s\n" % saved)
                elif os.path.exists(cred):
                    os.unlink(cred)
                cache = os.path.join(self.sb.config, "models-cache", "lumaconnect.json")
                if os.path.exists(cache):
                    os.unlink(cache)
                n = len(self.list_requests())
                self.run_headless(*args, **env)
                reqs = self.list_requests()
                self.assertEqual(len(reqs), n + 1)
                self.assertEqual(reqs[-1]["headers"]["authorization"], auth)

    def test_api_key_option_leaves_the_process_list(self):
        self.srv.set_script({"models": [{"delay_ms": 1500, "json": ["slow-model"]}]})
        import subprocess
        proc = subprocess.Popen([BIN, "-H", "-p", "x", "-P", "lumaconnect", "--api-key", "sk-hidden-123"],
                                cwd=self.sb.ws, env=self.sb.env(KIV_WEB_TOKEN="tok-hidden-456"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while not self.srv.requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(self.srv.requests())
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                cmdline = f.read()
            self.assertIn(b"--api-key", cmdline)
            self.assertNotIn(b"sk-hidden", cmdline)
            # Nor in any helper process the agent keeps beside it.
            helpers = descendants(proc.pid)
            self.assertTrue(helpers)
            for pid in helpers:
                for leaf in ("cmdline", "environ"):
                    try:
                        with open("/proc/%d/%s" % (pid, leaf), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    self.assertNotIn(b"sk-hidden", data, "%d %s" % (pid, leaf))
                    self.assertNotIn(b"tok-hidden", data, "%d %s" % (pid, leaf))
        finally:
            out, err = proc.communicate(timeout=20)
        self.assertIn(b" model=slow-model ", err)
        self.assertNotIn(b"sk-hidden", out + err)


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    kids = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += kids
            todo += kids
    return found


if __name__ == "__main__":
    unittest.main()
