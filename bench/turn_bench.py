#!/usr/bin/env python3
"""Whole-process figures of the agent itself, with the model replayed from
files (KIV_REPLAY_SSE, no pacing, so every millisecond measured is the
agent's own work: start-up, transcript, request building, stream decoding,
the tool calls, metrics).

    python3 bench/turn_bench.py [path/to/kiv-agent] [--runs N]

- overhead per step: (wall time of a 50-step turn - wall time of a 1-step
  turn) / 49; each step is one replayed reply with one write_file call.
  Held against one `busybox sh -c true` (what a single run_shell costs).
- peak memory (max RSS) of the 50-step headless turn, held against the
  peak memory of `kiv-agent --version`.
- start-up time of `kiv-agent --version`, held against `/bin/true`.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from sse import as_sse, finish, text, tool_call, DONE  # noqa: E402


def write_replay(folder, steps):
    """steps - 1 replies with one write_file call each, then an answer."""
    os.makedirs(folder, exist_ok=True)
    for i in range(steps - 1):
        evs = [text("Step %d: writing a note." % (i + 1))]
        evs += tool_call(0, "call_%d" % i, "write_file",
                         {"path": "notes/n%02d.txt" % i, "content": "note %d\n" % i}, pieces=3)
        with open(os.path.join(folder, "%04d.sse" % i), "w") as f:
            f.write(as_sse({"events": evs + [finish("tool_calls", 3000 + 50 * i, 40), DONE]}))
    with open(os.path.join(folder, "%04d.sse" % (steps - 1)), "w") as f:
        f.write(as_sse({"events": [text("All notes are written."), finish("stop", 6000, 10), DONE]}))


GNU_TIME = "/usr/bin/time"


def run(argv, env=None, cwd=None):
    """Wall time (s) of one child, and its peak memory (KiB). The peak comes
    from a second run under GNU time: a child started from this (large)
    Python process would inherit its high-water mark across exec."""
    t0 = time.perf_counter()
    p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], p.returncode, p.stderr.decode("utf-8", "replace")))
    return wall, peak_kib(argv, env, cwd)


def peak_kib(argv, env, cwd):
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name] + argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def turn(binary, root, steps):
    replay = os.path.join(root, "replay-%d" % steps)
    if not os.path.isdir(replay):
        write_replay(replay, steps)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
           "XDG_CONFIG_HOME": os.path.join(root, "config"), "LC_ALL": "C.UTF-8", "TZ": "UTC",
           "KIV_REPLAY_SSE": replay, "KIV_REPLAY_CHUNK": "4096"}
    argv = [binary, "-H", "-p", "write the notes", "-b", "replay://bench", "-m", "bench-model", "-k", "none",
            "-n", str(steps + 5)]
    # A fresh workspace for each run (the memory run included).
    t0 = time.perf_counter()
    ws = tempfile.mkdtemp(dir=root)
    try:
        p = subprocess.run(argv, env=env, cwd=ws, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
        if p.returncode != 0:
            raise RuntimeError("turn failed: %s" % p.stderr.decode("utf-8", "replace"))
    finally:
        shutil.rmtree(ws, ignore_errors=True)
    ws = tempfile.mkdtemp(dir=root)
    try:
        return wall, peak_kib(argv, env, ws)
    finally:
        shutil.rmtree(ws, ignore_errors=True)


def main():
    args = sys.argv[1:]
    runs = 10
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    binary = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "build", "kiv-agent"))
    busybox = shutil.which("busybox")
    root = tempfile.mkdtemp(prefix="kiv-bench-")
    os.makedirs(os.path.join(root, "home"))
    os.makedirs(os.path.join(root, "config"))
    try:
        one = [turn(binary, root, 1) for _ in range(runs)]
        fifty = [turn(binary, root, 50) for _ in range(runs)]
        version = [run([binary, "--version"]) for _ in range(runs * 5)]
        true = [run(["/bin/true"]) for _ in range(runs * 5)]
        shell = [run([busybox, "sh", "-c", "true"]) for _ in range(runs * 5)] if busybox else []
    finally:
        shutil.rmtree(root, ignore_errors=True)

    med = lambda xs: statistics.median(x[0] for x in xs) * 1000.0  # noqa: E731
    peak = lambda xs: max(x[1] for x in xs)  # noqa: E731
    per_step = (med(fifty) - med(one)) / 49.0
    print("runs: %d turns of each size, %d start-ups (medians)" % (runs, runs * 5))
    print("%-44s %10s   %-40s %10s" % ("figure", "value", "held against (same run)", "value"))
    print("%-44s %8.2f ms   %-40s %8.2f ms" % ("agent overhead per step (50 vs 1 step)", per_step,
                                                "busybox sh -c true", med(shell) if shell else float("nan")))
    print("%-44s %8.1f ms" % ("headless 1-step turn, wall", med(one)))
    print("%-44s %8.1f ms" % ("headless 50-step turn, wall", med(fifty)))
    print("%-44s %7.1f MiB   %-40s %7.1f MiB" % ("peak memory, 50-step turn", peak(fifty) / 1024.0,
                                                 "kiv-agent --version", peak(version) / 1024.0))
    print("%-44s %8.2f ms   %-40s %8.2f ms" % ("start-up, kiv-agent --version", med(version), "/bin/true",
                                                med(true)))
    print(json.dumps({"per_step_ms": round(per_step, 3), "turn1_ms": round(med(one), 2),
                      "turn50_ms": round(med(fifty), 2), "peak_kib_50": peak(fifty),
                      "peak_kib_version": peak(version), "version_ms": round(med(version), 3),
                      "true_ms": round(med(true), 3), "shell_ms": round(med(shell), 3) if shell else None}))


if __name__ == "__main__":
    main()
