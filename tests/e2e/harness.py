"""Shared pieces of the end-to-end tests: a clean environment for the binary,
a temporary home, configuration folder and workspace, and the scripted model
server of tests/fakes (python3 standard library only)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("KIV_AGENT_BIN", "")
SRC = os.environ.get("KIV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MODEL_SERVER = os.path.join(SRC, "tests", "fakes", "model_server.py")

_DROP = ("APPDATA", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY")


def clean_env(home, config_home, **extra):
    """The test hygiene: no KIV_*, OPENAI_* or *_API_KEY from outside, a private
    HOME and XDG_CONFIG_HOME, UTC and a UTF-8 locale."""
    env = {}
    for k, v in os.environ.items():
        if k.startswith("KIV_") or k.startswith("OPENAI_") or k.endswith("_API_KEY") or k in _DROP:
            continue
        env[k] = v
    env.update(HOME=home, XDG_CONFIG_HOME=config_home, TZ="UTC", LC_ALL="C.UTF-8")
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def live_with(marker):
    """Pids of live (not zombie) processes whose command line holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        if marker.encode() in cmd and stat[stat.rfind(")") + 2] != "Z":
            found.append(int(name))
    return found


class Sandbox:
    """A temporary HOME, configuration folder (XDG_CONFIG_HOME) and workspace."""

    def __init__(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kiv-e2e-"))
        self.home = os.path.join(self.root, "home")
        self.xdg = os.path.join(self.root, "xdg")
        self.ws = os.path.join(self.root, "ws")
        for d in (self.home, self.xdg, self.ws):
            os.mkdir(d)
        self.config = os.path.join(self.xdg, "kiv-agent")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        return clean_env(self.home, self.xdg, **extra)

    def write_config(self, rel, text):
        path = os.path.join(self.config, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def read_config(self, rel):
        with open(os.path.join(self.config, rel), encoding="utf-8") as f:
            return f.read()

    def run(self, *args, env=None, input=None, timeout=60, cwd=None):
        """Runs the binary; stdin is /dev/null unless input is given."""
        kw = dict(cwd=cwd or self.ws, env=env if env is not None else self.env(),
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if input is None:
            kw["stdin"] = subprocess.DEVNULL
        else:
            kw["input"] = input.encode("utf-8") if isinstance(input, str) else input
        p = subprocess.run([BIN] + list(args), **kw)
        p.out = p.stdout.decode("utf-8", "replace")
        p.err = p.stderr.decode("utf-8", "replace")
        # Start-up names the session it opened first; rest is what follows.
        first, _, after = p.err.partition("\n")
        p.session = first if first.startswith("session ") else None
        p.rest = after if p.session else p.err
        return p


class ModelServer:
    """tests/fakes/model_server.py on 127.0.0.1 port 0 with a script."""

    def __init__(self, script=None):
        self.dir = tempfile.mkdtemp(prefix="kiv-srv-")
        self.script_path = os.path.join(self.dir, "script.json")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        self.set_script(script or {})
        self.proc = subprocess.Popen([sys.executable, MODEL_SERVER, "--port-file", port_file,
                                      "--script", self.script_path, "--log", self.log_path],
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        self.port = 0
        while time.monotonic() < deadline:
            try:
                with open(port_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    break
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        if not self.port:
            self.stop()
            raise RuntimeError("model server did not start")

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def set_script(self, script):
        tmp = self.script_path + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(script, f)
        os.replace(tmp, self.script_path)

    def requests(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
