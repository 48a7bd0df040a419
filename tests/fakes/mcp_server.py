#!/usr/bin/env python3
"""A scripted MCP server for tests: JSON-RPC 2.0, one JSON object per line on
standard input and output (python3 standard library only).

    mcp_server.py [options]

Options (all optional):
    --log FILE          append every line received, as it came, to FILE
    --stderr TEXT       write TEXT and a newline to standard error at start
    --slow-start SEC    sleep SEC seconds before reading anything
    --crash             write "crashing on start" to standard error, exit 3
    --no-init-answer    never answer "initialize" (keep reading)
    --init-error        answer "initialize" with the error {"code":-32000,"message":"bad init"}
    --list-error        answer "tools/list" with an error {"code":-32001,"message":"no list"}
    --many N            the tool list is N generated tools t00, t01, ...
    --page-size K       tools/list pages of K tools with "nextCursor"
    --endless-cursor    every tools/list page names a further cursor
    --noise             before each answer write a notification, a line that is
                        not JSON, a blank line, a CRLF line and a response to
                        an id nobody asked for
    --spam              after initialize, write lines to standard output
                        without pause, forever
    --ignore-eof        keep running after standard input ends, and start a
                        grandchild (a 300 s sleep with the same --marker)
    --marker TEXT       ignored; lets a test find this process by its command line
    --null-error        every answer with a result also carries "error": null
    --latin1            write lines in Latin-1, not UTF-8, and list one more
                        tool "cafe" whose texts are not ASCII
    --surrogates        texts carry lone surrogate escapes, as json.dumps
                        writes a file name with an undecodable byte: a
                        notification and a "ping" request with the id
                        "p\\udce9" before each answer, one more tool
                        "surrogate" (description "caf\\udce9 \\ud83d"),
                        and the echo answer "echo: TEXT \\udce9" with a pair
                        "\\ud83d\\ude00" after it

Tools (by name):
    echo {text}          text "echo: TEXT"
    add {a,b}            text of a+b (integers; strings are refused)
    "dot.name tool"      text "dotted"
    fail                 isError true, text "it failed"
    images {count}       COUNT 1x1 PNG images, then text "done"
    mixed                audio, resource text, resource uri, resource_link,
                         image without data, an unknown entry
    structured           empty content and structuredContent {"a": 1}
    empty                empty content
    big {size}           one text of SIZE bytes ("x")
    slow {secs,exit}     answers after SECS seconds; with exit true it writes
                         "slept and left" to standard error and exits instead
    hang                 never answers; logs a notifications/cancelled for it
    quit                 writes "bye from server" to standard error and exits
    ask_client           asks the client "ping", "roots/list" and "other/thing",
                         and answers with the three responses as JSON text
"""

import argparse
import base64
import json
import os
import struct
import subprocess
import sys
import time
import zlib


def png_1x1():
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"\x00\xff\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PNG_B64 = base64.b64encode(png_1x1()).decode()

DEFAULT_TOOLS = [
    {"name": "echo", "description": "Echo the text.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}},
    {"name": "add", "description": "Add two integers.",
     "inputSchema": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}}},
    {"name": "dot.name tool", "description": "A name with a dot and a space."},
    {"name": "fail", "description": "Always fails."},
    {"name": "images", "description": "Images.",
     "inputSchema": {"type": "object", "properties": {"count": {"type": "integer"}}}},
    {"name": "mixed", "description": "Mixed content."},
    {"name": "structured", "description": "Structured content only."},
    {"name": "empty", "description": "Nothing."},
    {"name": "big", "description": "Big text.",
     "inputSchema": {"type": "object", "properties": {"size": {"type": "integer"}}}},
    {"name": "slow", "description": "Slow.",
     "inputSchema": {"type": "object", "properties": {"secs": {"type": "number"}}}},
    {"name": "hang", "description": "Never answers."},
    {"name": "ask_client", "description": "Asks the client."},
    {"name": "quit", "description": "Exits."},
    {"name": "", "description": "no name: skipped"},
    {"name": "n" * 256, "description": "name too long: skipped"},
    {"description": "no name at all"},
]


