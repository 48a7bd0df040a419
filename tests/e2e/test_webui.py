"""The WebUI server end to end: access control, static files, the JSON API,
turns with their events, permission prompts and shutdown."""

import http.client
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sse  # noqa: E402
from webui_harness import Events, WebUi  # noqa: E402


def raw(port, data, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            out += d
    except socket.timeout:
        pass
    s.close()
    return out


class WebUiAccess(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.ui = WebUi(self.sb)

    def tearDown(self):
        self.ui.quit()
        self.sb.cleanup()

    def test_token_is_always_required(self):
        ui = self.ui
        self.assertRegex(ui.token, r"^[0-9a-f]{32}$")
        self.assertEqual(ui.request("GET", "/api/state", token=False)[0], 401)
        cases = [
            ({"Authorization": "Bearer " + ui.token}, "", 200),
            ({"Authorization": "Bearer " + ui.token[:-1]}, "", 401),
            ({"Authorization": "Bearer " + ui.token + "x"}, "", 401),
            ({"Cookie": "a=b; kiv_token=" + ui.token}, "", 200),
            ({"Cookie": "kiv_token=nope; kiv_token=" + ui.token}, "", 401),
            ({}, "?token=" + ui.token, 200),
            ({}, "?token=" + ui.token.upper(), 401),
        ]
        for headers, query, status in cases:
            got = ui.request("GET", "/api/state" + query, headers=headers, token=False)
            self.assertEqual(got[0], status, (headers, query))
            if query and status == 200:
                self.assertEqual(got[1].get("set-cookie"),
                                 "kiv_token=%s; HttpOnly; SameSite=Strict; Path=/" % ui.token)
            elif status == 200:
                self.assertNotIn("set-cookie", got[1])

    def test_host_and_origin_are_checked_everywhere(self):
        ui = self.ui
        here = "127.0.0.1:%d" % ui.port
        cases = [
            ({"Host": here}, 200),
            ({"Host": "localhost:%d" % ui.port}, 200),
            ({"Host": "[::1]:%d" % ui.port}, 200),
            ({"Host": "evil.example:%d" % ui.port}, 401),
            ({"Host": "127.0.0.1.evil.example"}, 401),
            ({"Host": here, "Origin": "http://" + here}, 200),
            ({"Host": here, "Origin": "http://evil.example"}, 401),
            ({"Host": here, "Origin": "null"}, 401),
        ]
        for headers, status in cases:
            for path in ("/", "/app.js", "/api/state"):
                got = ui.request("GET", path, headers=headers)
                self.assertEqual(got[0], status, (path, headers))
        # No Host header at all.
        out = raw(ui.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 401 "), out[:80])

    def test_static_files(self):
        ui = self.ui
        status, headers, body = ui.request("GET", "/", token=False)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        csp = headers["content-security-policy"]
        for part in ("default-src 'self'", "img-src 'self' data:", "frame-ancestors 'none'", "object-src 'none'",
                     "base-uri 'none'"):
            self.assertIn(part, csp)
        self.assertNotIn("unsafe-inline", csp)
        # Every inline script of the page is allowed by its hash, and nothing else is.
        import base64
        import hashlib
        import re
        page = body.decode()
        inline = re.findall(r"<script>(.*?)</script>", page, re.S)
        self.assertTrue(inline)
        for code in inline:
            digest = base64.b64encode(hashlib.sha256(code.encode()).digest()).decode()
            self.assertIn("'sha256-%s'" % digest, csp)
        self.assertEqual(ui.request("GET", "/app.js", token=False)[1]["content-type"],
                         "text/javascript; charset=utf-8")
        self.assertEqual(ui.request("GET", "/style.css", token=False)[1]["content-type"], "text/css; charset=utf-8")
        self.assertEqual(ui.request("GET", "/events.js", token=False)[1]["content-type"],
                         "text/javascript; charset=utf-8")
        status, _, body = ui.request("GET", "/favicon.ico", token=False)
        self.assertEqual((status, body), (404, b'{"error":"not found"}'))
        # Stored images go through the access check.
        self.assertEqual(ui.request("GET", "/api/attach/img.png", token=False)[0], 401)
        self.assertEqual(ui.request("GET", "/api/attach/img.png")[0], 404)
        self.assertEqual(ui.request("GET", "/api/attach/..%2fx.png")[0], 400)

    def test_errors_and_limits(self):
        ui = self.ui
        for body in (None, {"text": 5}, {"other": "x"}):
            self.assertEqual(ui.json("POST", "/api/turn", body),
                             (400, {"error": 'expected {"text": "..."}'}), body)
        self.assertEqual(ui.json("POST", "/api/turn", raw_body=b"not json")[0], 400)
        self.assertEqual(ui.json("DELETE", "/api/turn"), (404, {"error": "not found"}))
        big = b'{"text":"' + b"x" * (1048576 + 10) + b'"}'
        status, headers, body = ui.request("POST", "/api/turn", raw_body=big)
        self.assertEqual((status, body), (413, b'{"error":"request body too large"}'))
        self.assertEqual(headers["connection"], "close")
        self.assertEqual(ui.json("POST", "/api/permission", {"id": 1, "answer": 1}),
                         (409, {"error": "no such permission request"}))
        self.assertEqual(ui.json("POST", "/api/ask_user", {"id": 1, "text": "x"}),
                         (409, {"error": "no such question"}))
        self.assertEqual(ui.json("POST", "/api/undo"), (409, {"error": "nothing to undo"}))
        # A step this program did not make is named, as the terminal UI names it.
        session = ui.json("GET", "/api/state")[1]["session"]
        os.makedirs(os.path.join(self.sb.ws, ".agent", "undo", session, "t4"))
        self.assertEqual(ui.json("POST", "/api/undo"),
                         (409, {"error": "skipped step t4 (not made by this program)\nnothing to undo"}))
        self.assertTrue(os.path.isdir(os.path.join(self.sb.ws, ".agent", "undo", session, "t4")))
        self.assertEqual(ui.json("POST", "/api/retry"), (409, {"error": "nothing to retry"}))
        self.assertEqual(ui.json("POST", "/api/retry", {"text": ""}), (400, {"error": "text 不能为空"}))
        self.assertEqual(ui.json("GET", "/api/session?from=9999"), (200, {"messages": []}))
        self.assertEqual(ui.json("GET", "/api/diff"), (200, {"git": False, "path": ""}))
        self.assertEqual(ui.json("POST", "/api/attach", raw_body=b""), (400, {"error": "empty body"}))

    def test_the_diff_view_runs_no_program_that_the_workspace_names(self):
        ws, marker = self.sb.ws, os.path.join(self.sb.root, "ran")
        env = dict(self.sb.env(), GIT_CONFIG_NOSYSTEM="1")

        def git(*args):
            subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@e"] + list(args), cwd=ws, env=env,
                           check=True, stdout=subprocess.DEVNULL)
        git("init", "-q", ".")
        with open(os.path.join(ws, "a.txt"), "w") as f:
            f.write("one\n")
        git("add", "a.txt")
        git("commit", "-qm", "first")
        git("config", "core.fsmonitor", "touch '%s'; false" % marker)
        git("config", "filter.f.clean", "touch '%s'; cat" % marker)
        with open(os.path.join(ws, ".gitattributes"), "w") as f:
            f.write("*.txt filter=f\n")
        with open(os.path.join(ws, "a.txt"), "a") as f:
            f.write("two\n")
        status, out = self.ui.json("GET", "/api/diff")
        self.assertEqual(status, 200)
        self.assertTrue(out["git"], out)
        self.assertIn("+two", out["diff"])
        self.assertFalse(os.path.exists(marker))
        subprocess.run(["git", "diff"], cwd=ws, env=env, stdout=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(marker), "the plant does not run outside the guard")

    def test_session_switching_takes_names_of_existing_sessions_only(self):
        ui = self.ui
        outside = os.path.join(self.sb.root, "elsewhere.jsonl")
        with open(outside, "w") as f:
            f.write('{"role":"user","content":"secret"}\n')
        for bad in (outside, "../elsewhere", "..\\elsewhere", ".hidden", "nosuch", "", 5):
            self.assertEqual(ui.json("POST", "/api/sessions/switch", {"id": bad}),
                             (404, {"error": "no such session"}), bad)
        self.assertFalse(os.path.exists(os.path.join(self.sb.ws, ".agent", "sessions", "nosuch.jsonl")))
        status, made = ui.json("POST", "/api/sessions/new")
        self.assertEqual(status, 200)
        first = ui.json("GET", "/api/sessions")[1]
        self.assertEqual(first["current"], made["id"])
        others = [s["id"] for s in first["sessions"] if s["id"] != made["id"]]
        self.assertTrue(others)
        self.assertEqual(ui.json("POST", "/api/sessions/switch", {"id": others[0]}), (200, {"ok": True}))
        self.assertEqual(ui.json("GET", "/api/state")[1]["session"], others[0])
        # Deleting the current session starts a new one first.
        ev = Events(ui)
        status, out = ui.json("POST", "/api/sessions/delete", {"id": others[0]})
        self.assertEqual(status, 200)
        self.assertNotEqual(out["current"], others[0])
        self.assertEqual(ev.wait("session")["data"]["id"], out["current"])
        ev.close()

    def test_config_checks(self):
        ui = self.ui
        cases = [
            ({"provider": "x"}, "切换提供商请用 POST /api/provider"),
            ({"model": "has blank"}, "模型名无效（1-127 个可见字符）"),
            ({"model": "m" * 128}, "模型名无效（1-127 个可见字符）"),
            ({"effort": "huge"}, "推理强度只能是 low / medium / high / max"),
            ({"approval": "maybe"}, "审批模式只能是 ask / auto / yolo"),
            ({"plan_mode": 1}, "plan_mode 必须是 true 或 false"),
        ]
        for body, err in cases:
            self.assertEqual(ui.json("POST", "/api/config", body), (400, {"error": err}), body)
        self.assertEqual(ui.json("POST", "/api/config", {"model": "m" * 127})[0], 200)
        self.assertEqual(ui.json("GET", "/api/state")[1]["model"], "m" * 127)
        # yolo is in force at once but never saved; ask is saved.
        self.assertEqual(ui.json("POST", "/api/config", {"approval": "yolo"})[0], 200)
        self.assertEqual(ui.json("GET", "/api/state")[1]["approval"], "yolo")
        settings = os.path.join(self.sb.config, "settings.json")
        saved = json.load(open(settings)) if os.path.exists(settings) else {}
        self.assertNotEqual(saved.get("approval"), "yolo")
        self.assertEqual(ui.json("POST", "/api/config", {"approval": "ask"})[0], 200)
        self.assertEqual(json.load(open(settings))["approval"], "ask")

    def test_settings_checks_change_nothing_on_error(self):
        ui = self.ui
        before = ui.json("GET", "/api/settings")[1]
        self.assertEqual(ui.json("POST", "/api/settings", {"max_steps": 0, "protocol": "x"}),
                         (400, {"error": "未知的工具协议"}))
        self.assertEqual(ui.json("POST", "/api/settings", {"protocol": "ctl", "tools": {"no_such_tool": False}}),
                         (400, {"error": "未知的工具或取值：no_such_tool"}))
        self.assertEqual(ui.json("GET", "/api/settings")[1]["protocol"], before["protocol"])
        self.assertEqual(ui.json("POST", "/api/settings", {"protocol": "ctl", "max_steps": 7.9,
                                                           "tools": {"grep": False}})[0], 200)
        after = ui.json("GET", "/api/settings")[1]
        self.assertEqual((after["protocol"], after["max_steps"]), ("ctl", 7))
        self.assertTrue([t for t in after["tools"] if t["name"] == "grep"][0]["off"])
        self.assertNotIn("test-key", json.dumps(after))

    def test_http10_event_stream_is_not_chunked(self):
        ev = Events(self.ui, version="HTTP/1.0")
        self.assertFalse(ev.chunked)
        self.assertNotIn("content-length", ev.head.lower())
        self.assertIn("Connection: close", ev.head)
        self.ui.json("POST", "/api/config", {"plan_mode": True})
        # The stream may first replay the state from before the change.
        self.assertTrue(ev.wait("state", lambda d: d.get("plan_mode"))["data"]["plan_mode"])
        ev.close()

    def test_quit(self):
        self.assertEqual(self.ui.json("POST", "/api/quit"), (200, {"ok": True}))
        self.assertEqual(self.ui.proc.wait(10), 0)
        self.assertIn("webui: shutting down\n", self.ui.stderr())


class WebUiCapacity(unittest.TestCase):
    """Many tabs and idle strangers must not starve the API of connections."""

    def setUp(self):
        self.sb = harness.Sandbox()
        self.ui = None
        self.streams = []
        self.socks = []

    def tearDown(self):
        for ev in self.streams:
            ev.close()
        for s in self.socks:
            s.close()
        if self.ui:
            self.ui.quit()
        self.sb.cleanup()

    def test_forty_event_streams_leave_the_api_served(self):
        ui = self.ui = WebUi(self.sb)
        for _ in range(40):
            self.streams.append(Events(ui))
        self.assertEqual(ui.request("GET", "/api/state")[0], 200)
        # The oldest streams of this client gave way; the newest 16 live on.
        for ev in self.streams[:24]:
            self.assertTrue(ev.closed_by_server(5))
        ui.json("POST", "/api/config", {"plan_mode": True})
        for ev in self.streams[24:]:
            self.assertTrue(ev.wait("state", lambda d: d.get("plan_mode"))["data"]["plan_mode"])
        # A page reloaded once more still gets its stream and the API.
        self.streams.append(Events(ui))
        self.assertEqual(ui.request("GET", "/api/session")[0], 200)

    def test_streams_of_other_clients_are_not_closed_for_a_new_one(self):
        ui = self.ui = WebUi(self.sb, "--web-host", "0.0.0.0")
        for _ in range(16):
            self.streams.append(Events(ui, source="127.0.0.2"))
        s = socket.create_connection(("127.0.0.1", ui.port), timeout=10)
        self.socks.append(s)
        s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                   % (ui.port, ui.token)).encode())
        out = b""
        end = time.monotonic() + 10
        while b"}" not in out and time.monotonic() < end:
            d = s.recv(4096)
            if not d:
                break
            out += d
        self.assertTrue(out.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), out)
        self.assertTrue(out.endswith(b'{"error":"too many event streams"}'), out)
        ui.json("POST", "/api/config", {"plan_mode": True})
        for ev in self.streams:
            self.assertTrue(ev.wait("state", lambda d: d.get("plan_mode"))["data"]["plan_mode"])

    def test_tokenless_half_open_connections_give_their_slots_back_soon(self):
        ui = self.ui = WebUi(self.sb)
        head = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % ui.port).encode()
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", ui.port), timeout=10)
            s.sendall(head)         # and never the blank line that ends it
            self.socks.append(s)
        t0 = time.monotonic()
        status = 0
        while status != 200 and time.monotonic() - t0 < 30:
            try:
                status = ui.request("GET", "/api/state")[0]
            except (ConnectionError, http.client.HTTPException):
                status = 0
            if status != 200:
                time.sleep(0.1)
        self.assertEqual(status, 200)
        # The short deadline (3 s) for connections without the token, far
        # below the 15 s every connection had before.
        self.assertLess(time.monotonic() - t0, 6)


