"""Peak memory and time of whole headless runs under hostile model output and
a hostile session, each against a plain run in the same run, and then the
hostile_bench program (Markdown on a 1 MB "$" line, opening a 3M-line
transcript) with its baselines.

    python3 bench/flood_bench.py [build-bench]

- a headless turn whose reply is 1 GB of content deltas (64 KiB each), and
  one whose reply is one 1 GB event-stream line without an end, both
  replayed from files (KIV_REPLAY_SSE, 4096-byte reads); peak memory is the
  maximum resident set size under GNU time, held against a one-step turn
  with a short answer and against `kiv-agent --version`;
- a headless start over a 3M-line session (CURRENT names it), held against
  the same start over a one-line session.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"
GB = 1 << 30


def sse(obj):
    return "data: " + json.dumps(obj) + "\n\n"


def write_replay(folder, body_writer):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "0000.sse"), "w") as f:
        body_writer(f)
    # Later requests (a retry or a compaction) get a short answer.
    for i in range(1, 8):
        with open(os.path.join(folder, "%04d.sse" % i), "w") as f:
            f.write(sse({"choices": [{"delta": {"content": "ok"}, "finish_reason": "stop"}]}) + "data: [DONE]\n\n")


def short_answer(f):
    f.write(sse({"choices": [{"delta": {"content": "All done."}, "finish_reason": "stop"}]}) + "data: [DONE]\n\n")


def content_flood(f):
    event = sse({"choices": [{"delta": {"content": "x" * 65536}}]})
    block = event * 16
    written = 0
    while written < GB:
        f.write(block)
        written += len(block)


def line_flood(f):
    f.write("data: ")
    block = "y" * (1 << 20)
    for _ in range(GB // len(block)):
        f.write(block)


def run(binary, root, replay, ws, extra=()):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
           "XDG_CONFIG_HOME": os.path.join(root, "config"), "LC_ALL": "C.UTF-8", "TZ": "UTC",
           "KIV_REPLAY_SSE": replay, "KIV_REPLAY_CHUNK": "4096"}
    argv = [binary, "-H", "-p", "go", "-b", "replay://bench", "-m", "bench-model", "-k", "none"] + list(extra)
    with tempfile.NamedTemporaryFile("r") as out:
        t0 = time.perf_counter()
        p = subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name] + argv, env=env, cwd=ws,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
        peak = int(out.read().split()[-1])
    err = p.stderr.decode("utf-8", "replace").strip().splitlines()
    return wall, peak, p.returncode, (err[-1] if err else "")


def session(ws, lines):
    d = os.path.join(ws, ".agent", "sessions")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "20260101-000000-beef.jsonl"), "w") as f:
        for i in range(lines):
            f.write('{"role":"user","content":"prompt number %d"}\n' % i)
    with open(os.path.join(d, "CURRENT"), "w") as f:
        f.write("20260101-000000-beef\n")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench"))
    binary = os.path.join(build, "kiv-agent")
    root = tempfile.mkdtemp(prefix="kiv-flood-")
    os.makedirs(os.path.join(root, "home"))
    os.makedirs(os.path.join(root, "config"))
    rows = []
    try:
        plain = os.path.join(root, "plain")
        write_replay(plain, short_answer)
        ws = tempfile.mkdtemp(dir=root)
        rows.append(("one-step turn, short answer", run(binary, root, plain, ws)))
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name, binary, "--version"], stdout=subprocess.DEVNULL,
                           check=True)
            rows.append(("kiv-agent --version", (0.0, int(out.read().split()[-1]), 0, "")))
        for name, writer in (("1 GB of content deltas", content_flood), ("one 1 GB event-stream line", line_flood)):
            folder = os.path.join(root, "flood")
            write_replay(folder, writer)
            ws = tempfile.mkdtemp(dir=root)
            rows.append((name, run(binary, root, folder, ws)))
            shutil.rmtree(folder)
        for name, lines in (("start over a 3M-line session", 3000000), ("start over a 1-line session", 1)):
            ws = tempfile.mkdtemp(dir=root)
            session(ws, lines)
            rows.append((name, run(binary, root, plain, ws)))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%-34s %10s %12s %5s  %s" % ("run", "wall", "peak RSS", "exit", "last line on stderr"))
    for name, (wall, peak, rc, err) in rows:
        print("%-34s %8.2f s %8.1f MiB %5d  %s" % (name, wall, peak / 1024.0, rc, err))
    sys.stdout.flush()
    subprocess.run([os.path.join(build, "bench", "hostile_bench")], check=True)


if __name__ == "__main__":
    main()
