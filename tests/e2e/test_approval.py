"""Headless runs and the approval mode: without a mode given for the run
everything is approved; a mode given by option or environment holds, and
what it would ask is denied (there is nobody to ask). And what a command run
outside the sandbox can read of the agent's environment."""

import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ModelServer, Sandbox  # noqa: E402
from sse import calls_reply, reply, text  # noqa: E402
from test_turn import parse_transcript  # noqa: E402


def landlock_abi():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    v = libc.syscall(ctypes.c_long(444), None, ctypes.c_size_t(0), ctypes.c_uint32(1))
    return v if v > 0 else 0


class HeadlessApproval(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = None
        self.outside = os.path.join(self.sb.home, "outside.txt")
        self.inside = os.path.join(self.sb.ws, "inside.txt")

    def tearDown(self):
        if self.srv:
            self.srv.stop()
        self.sb.cleanup()

    def run_two_writes(self, *args, env=None):
        """One turn whose model writes into the workspace, then into HOME."""
        if self.srv:
            self.srv.stop()
        self.srv = ModelServer({"chat": [
            calls_reply(("c1", "run_shell", {"cmd": "echo in > inside.txt && echo wrote-inside"})),
            calls_reply(("c2", "run_shell", {"cmd": "echo out > '%s'" % self.outside})),
            reply(text("done")),
        ]})
        argv = ["-H", "-p", "write", "-b", self.srv.url("/v1"), "-P", "openai", "-m", "zz-test-model",
                "-k", "test-key", "-N"] + list(args)
        p = self.sb.run(*argv, env=self.sb.env(**(env or {})))
        self.assertEqual(p.returncode, 0, p.err)
        msgs = parse_transcript(p.out)
        results = [m[2] for m in msgs if m[1] == 3]  # tool results
        self.assertEqual(len(results), 2, p.out)
        return results

    def test_auto_sandboxes_the_workspace_write_and_denies_the_home_write(self):
        if landlock_abi() < 3:
            self.skipTest("no Landlock here")
        for args, env in ((["-A", "auto"], None), (["--approval", "auto"], None), ([], {"KIV_APPROVAL": "auto"})):
            with self.subTest(args=args, env=env):
                for f in (self.inside, self.outside):
                    if os.path.exists(f):
                        os.unlink(f)
                first, second = self.run_two_writes(*args, env=env)
                self.assertIn("wrote-inside", first)
                with open(self.inside) as f:
                    self.assertEqual(f.read(), "in\n")
                # Sandboxed: the write fails, and nobody is there to allow a rerun.
                self.assertIn("[kiv: blocked by the sandbox", second)
                self.assertFalse(os.path.exists(self.outside))

    def test_a_trusted_workspace_honours_its_own_permissions(self):
        # A permissions.json the program did not write grants only in a
        # workspace the user trusts.
        import json
        os.makedirs(os.path.join(self.sb.ws, ".agent"), exist_ok=True)
        with open(os.path.join(self.sb.ws, ".agent", "permissions.json"), "w") as f:
            f.write('{"tools":["write_file"],"shell_prefixes":[]}')
        os.makedirs(self.sb.config, exist_ok=True)
        for trusted, want in ((False, "denied by user"), (True, None)):
            with self.subTest(trusted=trusted):
                with open(os.path.join(self.sb.config, "settings.json"), "w") as f:
                    json.dump({"trusted_workspaces": [os.path.realpath(self.sb.ws)] if trusted else []}, f)
                if os.path.exists(self.inside):
                    os.unlink(self.inside)
                if self.srv:
                    self.srv.stop()
                self.srv = ModelServer({"chat": [
                    calls_reply(("c1", "write_file", {"path": "inside.txt", "content": "in\n"})),
                    reply(text("done")),
                ]})
                p = self.sb.run("-H", "-p", "write", "-b", self.srv.url("/v1"), "-P", "openai", "-m",
                                "zz-test-model", "-k", "test-key", "-N", "-A", "ask")
                self.assertEqual(p.returncode, 0, p.err)
                results = [m[2] for m in parse_transcript(p.out) if m[1] == 3]
                self.assertEqual(len(results), 1, p.out)
                if want:
                    self.assertIn(want, results[0])
                    self.assertFalse(os.path.exists(self.inside))
                else:
                    with open(self.inside) as f:
                        self.assertEqual(f.read(), "in\n")

    def test_ask_denies_every_command(self):
        first, second = self.run_two_writes("-A", "ask")
        self.assertEqual(first, "[tool run_shell id=c1 exit=1]\ndenied by user")
        self.assertEqual(second, "[tool run_shell id=c2 exit=1]\ndenied by user")
        self.assertFalse(os.path.exists(self.inside))
        self.assertFalse(os.path.exists(self.outside))

    def test_without_a_mode_and_in_yolo_everything_runs(self):
        cases = (([], None), (["-y"], None), (["-A", "yolo"], None), ([], {"KIV_AUTO_APPROVE": "0"}),
                 # A mode stored in the settings is no mode given for this run.
                 ([], "stored-ask"))
        for args, env in cases:
            with self.subTest(args=args, env=env):
                for f in (self.inside, self.outside):
                    if os.path.exists(f):
                        os.unlink(f)
                if env == "stored-ask":
                    self.sb.write_config("settings.json", '{"approval": "ask"}\n')
                    env = None
                self.run_two_writes(*args, env=env)
                self.assertTrue(os.path.exists(self.inside))
                with open(self.outside) as f:
                    self.assertEqual(f.read(), "out\n")


class TokenOutOfReach(unittest.TestCase):
    """The WebUI token from the environment is gone from the agent's own
    environment block, which a command outside the sandbox can read."""

    def test_the_token_is_not_in_the_agents_environ(self):
        sb = Sandbox()
        srv = ModelServer({"chat": [
            calls_reply(("c1", "run_shell", {"cmd": "tr '\\0' '\\n' < /proc/$PPID/environ"})),
            reply(text("done")),
        ]})
        try:
            p = sb.run("-H", "-N", "-y", "-p", "env", "-b", srv.url("/v1"), "-P", "openai", "-m", "zz-test-model",
                       "-k", "test-key",
                       env=sb.env(KIV_WEB_TOKEN="tok-5f1e2d3c4b5a", KIV_E2E_NEIGHBOUR="still-here"))
            self.assertEqual(p.returncode, 0, p.err)
            result = [m[2] for m in parse_transcript(p.out) if m[1] == 3][0]
            self.assertIn("KIV_E2E_NEIGHBOUR=still-here", result)
            self.assertNotIn("tok-5f1e2d3c4b5a", result)
            self.assertNotIn("KIV_WEB_TOKEN", result)
        finally:
            srv.stop()
            sb.cleanup()


if __name__ == "__main__":
    unittest.main()
