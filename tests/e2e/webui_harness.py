"""The WebUI under test: kiv-agent --web on a free port in a sandbox, with
helpers for JSON requests, raw HTTP and the event stream (standard library only)."""

import http.client
import json
import re
import socket
import subprocess
import threading
import time

import harness


class WebUi:
    def __init__(self, sb, *args, api_base="http://127.0.0.1:9/v1", env=None, wait=True):
        self.sb = sb
        argv = [harness.BIN, "--web", "--web-port", "0", "-b", api_base, "-P", "openai", "-m", "zz-test-model",
                "-k", "test-key"] + list(args)
        self.proc = subprocess.Popen(argv, cwd=sb.ws, env=env or sb.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err_lines = []
        self._lock = threading.Lock()
        self._addr = threading.Event()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.port = 0
        self.token = ""
        if wait:
            if not self._addr.wait(20):
                raise RuntimeError("no address line: " + self.stderr())
            m = re.search(r"webui: http://127\.0\.0\.1:(\d+)/#token=([0-9A-Za-z_-]+)", self.stderr())
            self.port = int(m.group(1))
            self.token = m.group(2)

    def _read_err(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            with self._lock:
                self.err_lines.append(line)
            if line.startswith("webui: http://"):
                self._addr.set()

    def stderr(self):
        with self._lock:
            return "".join(self.err_lines)

    def request(self, method, path, body=None, headers=None, token=True, raw_body=None):
        """(status, headers dict with lower-case names, body bytes)."""
        h = {"Host": "127.0.0.1:%d" % self.port}
        if token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        data = raw_body
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        c.close()
        return out

    def json(self, method, path, body=None, **kw):
        status, _, data = self.request(method, path, body, **kw)
        return status, (json.loads(data) if data else None)

    def quit(self, timeout=30):
        if self.proc.poll() is None:
            try:
                self.request("POST", "/api/quit")
            except OSError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


class Events:
    """GET /api/events on a raw socket; events parsed as they arrive."""

    def __init__(self, ui, query="", version="HTTP/1.1", extra="", source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", ui.port), timeout=30, source_address=(source, 0))
        self.sock.sendall(("GET /api/events%s %s\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n%s\r\n"
                           % (query, version, ui.port, ui.token, extra)).encode())
        self.buf = b""
        self.head = self._until(b"\r\n\r\n", 10).decode()
        self.chunked = "transfer-encoding: chunked" in self.head.lower()
        self.text = ""
        self.events = []
        # The greeting arrives at once.
        self._pump_until(lambda: ": kiv-agent webui" in self.text, 10)

    def _until(self, needle, timeout):
        end = time.monotonic() + timeout
        while needle not in self.buf:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            d = self.sock.recv(65536)
            if not d:
                raise EOFError("stream closed")
            self.buf += d
        at = self.buf.index(needle) + len(needle)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def _read_body(self, timeout):
        """Moves body bytes (unchunked) from the socket into self.text."""
        self.sock.settimeout(timeout)
        d = self.sock.recv(65536)
        if not d:
            raise EOFError("stream closed")
        self.buf += d
        self._decode()

    def _decode(self):
        """Moves the whole chunks (or any bytes, unchunked) in the buffer into self.text."""
        if self.chunked:
            while True:
                nl = self.buf.find(b"\r\n")
                if nl < 0:
                    return
                size = int(self.buf[:nl], 16)
                if len(self.buf) < nl + 2 + size + 2:
                    return
                self.text += self.buf[nl + 2:nl + 2 + size].decode("utf-8", "replace")
                self.buf = self.buf[nl + 2 + size + 2:]
        else:
            self.text += self.buf.decode("utf-8", "replace")
            self.buf = b""

    def _parse(self):
        while "\n\n" in self.text:
            block, self.text = self.text.split("\n\n", 1)
            ev = {}
            for line in block.split("\n"):
                if line.startswith("id: "):
                    ev["id"] = int(line[4:])
                elif line.startswith("event: "):
                    ev["event"] = line[7:]
                elif line.startswith("data: "):
                    ev["data"] = json.loads(line[6:])
                elif line.startswith(":"):
                    ev.setdefault("comment", line)
            self.events.append(ev)

    def _pump_until(self, cond, timeout):
        end = time.monotonic() + timeout
        self._decode()      # what came with the head
        while not cond():
            left = end - time.monotonic()
            if left <= 0:
                return False
            try:
                self._read_body(min(left, 1.0))
            except socket.timeout:
                pass
        return True

    def wait(self, name, pred=lambda d: True, timeout=20):
        """The first event of that name (after those already taken) whose data passes pred."""
        end = time.monotonic() + timeout
        while True:
            self._parse()
            for i, ev in enumerate(self.events):
                if ev.get("event") == name and pred(ev.get("data", {})):
                    del self.events[:i + 1]
                    return ev
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s event; left: %r" % (name, self.events[-5:]))
            try:
                self._read_body(min(left, 1.0))
            except socket.timeout:
                pass

    def closed_by_server(self, timeout):
        """True when the server ends the stream within timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                self._read_body(min(max(end - time.monotonic(), 0.05), 1.0))
            except socket.timeout:
                pass
            except (EOFError, ConnectionError):
                return True
        return False

    def close(self):
        self.sock.close()