class Server:
    def __init__(self, args):
        self.args = args
        self.out = sys.stdout.buffer
        self.log = open(args.log, "ab", buffering=0) if args.log else None
        self.next_id = 1000

    def send(self, obj):
        if self.args.noise:
            self.out.write(b'{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}}\n')
            self.out.write(b"this is not json\n\n")
            self.out.write(b'{"jsonrpc":"2.0","id":999999,"result":{}}\r\n')
        if self.args.surrogates:
            self.out.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                       "params": {"data": "file \udcff"}}).encode() + b"\n")
            self.out.write(json.dumps({"jsonrpc": "2.0", "id": "p\udce9", "method": "ping"}).encode() + b"\n")
        if self.args.null_error and "result" in obj:
            obj = dict(obj, error=None)
        if self.args.latin1:
            self.out.write(json.dumps(obj, ensure_ascii=False).encode("latin-1") + b"\n")
        else:
            self.out.write(json.dumps(obj).encode() + b"\n")
        self.out.flush()

    def read(self):
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        if self.log:
            self.log.write(line if line.endswith(b"\n") else line + b"\n")
        try:
            return json.loads(line)
        except ValueError:
            return {}

    def tools(self):
        if self.args.many:
            return [{"name": "t%02d" % i, "description": "tool %d" % i} for i in range(self.args.many)]
        if self.args.latin1:
            return DEFAULT_TOOLS + [{"name": "cafe", "description": "Caf\u00e9 cr\u00e8me.", "inputSchema": {
                "type": "object", "properties": {"size": {"type": "string", "description": "gro\u00df"}}}}]
        if self.args.surrogates:
            return DEFAULT_TOOLS + [{"name": "surrogate", "description": "caf\udce9 \ud83d"}]
        return DEFAULT_TOOLS

    def tools_list(self, msg):
        if self.args.list_error:
            return {"error": {"code": -32001, "message": "no list"}}
        tools = self.tools()
        cursor = (msg.get("params") or {}).get("cursor")
        start = int(cursor) if cursor else 0
        size = self.args.page_size or len(tools)
        page = tools[start:start + size]
        result = {"tools": page}
        if self.args.endless_cursor:
            result["nextCursor"] = str(start + 1)
            result["tools"] = tools[start:start + 1]
        elif start + size < len(tools):
            result["nextCursor"] = str(start + size)
        return {"result": result}

    def wait_response(self, rid):
        while True:
            msg = self.read()
            if msg is None:
                sys.exit(0)
            if msg.get("id") == rid and "method" not in msg:
                return msg

    def call(self, msg):
        p = msg.get("params") or {}
        name = p.get("name")
        a = p.get("arguments") or {}

        def text(t, err=False):
            r = {"content": [{"type": "text", "text": t}]}
            if err:
                r["isError"] = True
            return {"result": r}

        if name == "echo":
            if self.args.surrogates:
                return text("echo: %s \udce9 \ud83d\ude00" % a.get("text"))
            return text("echo: %s" % a.get("text"))
        if name == "add":
            if not isinstance(a.get("a"), int) or not isinstance(a.get("b"), int):
                return text("add wants integers, got %s" % json.dumps(a), True)
            return text(str(a["a"] + a["b"]))
        if name == "dot.name tool":
            return text("dotted")
        if name == "fail":
            return text("it failed", True)
        if name == "images":
            n = int(a.get("count", 1))
            content = [{"type": "image", "data": PNG_B64, "mimeType": "image/png"} for _ in range(n)]
            content.append({"type": "text", "text": "done"})
            return {"result": {"content": content}}
        if name == "mixed":
            return {"result": {"content": [
                {"type": "audio", "data": "AAAA", "mimeType": "audio/wav"},
                {"type": "resource", "resource": {"uri": "file:///a", "text": "resource text"}},
                {"type": "resource", "resource": {"uri": "file:///b"}},
                {"type": "resource_link", "uri": "file:///c", "name": "cee"},
                {"type": "resource_link", "uri": "file:///d"},
                {"type": "image", "mimeType": "image/png"},
                {"type": "text", "text": "ends with newline\n"},
                {"kind": "odd", "n": 1},
            ]}}
        if name == "structured":
            return {"result": {"content": [], "structuredContent": {"a": 1}}}
        if name == "empty":
            return {"result": {"content": []}}
        if name == "big":
            return text("x" * int(a.get("size", 300000)))
        if name == "slow":
            time.sleep(float(a.get("secs", 1)))
            if a.get("exit"):
                sys.stderr.write("slept and left\n")
                sys.stderr.flush()
                os._exit(0)
            return text("slow done")
        if name == "hang":
            while True:
                m = self.read()
                if m is None:
                    sys.exit(0)
                if m.get("method") == "notifications/cancelled":
                    return None
        if name == "quit":
            sys.stderr.write("bye from server\n")
            sys.stderr.flush()
            os._exit(0)
        if name == "ask_client":
            answers = []
            for method in ("ping", "roots/list", "other/thing"):
                self.next_id += 1
                self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method})
                answers.append(self.wait_response(self.next_id))
            return text(json.dumps(answers))
        return {"error": {"code": -32602, "message": "unknown tool %s" % name}}

    def run(self):
        if self.args.stderr:
            sys.stderr.write(self.args.stderr + "\n")
            sys.stderr.flush()
        if self.args.crash:
            sys.stderr.write("crashing on start\n")
            sys.stderr.flush()
            sys.exit(3)
        if self.args.slow_start:
            time.sleep(self.args.slow_start)
        if self.args.ignore_eof:
            # The grandchild carries the marker too, so a test can see it go.
            subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)", "--marker",
                              self.args.marker or ""])
        while True:
            msg = self.read()
            if msg is None:
                break
            method = msg.get("method")
            if "id" not in msg or method is None:
                continue
            answer = None
            if method == "initialize":
                if self.args.no_init_answer:
                    continue
                if self.args.init_error:
                    answer = {"error": {"code": -32000, "message": "bad init"}}
                else:
                    answer = {"result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                         "serverInfo": {"name": "fake", "version": "1"}}}
            elif method == "tools/list":
                answer = self.tools_list(msg)
            elif method == "tools/call":
                answer = self.call(msg)
                if answer is None:
                    continue
            else:
                answer = {"error": {"code": -32601, "message": "no such method"}}
            reply = {"jsonrpc": "2.0", "id": msg["id"]}
            reply.update(answer)
            self.send(reply)
            if method == "initialize" and self.args.spam:
                while True:
                    self.out.write(b'{"jsonrpc":"2.0","method":"notifications/progress","params":{}}\n')
        if self.args.ignore_eof:
            while True:
                time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--stderr")
    ap.add_argument("--slow-start", type=float, default=0)
    ap.add_argument("--crash", action="store_true")
    ap.add_argument("--no-init-answer", action="store_true")
    ap.add_argument("--init-error", action="store_true")
    ap.add_argument("--list-error", action="store_true")
    ap.add_argument("--many", type=int, default=0)
    ap.add_argument("--page-size", type=int, default=0)
    ap.add_argument("--endless-cursor", action="store_true")
    ap.add_argument("--noise", action="store_true")
    ap.add_argument("--spam", action="store_true")
    ap.add_argument("--ignore-eof", action="store_true")
    ap.add_argument("--marker")
    ap.add_argument("--latin1", action="store_true")
    ap.add_argument("--null-error", action="store_true")
    ap.add_argument("--surrogates", action="store_true")
    args = ap.parse_args()
    try:
        Server(args).run()
    except BrokenPipeError:
        pass


if __name__ == "__main__":
    main()
