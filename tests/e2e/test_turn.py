"""Headless turns against the scripted model server: the transcript printed,
what the second request carries in each protocol, the step limit and its
notes, empty replies, the retry after a 400, continuation through /beta,
calls run while the stream is still open, duplicate reads."""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ModelServer, Sandbox  # noqa: E402
from sse import calls_reply, reply, text, tool_call, DONE, finish  # noqa: E402

PROTOCOLS = ["native-eos", "native-inc", "ctl", "ctl-heredoc", "xml"]
README = "hello from the readme\n"
THREE_LEFT = ("\n[kiv: 3 model calls left in this turn. Finish the essential part now, verify it, and then "
              "summarize what is done and what remains.]")
EMPTY_RETRY = ("[system] Your previous reply was empty. If the task is not finished, continue with tool calls; "
               "otherwise give the final answer now in plain text, in the user's language.")
FALLBACK_HEAD = "\uff08\u6a21\u578b\u672a\u8fd4\u56de\u6b63\u6587\uff0c\u4ee5\u4e0b\u4e3a\u6700\u8fd1\u5de5\u5177\u8f93\u51fa\uff09\n"


def read_call(protocol, path="README.md", cid=None):
    """A reply that reads one file, in the protocol's own form."""
    if protocol.startswith("native"):
        return calls_reply((cid or "call_1", "read_file", {"path": path}))
    if protocol == "xml":
        return reply(text("Reading it.\n<minimax:tool_call>\n<invoke name=\"read_file\">\n"
                          "<parameter name=\"path\">%s</parameter>\n</invoke>\n</minimax:tool_call>\n" % path))
    return reply(text("Reading it.\ncall %s read_file\narg path %s\nend\n" % (cid or "c1", path)))


def shell_call(protocol, cmd, cid="c1"):
    if protocol.startswith("native"):
        return calls_reply((cid, "run_shell", {"cmd": cmd}))
    if protocol == "xml":
        return reply(text("<minimax:tool_call>\n<invoke name=\"run_shell\">\n<parameter name=\"cmd\">%s"
                          "</parameter>\n</invoke>\n</minimax:tool_call>\n" % cmd))
    return reply(text("call %s run_shell\narg cmd %d\n%s\nend\n" % (cid, len(cmd.encode()), cmd)))


def parse_transcript(out):
    """The headless transcript: [(index, role, content)]; contents may span lines."""
    msgs = []
    for line in out.split("\n"):
        m = re.match(r"^\[(\d+) role=(\d)\] (.*)$", line)
        if m and int(m.group(1)) == len(msgs):
            msgs.append([int(m.group(1)), int(m.group(2)), m.group(3)])
        elif msgs:
            msgs[-1][2] += "\n" + line
    if msgs and msgs[-1][2].endswith("\n"):
        msgs[-1][2] = msgs[-1][2][:-1]
    return [tuple(m) for m in msgs]


