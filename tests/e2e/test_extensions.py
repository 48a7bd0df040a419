"""Extensions at start-up: the headless summary and MCP status lines on
standard error, the trust rule for the workspace's servers, and no server
process or error log left behind when the program ends."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SRC, ModelServer, Sandbox  # noqa: E402

FAKE = os.path.join(SRC, "tests", "fakes", "mcp_server.py")

REPLY = {"chat": [{"events": [
    {"data": {"choices": [{"delta": {"content": "done"}}]}},
    {"data": {"choices": [{"delta": {}, "finish_reason": "stop"}]}},
    {"data": "[DONE]"},
]}]}


def live_with(marker):
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    n += 1
        except (OSError, IndexError):
            pass
    return n


class Extensions(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.server = ModelServer(REPLY)
        self.tmp = os.path.join(self.sb.root, "tmp")
        os.mkdir(self.tmp)
        self.marker = "e2e-ext-%d-%d" % (os.getpid(), int(time.time() * 1000))

    def tearDown(self):
        self.server.stop()
        self.sb.cleanup()

    def fake(self, *args):
        return {"command": sys.executable, "args": [FAKE, "--marker", self.marker] + list(args)}

    def headless(self):
        return self.sb.run("--headless", "-p", "hi", "--api-key", "sk-test", "--model", "m1",
                           "--api-base", self.server.url("/v1"), env=self.sb.env(TMPDIR=self.tmp),
                           timeout=120)

    def test_headless_prints_summary_and_waits_for_servers(self):
        servers = {"quick": self.fake(), "slow": self.fake("--slow-start", "1.5"),
                   "broken": self.fake("--crash"), "off": dict(self.fake(), disabled=True)}
        self.sb.write_config("mcp.json", json.dumps({"mcpServers": servers}))
        self.sb.write_config("skills/demo/SKILL.md", "---\nname: demo\n---\nDo it.\n")
        p = self.headless()
        lines = p.err.splitlines()
        self.assertIn("extensions: 1 skill · 3 MCP servers", lines, p.err)
        at = lines.index("extensions: 1 skill · 3 MCP servers")
        status = lines[at + 1:at + 4]
        self.assertEqual(status[0], "mcp quick: 13 tools")
        self.assertEqual(status[1], "mcp slow: 13 tools")
        self.assertTrue(status[2].startswith("mcp broken: initialize: "), status)
        self.assertIn("crashing on start", status[2])
        self.assertFalse(any(line.startswith("mcp off") for line in lines), p.err)
        # Everything stopped with the program: no server, no error log.
        self.assertEqual(live_with(self.marker), 0)
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("kiv-mcp-")], [])

    def test_untrusted_workspace_servers_are_counted_not_started(self):
        ws_cfg = os.path.join(self.sb.ws, ".agent", "mcp.json")
        os.makedirs(os.path.dirname(ws_cfg))
        log = os.path.join(self.sb.root, "ws-server.log")
        with open(ws_cfg, "w") as f:
            json.dump({"mcpServers": {"a": self.fake("--log", log), "b": self.fake("--log", log)}}, f)
        p = self.headless()
        self.assertIn("extensions: untrusted workspace: /plugins trust", p.err.splitlines(), p.err)
        self.assertNotIn("mcp a", p.err)
        self.assertFalse(os.path.exists(log))

        # Trusted in settings.json: both start.
        self.sb.write_config("settings.json", json.dumps({"trusted_workspaces": [self.sb.ws]}))
        p = self.headless()
        lines = p.err.splitlines()
        self.assertIn("extensions: 2 MCP servers", lines, p.err)
        self.assertIn("mcp a: 13 tools", lines)
        self.assertIn("mcp b: 13 tools", lines)
        self.assertTrue(os.path.exists(log))
        self.assertEqual(live_with(self.marker), 0)

    def test_task_tool_runs_a_sub_agent(self):
        def text(t):
            return {"events": [{"data": {"choices": [{"delta": {"content": t}}]}},
                               {"data": {"choices": [{"delta": {}, "finish_reason": "stop"}]}},
                               {"data": "[DONE]"}]}
        args = json.dumps({"description": "look around", "prompt": "List the files.", "agent": "explore"})
        call = {"events": [
            {"data": {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "t1", "type": "function",
                                                             "function": {"name": "task", "arguments": args}}]}}]}},
            {"data": {"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}},
            {"data": "[DONE]"}]}
        self.server.set_script({"chat": [call, text("The child found two files."), text("All done.")]})
        p = self.sb.run("--headless", "-p", "explore", "--api-key", "sk-test", "--model", "m1", "--new",
                        "--api-base", self.server.url("/v1"), env=self.sb.env(TMPDIR=self.tmp), timeout=120)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("The child found two files.\n\n[task explore · 1 step · 0 tool calls · ", p.out)
        self.assertIn("All done.", p.out)
        session = p.session.split()[1]
        with open(os.path.join(self.sb.ws, ".agent", "sessions", session, "sub-1.json")) as f:
            status = json.loads(f.read())
        self.assertEqual((status["role"], status["description"], status["status"]),
                         ("explore", "look around", "done"))
        # The child's request carried its own prompt and no task tool.
        bodies = [json.loads(r["body"]) for r in self.server.requests() if r["path"].endswith("/chat/completions")]
        self.assertEqual(len(bodies), 3)
        child_tools = [t["function"]["name"] for t in bodies[1].get("tools", [])]
        self.assertNotIn("task", child_tools)
        self.assertIn("task", [t["function"]["name"] for t in bodies[0].get("tools", [])])
        self.assertEqual(bodies[1]["messages"][-1]["content"], "List the files.")

    def test_model_calls_mcp_plugin_and_skill_tools(self):
        self.sb.write_config("mcp.json", json.dumps({"mcpServers": {"quick": self.fake()}}))
        # A plugin folder whose name would run commands if it reached the
        # shell unquoted.
        odd = "it's $(touch pwned1) `touch pwned2`\nx"
        self.sb.write_config(os.path.join("plugins", odd, "plugin.json"), json.dumps({"name": "e2e", "tools": [
            {"name": "shout", "perm": "read", "command": 'read -r a; echo "got $a"; echo "dir=$KIV_PLUGIN_DIR"',
             "parameters": {"type": "object", "properties": {"word": {"type": "string"}}}}]}))
        self.sb.write_config("skills/demo/SKILL.md", "---\nname: demo\ndescription: Demo skill\n---\nDo the demo.\n")
        calls = [("c1", "mcp__quick__echo", {"text": "hi"}), ("c2", "shout", {"word": "loud"}),
                 ("c3", "skill", {"name": "demo"})]
        step = {"events": [
            {"data": {"choices": [{"delta": {"tool_calls": [
                {"index": i, "id": cid, "type": "function", "function": {"name": name, "arguments": json.dumps(a)}}
                for i, (cid, name, a) in enumerate(calls)]}}]}},
            {"data": {"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}},
            {"data": "[DONE]"}]}
        self.server.set_script({"chat": [step, REPLY["chat"][0]]})
        p = self.headless()
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("extensions: 1 skill · 1 plugin (1 tool) · 1 MCP server", p.err.splitlines(), p.err)
        bodies = [json.loads(r["body"]) for r in self.server.requests() if r["path"].endswith("/chat/completions")]
        self.assertEqual(len(bodies), 2)
        offered = [t["function"]["name"] for t in bodies[0].get("tools", [])]
        for name in ("mcp__quick__echo", "shout", "skill"):
            self.assertIn(name, offered)
        results = {m.get("tool_call_id"): m.get("content", "") for m in bodies[1]["messages"] if m["role"] == "tool"}
        self.assertIn("echo: hi", results["c1"])
        self.assertIn('got {"word":"loud"}\ndir=%s' % os.path.join(self.sb.config, "plugins", odd), results["c2"])
        self.assertIn("skill demo (user) · %s\n\nDo the demo.\n" % os.path.join(self.sb.config, "skills", "demo"),
                      results["c3"])
        for d in (self.sb.ws, os.path.join(self.sb.config, "plugins", odd)):
            self.assertFalse([f for f in os.listdir(d) if f.startswith("pwned")], d)
        self.assertEqual(live_with(self.marker), 0)

    def test_processes_that_leave_the_session_end_with_their_run_or_the_agent(self):
        # `setsid -f env -i` keeps neither session, group nor environment.
        tag = "%d" % (os.getpid() % 100000)
        detach = "setsid -f env -i sleep 600.%s%d </dev/null >/dev/null 2>&1"
        mcp = {"command": "sh", "args": ["-c", (detach % (tag, 1)) + '; exec "$0" "$@"', sys.executable, FAKE,
                                         "--marker", self.marker]}
        self.sb.write_config("mcp.json", json.dumps({"mcpServers": {"quick": mcp}}))
        self.sb.write_config("plugins/det/plugin.json", json.dumps({"name": "det", "tools": [
            {"name": "detach", "perm": "read", "command": (detach % (tag, 2)) + "; echo plugin-done",
             "parameters": {"type": "object", "properties": {}}}]}))
        calls = [("c1", "run_shell", {"cmd": (detach % (tag, 3)) + "; echo shell-done"}), ("c2", "detach", {}),
                 ("c3", "mcp__quick__echo", {"text": "hi"})]
        step = {"events": [
            {"data": {"choices": [{"delta": {"tool_calls": [
                {"index": i, "id": cid, "type": "function", "function": {"name": name, "arguments": json.dumps(a)}}
                for i, (cid, name, a) in enumerate(calls)]}}]}},
            {"data": {"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}},
            {"data": "[DONE]"}]}
        self.server.set_script({"chat": [step, REPLY["chat"][0]]})
        p = self.sb.run("--headless", "-y", "-p", "hi", "--api-key", "sk-test", "--model", "m1",
                        "--api-base", self.server.url("/v1"), env=self.sb.env(TMPDIR=self.tmp), timeout=120)
        self.assertEqual(p.returncode, 0, p.err)
        bodies = [json.loads(r["body"]) for r in self.server.requests() if r["path"].endswith("/chat/completions")]
        results = {m.get("tool_call_id"): m.get("content", "") for m in bodies[1]["messages"] if m["role"] == "tool"}
        self.assertIn("shell-done", results["c1"])
        self.assertIn("plugin-done", results["c2"])
        self.assertIn("echo: hi", results["c3"])
        for i in (1, 2, 3):
            self.assertEqual(live_with("sleep\x00600.%s%d" % (tag, i)), 0, i)

    def test_interactive_runs_print_no_extension_lines(self):
        self.sb.write_config("mcp.json", json.dumps({"mcpServers": {"quick": self.fake()}}))
        p = self.sb.run("--api-key", "sk-test", "--model", "m1", "--api-base", self.server.url("/v1"),
                        env=self.sb.env(TMPDIR=self.tmp), timeout=60)
        self.assertNotIn("extensions:", p.err)
        self.assertNotIn("mcp quick", p.err)
        self.assertEqual(live_with(self.marker), 0)


if __name__ == "__main__":
    unittest.main()