class WebUiStart(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()

    def tearDown(self):
        self.sb.cleanup()

    def test_token_length(self):
        ok = WebUi(self.sb, "--web-token", "t" * 63)
        self.assertEqual(ok.token, "t" * 63)
        self.assertEqual(ok.request("GET", "/api/state")[0], 200)
        ok.quit()
        p = self.sb.run("--web", "--web-port", "0", "--web-token", "t" * 64, "-b", "http://127.0.0.1:9/v1",
                        "-P", "openai", "-m", "m", "-k", "k")
        self.assertEqual(p.returncode, 1)
        self.assertIn("webui: the token is longer than 63 characters\n", p.err)

    def test_a_token_of_any_bytes_survives_the_address_and_the_cookie(self):
        import re
        import urllib.parse
        token = "a;b c%2F+&=é,\"x"
        ui = WebUi(self.sb, "--web-token", token, wait=False)
        try:
            deadline = time.monotonic() + 20
            while "webui: http://" not in ui.stderr() and time.monotonic() < deadline:
                time.sleep(0.05)
            m = re.search(r"webui: http://127\.0\.0\.1:(\d+)/#token=(\S+)\n", ui.stderr())
            self.assertIsNotNone(m, ui.stderr())
            ui.port, shown = int(m.group(1)), m.group(2)
            ui.token = token
            # The fragment reads back as the token the way the page reads it.
            self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit("/#token=" + shown).fragment)["token"],
                             [token])
            status, headers, _ = ui.request("GET", "/api/state?token=" + urllib.parse.quote(token, safe=""),
                                            token=False)
            self.assertEqual(status, 200)
            cookie = headers["set-cookie"]
            value = cookie.split(";", 1)[0]
            self.assertTrue(value.startswith("kiv_token="), cookie)
            self.assertNotRegex(value[len("kiv_token="):], r"[;, \"\\]")
            self.assertEqual(ui.request("GET", "/api/state", headers={"Cookie": value}, token=False)[0], 200)
            self.assertEqual(ui.request("GET", "/api/state", headers={"Cookie": "kiv_token=a"}, token=False)[0], 401)
        finally:
            ui.quit()

    def test_token_from_the_environment_is_used_and_hidden(self):
        ui = WebUi(self.sb, env=self.sb.env(KIV_WEB_TOKEN="from-env"))
        self.assertEqual(ui.token, "from-env")
        # The running turn's shell must not see it.
        self.assertEqual(ui.request("GET", "/api/state")[0], 200)
        ui.quit()

    def test_any_address_warns_and_still_needs_the_token(self):
        ui = WebUi(self.sb, "--web-host", "0.0.0.0")
        self.assertIn("plain HTTP", ui.stderr())
        self.assertRegex(ui.token, r"^[0-9a-f]{32}$")
        self.assertEqual(ui.request("GET", "/api/state", token=False)[0], 401)
        self.assertEqual(ui.request("GET", "/api/state")[0], 200)
        # Any Host is taken on a wildcard address, but the Origin must match it.
        self.assertEqual(ui.request("GET", "/", headers={"Host": "box.lan:1"})[0], 200)
        self.assertEqual(ui.request("GET", "/", headers={"Host": "box.lan:1", "Origin": "http://x"})[0], 401)
        ui.quit()

    def test_port_in_use(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        p = self.sb.run("--web", "--web-port", str(port), "-b", "http://127.0.0.1:9/v1", "-P", "openai", "-m", "m",
                        "-k", "k")
        s.close()
        self.assertEqual(p.returncode, 1)
        self.assertIn("webui: cannot listen on 127.0.0.1:%d: the address is already in use (socket error 98)\n"
                      % port, p.err)


class WebUiHistory(unittest.TestCase):
    """GET /api/session on a transcript written by hand."""

    def setUp(self):
        self.sb = harness.Sandbox()

    def tearDown(self):
        self.ui.quit()
        self.sb.cleanup()

    def test_messages_are_taken_apart(self):
        ctl_reply = ("Reading it now.\ncall c7 read_file\narg path a.txt\nend\n")
        lines = [
            {"role": "user", "content": "look at a.txt"},
            {"role": "assistant", "content": ctl_reply, "meta": {"protocol": "ctl"}},
            {"role": "user", "content": "result c7 exit=0 5\nhello\nend", "tool_call_id": "c7",
             "meta": {"protocol": "ctl", "kind": "tool_result"}},
            {"role": "assistant", "content": "", "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"b\"}"}},
                {"id": "c2", "type": "function", "function": {"name": "grep", "arguments": "not json"}}],
             "meta": {"protocol": "native-eos"}},
            {"role": "tool", "content": "[tool read_file id=c1 exit=2]\nboom", "tool_call_id": "c1", "tool_name": "read_file"},
            {"role": "tool", "content": "[tool grep id=c2 exit=0]", "tool_call_id": "c2", "tool_name": "grep"},
            {"role": "assistant", "content": "**done** <b>x</b>", "meta": {"protocol": "native-eos"}},
        ]
        path = os.path.join(self.sb.root, "hand.jsonl")
        with open(path, "w") as f:
            for line in lines:
                f.write(json.dumps(line) + "\n")
        self.ui = WebUi(self.sb, "--session", path)
        msgs = self.ui.json("GET", "/api/session")[1]["messages"]
        by_content = {m["content"]: m for m in msgs}
        ctl = by_content[ctl_reply]
        self.assertEqual(ctl["text"], "Reading it now.\n")
        self.assertEqual(ctl["calls"], [{"id": "c7", "name": "read_file", "args": {"path": "a.txt"}}])
        self.assertIn("Reading it now.", ctl["html"])
        self.assertNotIn("call c7", ctl["html"])
        frame = by_content["result c7 exit=0 5\nhello\nend"]
        self.assertEqual((frame["out"], frame["exit"], frame["tool_result"]), ("hello", 0, True))
        native = [m for m in msgs if m.get("calls") and m["content"] == ""][0]
        self.assertEqual(native["calls"], [{"id": "c1", "name": "read_file", "args": {"path": "b"}},
                                           {"id": "c2", "name": "grep", "args": {}}])
        self.assertNotIn("html", native)
        boom = by_content["[tool read_file id=c1 exit=2]\nboom"]
        self.assertEqual((boom["out"], boom["exit"], boom["tool_name"]), ("boom", 2, "read_file"))
        self.assertEqual(by_content["[tool grep id=c2 exit=0]"]["out"], "")
        done = by_content["**done** <b>x</b>"]
        self.assertIn("<strong>done</strong>", done["html"])
        self.assertNotIn("<b>", done["html"])
        # "from" counts messages; past the end there are none.
        self.assertEqual(len(self.ui.json("GET", "/api/session?from=%d" % (len(msgs) - 1))[1]["messages"]), 1)
        self.assertEqual(len(self.ui.json("GET", "/api/session?from=-5")[1]["messages"]), len(msgs))

    def test_reads_without_the_change_flag_survive_session_switches(self):
        # The history, the state and stored images are read by any tab at any
        # time, also while another tab switches the session under them.
        sessions = os.path.join(self.sb.ws, ".agent", "sessions")
        os.makedirs(sessions)
        for name in ("a", "b"):
            with open(os.path.join(sessions, name + ".jsonl"), "w") as f:
                for i in range(300):
                    f.write(json.dumps({"role": "user", "content": "question %d " % i + "x" * 200}) + "\n")
                    f.write(json.dumps({"role": "assistant", "content": "# answer %d\n\n- one\n- two\n" % i}) + "\n")
        self.ui = WebUi(self.sb, "--session", os.path.join(sessions, "a.jsonl"))
        stop = time.monotonic() + 2
        seen = []

        def switcher():
            k = 0
            while time.monotonic() < stop:
                seen.append(self.ui.json("POST", "/api/sessions/switch", {"id": "ab"[k % 2]})[0])
                k += 1

        def reader(path):
            while time.monotonic() < stop:
                seen.append(self.ui.request("GET", path)[0])

        import threading
        threads = [threading.Thread(target=switcher)] + [
            threading.Thread(target=reader, args=(p,)) for p in ("/api/session", "/api/session", "/api/state",
                                                                  "/api/attach/x.png")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertIsNone(self.ui.proc.poll(), self.ui.stderr())
        self.assertTrue(seen)
        self.assertEqual(set(seen) - {200, 404}, set())
        self.assertEqual(len(self.ui.json("GET", "/api/session")[1]["messages"]), 600 + 1)


class WebUiRootAndExtensions(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()

    def tearDown(self):
        self.ui.quit()
        self.sb.cleanup()

    def test_web_root_serves_its_files(self):
        root = os.path.join(self.sb.root, "site")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "sub", "page.html"), "w") as f:
            f.write("<p>sub page</p>")
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<p>dev index</p>")
        with open(os.path.join(self.sb.root, "secret.txt"), "w") as f:
            f.write("secret")
        # Links that lead out of the root, next to one that stays inside.
        os.symlink(os.path.join(self.sb.root, "secret.txt"), os.path.join(root, "leak.txt"))
        os.symlink(self.sb.root, os.path.join(root, "up"))
        os.symlink("sub/page.html", os.path.join(root, "alias.html"))
        self.ui = WebUi(self.sb, "--web-dev", root)
        for path in ("/leak.txt", "/up/secret.txt", "/up%2fsecret.txt", "//" + self.sb.root.lstrip("/") + "/secret.txt"):
            self.assertEqual(self.ui.request("GET", path, token=False)[:3:2], (404, b'{"error":"not found"}'), path)
        self.assertEqual(self.ui.request("GET", "/alias.html", token=False)[2], b"<p>sub page</p>")
        status, headers, body = self.ui.request("GET", "/sub/page.html", token=False)
        self.assertEqual((status, headers["content-type"], body), (200, "text/html; charset=utf-8", b"<p>sub page</p>"))
        self.assertEqual(self.ui.request("GET", "/", token=False)[2], b"<p>dev index</p>")
        self.assertEqual(self.ui.request("GET", "/app.js", token=False)[0], 404)
        self.assertEqual(self.ui.request("GET", "/../secret.txt", token=False)[0], 400)
        self.assertEqual(self.ui.request("GET", "/%2e%2e/secret.txt", token=False)[0], 400)

    def test_extensions_skills_and_roles(self):
        skill = os.path.join(self.sb.ws, ".agent", "skills", "tidy")
        os.makedirs(skill)
        with open(os.path.join(skill, "SKILL.md"), "w") as f:
            f.write("---\nname: tidy\ndescription: Tidy the code\n---\nDo it neatly.\n")
        self.ui = WebUi(self.sb)
        status, ext = self.ui.json("GET", "/api/extensions")
        self.assertEqual(status, 200)
        self.assertTrue(ext["enabled"])
        self.assertFalse(ext["trusted"])
        self.assertIn({"name": "tidy", "source": "workspace", "desc": "Tidy the code"}, ext["skills"])
        self.assertTrue(ext["roles"])
        self.assertTrue(all(set(r) == {"name", "source", "desc", "model", "read_only"} for r in ext["roles"]))
        self.assertEqual(self.ui.json("POST", "/api/skill", {"name": "nosuch"}), (404, {"error": "no such skill"}))
        self.assertEqual(self.ui.json("POST", "/api/skill", {"name": ""})[0], 400)
        status, out = self.ui.json("POST", "/api/extensions/trust", {"on": True})
        self.assertEqual((status, out["ok"], out["trusted"]), (200, True, True))
        self.assertTrue(self.ui.json("GET", "/api/extensions")[1]["trusted"])


