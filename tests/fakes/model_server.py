#!/usr/bin/env python3
"""A scripted OpenAI-compatible model server for tests (python3 standard library only).

    model_server.py --port-file FILE [--script FILE] [--log FILE] [--host 127.0.0.1]
                    [--tls-cert FILE --tls-key FILE]

Binds HOST port 0, writes the port it got to --port-file (atomically, with a
newline) and serves until killed. Every request is appended to --log as one
JSON line: {"n", "method", "path", "query", "headers": {lower-case name: value},
"body"}.

The script (JSON, re-read whenever its file changes; counters restart then):

    {
      "routes": [ROUTE, ...],      # tried in order; the first that matches answers
      "models": [RESPONSE, ...],   # shortcut: GET .../models
      "chat":   [RESPONSE, ...]    # shortcut: POST .../chat/completions (also under /beta)
    }

ROUTE: {"method": "GET", "path": "/v1/models" | "suffix": "/models",
        "auth": "Bearer KEY" (only requests with this Authorization header),
        "responses": [RESPONSE, ...]}
The responses of a route are used one per request, in order; the last repeats.
A request no route matches gets 404 {"error": {"message": "no route"}}.

RESPONSE (every member optional):
    "status": 200          HTTP status
    "headers": {...}       extra response headers
    "json": VALUE          body as JSON (Content-Type: application/json)
    "body": "text"         raw body
    "body_b64": "..."      raw body bytes, base64
    "repeat": N            the body N times over
    "gzip": true           body sent gzip-compressed (Content-Encoding: gzip)
    "redirect": "URL"      Location header; status 302 unless given ("{port}" is replaced)
    "delay_ms": N          wait before answering
    "wait_for_file": PATH  wait (at most 30 s) until PATH exists before answering
    "drop": true           close the connection without answering
    "events": [EVENT, ...] answer as a server-sent event stream (text/event-stream)
    "chunked": true        send the stream with chunked transfer encoding, so that a
                           "drop" is a transfer cut short (not a clean end)

EVENT: {"data": VALUE}  -> "data: <VALUE as JSON, or the string as is>\n\n"
       {"raw": "text"}  -> the text as is
                        ("repeat": N on either: sent N times over)
       {"delay_ms": N}, {"wait_for_file": PATH}
       {"wait_for_file": PATH, "timeout_ms": N, "missing": "drop"}
                        -> wait at most N ms; when PATH is still missing, close
                           the connection here (a transfer cut short)
       {"drop": true}   -> close the connection here
"""

import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Script:
    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.routes = []
        self.counters = {}
        self.lock = threading.Lock()
        self.reload()

    def reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
            mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            return
        if mtime == self.mtime:
            return
        with open(self.path, encoding="utf-8") as f:
            data = json.load(f)
        routes = list(data.get("routes", []))
        if "models" in data:
            routes.append({"method": "GET", "suffix": "/models", "responses": data["models"]})
        if "chat" in data:
            routes.append({"method": "POST", "suffix": "/chat/completions", "responses": data["chat"]})
        self.routes = routes
        self.counters = {}
        self.mtime = mtime

    def pick(self, method, path, headers):
        with self.lock:
            self.reload()
            for i, route in enumerate(self.routes):
                if route.get("method", method).upper() != method:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "suffix" in route and not path.endswith(route["suffix"]):
                    continue
                if "auth" in route and headers.get("authorization") != route["auth"]:
                    continue
                responses = route.get("responses") or [{}]
                n = self.counters.get(i, 0)
                self.counters[i] = n + 1
                return responses[min(n, len(responses) - 1)]
        return None


def wait_for_file(path, limit=30.0):
    end = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.02)
    return os.path.exists(path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-model-server/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        headers = {k.lower(): v for k, v in self.headers.items()}
        srv = self.server
        with srv.log_lock:
            srv.count += 1
            n = srv.count
            if srv.log_path:
                entry = {"n": n, "method": self.command, "path": parts.path, "query": parts.query,
                         "headers": headers, "body": body.decode("utf-8", "replace")}
                with open(srv.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
                    f.flush()
        resp = srv.script.pick(self.command, parts.path, headers)
        if resp is None:
            resp = {"status": 404, "json": {"error": {"message": "no route"}}}
        self._answer(resp)

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _answer(self, resp):
        if resp.get("wait_for_file"):
            wait_for_file(resp["wait_for_file"])
        if resp.get("delay_ms"):
            time.sleep(resp["delay_ms"] / 1000.0)
        if resp.get("drop"):
            self._drop()
            return
        status = int(resp.get("status", 200))
        extra = dict(resp.get("headers", {}))
        if "redirect" in resp:
            extra["Location"] = resp["redirect"].replace("{port}", str(self.server.server_address[1]))
            if "status" not in resp:
                status = 302
        if "events" in resp:
            self._stream(status, extra, resp["events"], bool(resp.get("chunked")))
            return
        ctype = "text/plain; charset=utf-8"
        if "json" in resp:
            payload = json.dumps(resp["json"]).encode("utf-8")
            ctype = "application/json"
        elif "body_b64" in resp:
            payload = base64.b64decode(resp["body_b64"])
        else:
            payload = resp.get("body", "").encode("utf-8")
        payload = payload * int(resp.get("repeat", 1))
        if resp.get("gzip"):
            payload = gzip.compress(payload)
            extra["Content-Encoding"] = "gzip"
        self.send_response(status)
        self.send_header("Content-Type", extra.pop("Content-Type", ctype))
        self.send_header("Content-Length", str(len(payload)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(payload)

    def _stream(self, status, extra, events, chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", extra.pop("Content-Type", "text/event-stream"))
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True

        def send(data):
            if not data:
                return
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)
            self.wfile.flush()

        try:
            for ev in events:
                if ev.get("wait_for_file"):
                    limit = ev["timeout_ms"] / 1000.0 if "timeout_ms" in ev else 30.0
                    if not wait_for_file(ev["wait_for_file"], limit) and ev.get("missing") == "drop":
                        self.wfile.flush()
                        self._drop()
                        return
                if ev.get("delay_ms"):
                    time.sleep(ev["delay_ms"] / 1000.0)
                if ev.get("drop"):
                    self.wfile.flush()
                    self._drop()
                    return
                data = b""
                if "data" in ev:
                    d = ev["data"]
                    text = d if isinstance(d, str) else json.dumps(d)
                    data = ("data: " + text + "\n\n").encode("utf-8")
                elif "raw" in ev:
                    data = ev["raw"].encode("utf-8")
                # A flood: the bytes N times over, sent in pieces of about 1 MiB.
                left = int(ev.get("repeat", 1))
                per = max(1, (1 << 20) // max(1, len(data)))
                while left > 0 and data:
                    k = min(left, per)
                    send(data * k)
                    left -= k
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that hangs up early (a capped download) is no error here.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script")
    ap.add_argument("--log")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()

    srv = Server((args.host, 0), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.script = Script(args.script)
    srv.log_path = args.log
    srv.log_lock = threading.Lock()
    srv.count = 0
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        srv.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