class Turn(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = None
        with open(os.path.join(self.sb.ws, "README.md"), "w") as f:
            f.write(README)

    def tearDown(self):
        if self.srv:
            self.srv.stop()
        self.sb.cleanup()

    def serve(self, *responses):
        self.srv = ModelServer({"chat": list(responses)})
        return self.srv

    def turn(self, *args, protocol="native-eos", model="zz-test-model", provider="openai", env=None, steps=None,
             prompt="what does the readme say?"):
        argv = ["-H", "-p", prompt, "-b", self.srv.url("/v1"), "-P", provider, "-m", model, "-k", "test-key",
                "-r", protocol]
        if steps:
            argv += ["-n", str(steps)]
        return self.sb.run(*(argv + list(args)), env=self.sb.env(**(env or {})))

    def chat_requests(self):
        return [r for r in self.srv.requests() if r["path"].endswith("/chat/completions")]

    def bodies(self):
        return [json.loads(r["body"]) for r in self.chat_requests()]

    # -- a read_file call, then an answer, in every protocol ---------------------------------

    def test_two_step_turn_in_every_protocol(self):
        for proto in PROTOCOLS:
            with self.subTest(protocol=proto):
                if self.srv:
                    self.srv.stop()
                self.sb.cleanup()
                self.setUp()
                self.serve(read_call(proto), reply(text("The readme says hello.")))
                p = self.turn(protocol=proto)
                self.assertEqual(p.returncode, 0, p.err)
                msgs = parse_transcript(p.out)
                self.assertEqual([m[0] for m in msgs], list(range(len(msgs))))
                self.assertEqual(msgs[0][1], 0)
                self.assertTrue(msgs[0][2].startswith("You are KIV-Agent"))
                self.assertEqual(msgs[1][1:], (1, "what does the readme say?"))
                # CTL prose comes in whole lines: the last one gets its line feed.
                self.assertEqual((msgs[-1][1], msgs[-1][2].rstrip("\n")), (2, "The readme says hello."))
                self.assertEqual(len(msgs), 5, msgs)
                body = self.bodies()[1]
                sent = body["messages"]
                if proto.startswith("native"):
                    self.assertEqual(msgs[2][1:], (2, ""))
                    self.assertEqual(msgs[3][1], 3)
                    self.assertTrue(msgs[3][2].startswith("[tool read_file id=call_1 exit=0]\n"), msgs[3])
                    asst, res = sent[-2], sent[-1]
                    self.assertEqual(asst["role"], "assistant")
                    self.assertEqual(asst["tool_calls"][0]["id"], "call_1")
                    self.assertEqual(asst["tool_calls"][0]["function"]["name"], "read_file")
                    self.assertEqual(json.loads(asst["tool_calls"][0]["function"]["arguments"]),
                                     {"path": "README.md"})
                    self.assertEqual(res["role"], "tool")
                    self.assertEqual(res["tool_call_id"], "call_1")
                    self.assertTrue(res["content"].startswith("[tool read_file id=call_1 exit=0]\n"))
                    self.assertIn("hello from the readme", res["content"])
                    self.assertIn("tools", body)
                else:
                    cid = "mm1" if proto == "xml" else "c1"
                    self.assertEqual(msgs[2][1], 2)
                    self.assertIn("read_file", msgs[2][2])
                    self.assertEqual(msgs[3][1], 1)
                    self.assertTrue(msgs[3][2].startswith("result %s exit=0 " % cid), msgs[3])
                    asst, res = sent[-2], sent[-1]
                    self.assertEqual(asst["role"], "assistant")
                    self.assertNotIn("tool_calls", asst)
                    self.assertIn("README.md", asst["content"])
                    self.assertEqual(res["role"], "user")
                    self.assertRegex(res["content"], r"^result %s exit=0 \d+\n" % cid)
                    self.assertIn("hello from the readme", res["content"])
                    self.assertTrue(res["content"].endswith("\nend"))
                    self.assertNotIn("tools", body)

    # -- the step budget ---------------------------------------------------------------------

    def test_one_step_with_a_model_that_always_calls_a_tool(self):
        self.serve(shell_call("native-eos", "echo again"))
        p = self.turn(steps=1)
        self.assertEqual(p.returncode, 1)
        self.assertIn("turn failed: step limit (1) reached\n", p.err)
        self.assertEqual(p.out, "")
        self.assertEqual(len(self.chat_requests()), 1)

    def test_three_calls_left_note_and_the_final_pass(self):
        # Four steps: the first result carries the note; the last step is a final pass.
        self.serve(shell_call("native-eos", "echo one", "a"), shell_call("native-eos", "echo two", "b"),
                   shell_call("native-eos", "echo three", "c"), reply(text("Done with all three.")))
        p = self.turn(steps=4)
        self.assertEqual(p.returncode, 0, p.err)
        bodies = self.bodies()
        self.assertEqual(len(bodies), 4)
        first = [m for m in bodies[1]["messages"] if m["role"] == "tool"]
        self.assertEqual(first[-1]["content"], "[tool run_shell id=a exit=0]\none\n" + THREE_LEFT)
        later = [m for m in bodies[2]["messages"] if m["role"] == "tool"]
        self.assertFalse(later[-1]["content"].endswith(THREE_LEFT))
        last_user = [m for m in bodies[3]["messages"] if m["role"] == "user"][-1]
        self.assertTrue(last_user["content"].startswith("[system] The tool budget for this turn is exhausted."))
        for b in bodies[:3]:
            last = [m for m in b["messages"] if m["role"] == "user"][-1]
            self.assertNotIn("tool budget", last["content"])

    def test_three_empty_replies_after_a_tool_call_give_the_fallback(self):
        empty = reply()
        self.serve(shell_call("native-eos", "echo the tool said this"), empty, empty, empty)
        p = self.turn(steps=6)
        self.assertEqual(p.returncode, 0, p.err)
        msgs = parse_transcript(p.out)
        self.assertEqual(msgs[-1][1], 2)
        self.assertEqual(msgs[-1][2], FALLBACK_HEAD + "[tool run_shell id=c1 exit=0]\nthe tool said this\n")
        bodies = self.bodies()
        self.assertEqual(len(bodies), 4)
        for b in bodies[2:4]:
            self.assertEqual(b["messages"][-1]["content"], EMPTY_RETRY)
        self.assertNotEqual(bodies[1]["messages"][-1].get("content"), EMPTY_RETRY)

    def test_empty_replies_without_a_tool_round_fail(self):
        empty = reply(text("x"))   # one visible byte is not an answer
        self.serve(empty, empty, empty)
        p = self.turn(steps=5)
        self.assertEqual(p.returncode, 1)
        self.assertIn("turn failed: empty model response\n", p.err)
        self.assertEqual(len(self.chat_requests()), 3)

    # -- refusals and continuations ----------------------------------------------------------

    def test_a_400_is_retried_once_without_cache_hints(self):
        self.serve({"status": 400, "json": {"error": {"message": "unknown parameter prompt_cache_key"}}},
                   reply(text("Fine.")))
        p = self.turn(model="gpt-4o")
        self.assertEqual(p.returncode, 0, p.err)
        bodies = self.bodies()
        self.assertEqual(len(bodies), 2)
        self.assertIn("prompt_cache_key", bodies[0])
        self.assertNotIn("prompt_cache_key", bodies[1])
        self.assertEqual(parse_transcript(p.out)[-1][1:], (2, "Fine."))

    def test_a_second_400_fails_the_turn(self):
        bad = {"status": 400, "json": {"error": {"message": "no"}}}
        self.serve(bad, bad, bad)
        p = self.turn(model="gpt-4o")
        self.assertEqual(p.returncode, 1)
        self.assertIn("turn failed: llm: http 400: no\n", p.err)
        self.assertEqual(len(self.chat_requests()), 2)

    def test_length_continues_through_beta(self):
        self.serve({"events": [text("The answer is forty"), finish("length"), DONE]},
                   reply(text("-two.")))
        p = self.turn(provider="deepseek", model="deepseek-v4-pro")
        self.assertEqual(p.returncode, 0, p.err)
        reqs = self.chat_requests()
        self.assertEqual([r["path"] for r in reqs], ["/v1/chat/completions", "/beta/chat/completions"])
        last = json.loads(reqs[1]["body"])["messages"][-1]
        self.assertEqual(last["role"], "assistant")
        self.assertEqual(last["content"], "The answer is forty")
        self.assertIs(last.get("prefix"), True)
        self.assertEqual(parse_transcript(p.out)[-1][1:], (2, "The answer is forty-two."))

    def test_length_without_prefix_completion_is_an_answer(self):
        self.serve({"events": [text("Cut off here"), finish("length"), DONE]})
        p = self.turn()
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(len(self.chat_requests()), 1)
        self.assertEqual(parse_transcript(p.out)[-1][1:], (2, "Cut off here"))

    # -- calls inside the stream -------------------------------------------------------------

    def test_ctl_write_runs_while_its_stream_is_open(self):
        target = os.path.join(self.sb.ws, "out.txt")
        first = {"chunked": True, "events": [
            text("call c1 write_file\narg path out.txt\narg content 6\nhello\n\nend\n"),
            {"wait_for_file": target, "timeout_ms": 10000, "missing": "drop"},
            text("call c2 write_file\narg path second.txt\narg content 3\nok\n\nend\n"),
            finish(), DONE]}
        self.serve(first, reply(text("Both written.")))
        p = self.turn(protocol="ctl")
        self.assertEqual(p.returncode, 0, p.err)
        with open(target) as f:
            self.assertEqual(f.read(), "hello\n")
        with open(os.path.join(self.sb.ws, "second.txt")) as f:
            self.assertEqual(f.read(), "ok\n")
        res = self.bodies()[1]["messages"][-1]["content"]
        self.assertIn("result c1 exit=0 ", res)
        self.assertIn("result c2 exit=0 ", res)

    def test_native_inc_runs_a_call_before_the_stream_ends(self):
        target = os.path.join(self.sb.ws, "inc.txt")
        evs = tool_call(0, "w1", "write_file", {"path": "inc.txt", "content": "x"})
        evs += [delta_second_call(), {"wait_for_file": target, "timeout_ms": 10000, "missing": "drop"}]
        evs += [{"data": {"choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": 1, "function": {"arguments": "{\"cmd\": \"cat inc.txt\"}"}}]}}]}}, finish("tool_calls"), DONE]
        self.serve({"chunked": True, "events": evs}, reply(text("ok")))
        p = self.turn(protocol="native-inc")
        self.assertEqual(p.returncode, 0, p.err)
        tools = [m for m in self.bodies()[1]["messages"] if m["role"] == "tool"]
        self.assertEqual([t["tool_call_id"] for t in tools], ["w1", "s1"])
        self.assertEqual(tools[1]["content"], "[tool run_shell id=s1 exit=0]\nx")

    # -- the duplicate table -----------------------------------------------------------------

    def test_a_duplicate_read_in_one_turn_gets_the_note(self):
        self.serve(read_call("native-eos", cid="r1"), read_call("native-eos", cid="r2"), reply(text("Read twice.")))
        p = self.turn()
        self.assertEqual(p.returncode, 0, p.err)
        tools = [m for m in self.bodies()[2]["messages"] if m["role"] == "tool"]
        self.assertIn("hello from the readme", tools[0]["content"])
        self.assertEqual(tools[1]["content"],
                         "[tool read_file id=r2 exit=0]\nnote: this exact read_file already ran earlier in this turn "
                         "and no file changed since; reuse that output.")

    def test_a_failed_request_is_reported(self):
        self.serve({"status": 401, "json": {"error": {"message": "bad key"}}})
        p = self.turn()
        self.assertEqual(p.returncode, 1)
        self.assertIn("turn failed: llm: http 401: bad key\n", p.err)
        self.assertEqual(p.out, "")

    def on_a_terminal(self, argv):
        """Runs the binary with stdout and stderr on a pseudo-terminal; what it wrote there."""
        master, slave = os.openpty()
        try:
            p = subprocess.Popen([BIN] + argv, cwd=self.sb.ws, env=self.sb.env(), stdin=subprocess.DEVNULL,
                                 stdout=slave, stderr=slave)
            os.close(slave)
            slave = -1
            out = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO once the program has closed its side
                    break
                if not chunk:
                    break
                out += chunk
            p.wait(timeout=60)
            return p.returncode, out
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)

    def test_escape_sequences_from_outside_never_reach_a_terminal(self):
        # The answer, a tool's output and a server's error message try to set
        # the clipboard, the title and clear the screen.
        hostile = "\x1b]52;c;UFdORUQ=\x07\x1b]2;PWNED\x1b\\\x1b[2J\u009b2J"
        cmd = "printf 'shell\\033]2;SHELL\\007\\n'"
        argv = ["-H", "-p", "go", "-b", None, "-P", "openai", "-m", "zz-test-model", "-k", "test-key", "-A", "yolo"]
        script = [calls_reply(("c1", "run_shell", {"cmd": cmd})), reply(text("answer " + hostile + " end"))]
        self.serve(*script)
        argv[4] = self.srv.url("/v1")
        # Into a pipe the transcript stays byte for byte.
        p = self.sb.run(*argv)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("answer " + hostile + " end", p.out)
        self.srv.stop()
        self.serve(*script)
        argv[4] = self.srv.url("/v1")
        rc, out = self.on_a_terminal(argv)
        self.assertEqual(rc, 0, out)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x07", out)
        self.assertNotIn("\u009b".encode(), out)
        self.assertIn("answer ^[]52;c;UFdORUQ=^G^[]2;PWNED^[\\^[[2J?2J end".encode(), out)
        self.srv.stop()
        self.serve({"status": 500, "json": {"error": {"message": "down" + hostile}}})
        argv[4] = self.srv.url("/v1")
        rc, out = self.on_a_terminal(argv)
        self.assertEqual(rc, 1)
        self.assertNotIn(b"\x1b", out)
        self.assertIn(b"turn failed: llm: http 500: down^[]52;c;", out)


def delta_second_call():
    return {"data": {"choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 1, "id": "s1", "type": "function", "function": {"name": "run_shell", "arguments": ""}}]}}]}}


if __name__ == "__main__":
    unittest.main()