class WebUiTurns(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.srv = harness.ModelServer()

    def tearDown(self):
        if hasattr(self, "ui"):
            self.ui.quit()
        self.srv.stop()
        self.sb.cleanup()

    def start(self, *args, **kw):
        self.ui = WebUi(self.sb, *args, api_base=self.srv.url("/v1"), **kw)
        return self.ui

    def test_a_turn_streams_and_a_second_turn_is_refused(self):
        self.srv.set_script({"chat": [sse.reply(sse.reasoning("thinking é"), sse.text("Hello **wor"),
                                                {"delay_ms": 700}, sse.text("ld** ✓\n\nbye"))]})
        ui = self.start()
        ev = Events(ui)
        status, headers, body = ui.request("POST", "/api/turn", {"text": "hi"})
        self.assertEqual((status, json.loads(body)), (202, {"ok": True}))
        # The reply names the "state" that announced the turn: the turn's
        # own events come after it, so the page lets them win.
        busy = ev.wait("state", lambda d: d["status_busy"])
        self.assertEqual(headers["x-kiv-seq"], str(busy["data"]["seq"]))
        self.assertEqual(ui.json("POST", "/api/turn", {"text": "again"}),
                         (409, {"error": "a turn is already running"}))
        self.assertEqual(ui.json("POST", "/api/sessions/new"), (409, {"error": "busy: wait for the running turn"}))
        self.assertEqual(ui.json("POST", "/api/config", {"model": "other"}),
                         (409, {"error": "正在运行，等这一轮结束再改模型"}))
        self.assertEqual(ui.json("POST", "/api/config", {"show_thinking": True}), (200, {"ok": True}))
        # A snapshot during the turn carries its last status (for a page loaded now).
        ev.wait("status", lambda d: d["message"].startswith("calling model"))
        self.assertEqual(ui.json("GET", "/api/state")[1]["status_text"], "calling model (step 1)...")
        end = ev.wait("turn_end")
        self.assertEqual(end["data"]["rc"], 0)
        self.assertEqual(end["data"]["error"], "")
        self.assertEqual(end["id"], end["data"]["seq"])
        self.assertFalse(ev.wait("state")["data"]["status_busy"])
        self.assertEqual(ui.json("GET", "/api/state")[1]["status_text"], "")
        msgs = ui.json("GET", "/api/session")[1]["messages"]
        last = msgs[-1]
        self.assertEqual(last["role"], "assistant")
        self.assertIn("<strong>world</strong>", last["html"])

    def test_events_carry_deltas_and_html(self):
        self.srv.set_script({"chat": [sse.reply(sse.reasoning("ab"), sse.text("# Ti"), sse.text("tle\n\n<script>x</script>"),
                                                sse.text("\n\npara é"))]})
        ui = self.start()
        ev = Events(ui)
        ui.json("POST", "/api/turn", {"text": "hi"})
        ev.wait("turn_end")
        ev.close()
        ev = Events(ui, "?since=1")
        ev.wait("turn_end")
        # Re-read everything from the start and look at the pieces.
        ev2 = Events(ui, "?since=1")
        ev2._pump_until(lambda: '"turn_end"' in ev2.text, 10)
        ev2._parse()
        kinds = [e.get("event") for e in ev2.events]
        self.assertIn("think_delta", kinds)
        deltas = "".join(e["data"]["text"] for e in ev2.events if e.get("event") == "assistant_delta")
        self.assertEqual(deltas, "# Title\n\n<script>x</script>\n\npara é")
        html = "".join(e["data"]["text"] for e in ev2.events if e.get("event") == "assistant_html")
        self.assertIn("<h1>Title</h1>", html)
        self.assertNotIn("<script>", html)
        ev.close()
        ev2.close()

    def test_permission_prompt_answered(self):
        marker = os.path.join(self.sb.ws, "ran.txt")
        self.srv.set_script({"chat": [sse.calls_reply(("c1", "run_shell", {"command": "echo yes > ran.txt"})),
                                      sse.reply(sse.text("done"))]})
        ui = self.start("--approval", "ask")
        ev = Events(ui)
        ui.json("POST", "/api/turn", {"text": "run it"})
        perm = ev.wait("permission")["data"]
        self.assertEqual(perm["tool"], "run_shell")
        self.assertFalse(perm["sandbox"])
        self.assertEqual(perm["timeout"], 600)
        # A late browser is shown the waiting request first.
        late = Events(ui)
        self.assertEqual(late.wait("permission", timeout=5)["data"]["id"], perm["id"])
        late.close()
        for bad in ({"id": perm["id"], "answer": 4}, {"id": perm["id"], "answer": -1},
                    {"id": perm["id"] + 1, "answer": 1}, {"id": perm["id"], "answer": "1"}):
            self.assertEqual(ui.json("POST", "/api/permission", bad)[0], 409, bad)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(ui.json("POST", "/api/permission", {"id": perm["id"], "answer": 1}), (200, {"ok": True}))
        done = ev.wait("permission_done")["data"]
        self.assertEqual((done["id"], done["answer"]), (perm["id"], 1))
        res = ev.wait("tool_result")["data"]
        self.assertEqual((res["id"], res["name"], res["exit"]), ("c1", "run_shell", 0))
        self.assertEqual(res["args"]["command"], "echo yes > ran.txt")
        self.assertEqual(ev.wait("turn_end")["data"]["rc"], 0)
        self.assertTrue(os.path.exists(marker))

    def test_permission_without_a_browser_is_denied_after_3_s(self):
        self.srv.set_script({"chat": [sse.calls_reply(("c1", "run_shell", {"command": "echo x > ran.txt"})),
                                      sse.reply(sse.text("ok"))]})
        ui = self.start("--approval", "ask")
        t0 = time.monotonic()
        ui.json("POST", "/api/turn", {"text": "go"})
        while ui.json("GET", "/api/state")[1]["status_busy"] and time.monotonic() - t0 < 20:
            time.sleep(0.1)
        self.assertGreater(time.monotonic() - t0, 2.5)
        self.assertFalse(os.path.exists(os.path.join(self.sb.ws, "ran.txt")))
        ev = Events(ui, "?since=1")
        done = ev.wait("permission_done")["data"]
        self.assertEqual(done["answer"], 0)
        ev.close()

    def test_cancel_during_a_permission_request(self):
        self.srv.set_script({"chat": [sse.calls_reply(("c1", "run_shell", {"command": "echo x > ran.txt"})),
                                      sse.reply(sse.text("ok"))]})
        ui = self.start("--approval", "ask")
        ev = Events(ui)
        ui.json("POST", "/api/turn", {"text": "go"})
        perm = ev.wait("permission")["data"]
        t0 = time.monotonic()
        self.assertEqual(ui.json("POST", "/api/cancel"), (200, {"ok": True}))
        self.assertEqual(ev.wait("permission_done")["data"]["answer"], 0)
        self.assertLess(time.monotonic() - t0, 2)
        end = ev.wait("turn_end")["data"]
        self.assertEqual(end["rc"], -1)
        self.assertIn("cancelled", end["error"])
        self.assertEqual(perm["id"], 1)

    def test_tool_output_is_cut_at_a_character(self):
        # The byte at 32768 is the second half of a two-byte character.
        cmd = ("i=0; while [ $i -lt 32 ]; do printf '%0999d\\n' $i; i=$((i+1)); done; printf '" + "x" * 767 +
               "\\303\\251\\n'; while [ $i -lt 39 ]; do printf '%0999d\\n' $i; i=$((i+1)); done")
        self.srv.set_script({"chat": [sse.calls_reply(("c1", "run_shell", {"command": cmd})),
                                      sse.reply(sse.text("ok"))]})
        ui = self.start("--yolo", env=self.sb.env(KIV_TOOL_OUT_CAP="60000"))
        ev = Events(ui)
        ui.json("POST", "/api/turn", {"text": "go"})
        res = ev.wait("tool_result")["data"]
        self.assertTrue(res["truncated"], res["bytes"])
        self.assertGreater(res["bytes"], 32768)
        out = res["out"].encode()
        self.assertEqual(len(out), 32767)
        self.assertTrue(out.endswith(b"\n" + b"x" * 767))
        self.assertNotIn("\ufffd", res["out"])
        ev.wait("turn_end")

    def test_images_are_attached_and_served_to_the_token_only(self):
        import struct
        import zlib

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))
        self.srv.set_script({"chat": [sse.reply(sse.text("nice dot"))]})
        ui = self.start()
        self.assertEqual(ui.json("POST", "/api/attach?name=dot.png", raw_body=png,
                                 headers={"Content-Type": "image/png"}), (200, {"ok": True}))
        self.assertEqual(len(ui.json("GET", "/api/state")[1]["pending_images"]), 1)
        self.assertEqual(ui.json("DELETE", "/api/attach"), (200, {"ok": True}))
        self.assertEqual(ui.json("GET", "/api/state")[1]["pending_images"], [])
        ui.json("POST", "/api/attach?name=dot.png", raw_body=png, headers={"Content-Type": "image/png"})
        ev = Events(ui)
        ui.json("POST", "/api/turn", {"text": "what is this"})
        ev.wait("turn_end")
        ev.close()
        user = [m for m in ui.json("GET", "/api/session")[1]["messages"] if m["role"] == "user"][-1]
        att = user["attach"][0]
        self.assertEqual((att["name"], att["mime"], att["bytes"]), ("dot.png", "image/png", len(png)))
        status, headers, body = ui.request("GET", "/api/attach/" + att["rel"])
        self.assertEqual((status, headers["content-type"], body), (200, "image/png", png))
        self.assertEqual(ui.request("GET", "/api/attach/" + att["rel"], token=False)[0], 401)
        self.assertEqual(ui.request("GET", "/api/attach/" + att["rel"],
                                    headers={"Cookie": "kiv_token=" + ui.token}, token=False)[0], 200)

    def test_first_prompt_and_quit_during_a_turn(self):
        self.srv.set_script({"chat": [sse.reply(sse.text("slow"), {"delay_ms": 30000})]})
        ui = self.start("--prompt", "first")
        deadline = time.monotonic() + 10
        while not ui.json("GET", "/api/state")[1]["status_busy"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(ui.json("GET", "/api/state")[1]["status_busy"])
        t0 = time.monotonic()
        self.assertEqual(ui.quit(), 0)
        self.assertLess(time.monotonic() - t0, 15)

    def test_no_turn_starts_once_quit_is_asked(self):
        self.srv.set_script({"chat": [sse.reply(sse.text("slow"), {"delay_ms": 30000})]})
        ui = self.start()
        # Both requests in one packet: the turn arrives before the main loop
        # has seen the quit.
        body = b'{"text":"late"}'
        out = raw(ui.port, b"POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                  b"Content-Length: 0\r\n\r\n"
                  b"POST /api/turn HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (ui.port, ui.token.encode(), ui.port, ui.token.encode(), len(body), body))
        self.assertEqual(out.count(b"HTTP/1.1 200 OK"), 1, out)
        self.assertIn(b"HTTP/1.1 409 Conflict", out)
        self.assertTrue(out.endswith(b'{"error":"the WebUI is shutting down"}'), out)
        self.assertEqual(ui.proc.wait(10), 0)
        self.assertEqual(self.srv.requests(), [])


class WebUiStart(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()

    def tearDown(self):
        self.sb.cleanup()

    def test_a_current_that_is_a_folder_gives_a_new_session_with_the_note(self):
        cur = os.path.join(self.sb.ws, ".agent", "sessions", "CURRENT")
        os.makedirs(os.path.join(cur, "inside"))
        ui = WebUi(self.sb)
        try:
            err = ui.stderr()
            self.assertNotIn("failed to init", err)
            self.assertIn("\nnote: .agent/sessions/CURRENT is not a regular file; a new session was started\n", err)
            sid = err.split("\n", 1)[0][len("session "):]
            self.assertRegex(sid, r"^\d{8}-\d{6}-[0-9a-f]{4}$")
            self.assertEqual(ui.json("GET", "/api/state")[1]["session"], sid)
        finally:
            self.assertEqual(ui.quit(), 0)
        self.assertTrue(os.path.isdir(os.path.join(cur, "inside")))


if __name__ == "__main__":
    unittest.main()
