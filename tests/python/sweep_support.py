"""A small sweep for the tests: a program whose runs differ by seed, two
worlds with zones, running python -m tarvik.sim.sweep, a Dask cluster a
test can kill, and looking at the processes runs leave."""

from __future__ import annotations

import csv
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

# Drives ahead at --speed, the right wheel a few percent slower by the
# seed's noise (the floating analog port 5), for 4 simulated seconds. It
# finds its own seed and world on the runner's command line, to log them
# (--log), to note when it starts and ends (--spans), to leave a child
# process going (--child-file), or to abort, exit with a long standard
# error, raise or hang for some seeds.
PROGRAM = """\
import argparse, os, subprocess, sys, threading, time
from tarvik import hal

cmdline = open("/proc/self/cmdline", "rb").read().decode().split("\\0")
seed = int(cmdline[cmdline.index("--seed") + 1])
world = os.path.basename(cmdline[cmdline.index("--world") + 1])
parser = argparse.ArgumentParser()
parser.add_argument("--speed", type=int, default=40)
parser.add_argument("--log")
parser.add_argument("--abort-seed", type=int)
parser.add_argument("--hang-seed", type=int, action="append", default=[])
parser.add_argument("--pid-file")
parser.add_argument("--child-file")
parser.add_argument("--spans")
parser.add_argument("--noisy-exit-seed", type=int)
parser.add_argument("--raise-object-seed", type=int)
options = parser.parse_args()
if options.spans:
    with open(options.spans, "a") as out:
        out.write(f"+ {seed}\\n")
if seed == options.noisy_exit_seed:
    for line in range(500):
        print(f"noise {line}", file=sys.stderr)
    print("the last word", file=sys.stderr, flush=True)
    os._exit(3)
if seed == options.raise_object_seed:
    raise RuntimeError(f"the program gave up on {object()!r}")
if options.child_file:
    child = subprocess.Popen(["sleep", "600"])
    with open(options.child_file, "a") as out:
        out.write(f"{child.pid}\\n")
if options.log:
    with open(options.log, "a") as log:
        log.write(f"{world} {options.speed} {seed}\\n")
if seed == options.abort_seed:
    os.abort()
if seed in options.hang_seed:
    with open(options.pid_file, "a") as out:
        out.write(f"{os.getpid()}\\n")
    threading.Event().wait()
noise = sum((hal.AnalogSensor(5).read() & 1) << i for i in range(6))
left, right = hal.Motor(0), hal.Motor(1)
try:
    left.set_speed(options.speed)
    right.set_speed(options.speed - noise % 16)
    time.sleep(4)
finally:
    left.off()
    right.off()
    if options.spans:
        with open(options.spans, "a") as out:
            out.write(f"- {seed}\\n")
"""

# The goal lies 70 cm ahead: at 70 % the robot reaches it in about 2.5 s,
# at 30 % not within the program's 4 s.
WORLD_A = """\
name = "a"
table = [300.0, 200.0]
start = [40.0, 100.0, 0.0]
[[zones]]
name = "goal"
x1 = 110.0
y1 = 60.0
x2 = 160.0
y2 = 140.0
"""

WORLD_B = """\
name = "b"
table = [300.0, 200.0]
start = [40.0, 60.0, 0.2]
[[walls]]
x1 = 150.0
y1 = 150.0
x2 = 200.0
y2 = 150.0
width = 4.0
[[zones]]
name = "mid"
x1 = 60.0
y1 = 40.0
x2 = 90.0
y2 = 110.0
[[zones]]
name = "goal"
x1 = 110.0
y1 = 40.0
x2 = 170.0
y2 = 160.0
"""


def write_files(folder: Path) -> dict[str, Path]:
    folder.mkdir(parents=True, exist_ok=True)
    files = {"program": folder / "robot.py", "a": folder / "a.toml", "b": folder / "b.toml"}
    files["program"].write_text(PROGRAM)
    files["a"].write_text(WORLD_A)
    files["b"].write_text(WORLD_B)
    return files


SPEEDS = ("30", "50", "70")

# The sweep of :func:`compare_sweep`, as the summary shows it: seed 1 raises before it
# drives; at 30 % the goal is out of reach in the program's 4 s.
SUMMARY = """\
a.toml: 9 runs (ended 2, zone 4, raised 3)
  speed  runs  statuses           goal reached  goal median
  30        3  ended 2, raised 1            0%            -
  50        3  zone 2, raised 1            67%       3.28 s
  70        3  zone 2, raised 1            67%       2.35 s
b.toml: 9 runs (ended 2, zone 4, raised 3)
  speed  runs  statuses           mid reached  mid median  goal reached  goal median
  30        3  ended 2, raised 1          67%      1.65 s            0%            -
  50        3  zone 2, raised 1           67%      1.02 s           67%       3.33 s
  70        3  zone 2, raised 1           67%      0.75 s           67%       2.38 s
"""


def compare_sweep(folder: Path) -> dict:
    """2 worlds x 3 speeds x 3 seeds in ``folder``, with pictures and the
    report page; its standard error and its rows."""
    write_files(folder)
    done = run_sweep(
        "robot.py", "--world", "a.toml", "--world", "b.toml", "--seeds", "3",
        "--param", "speed=" + ",".join(SPEEDS), "--duration", "5", "--stop-on-zone", "goal", "--jobs", "2",
        "--out", "out.csv", "--pictures", "pictures", "--report", "report.html",
        "--", "--raise-object-seed", "1",
        cwd=folder,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    with open(folder / "out.csv", newline="") as table:
        rows = list(csv.DictReader(table))
    return {"folder": folder, "stderr": done.stderr, "rows": rows}


def run_sweep(*args, timeout: float = 300.0, cwd=None) -> subprocess.CompletedProcess:
    """python -m tarvik.sim.sweep with ``args``, in this test run's Python."""
    return subprocess.run(
        [sys.executable, "-m", "tarvik.sim.sweep", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


def without_real_s(text: str) -> list[str]:
    """The table's lines without their last cell (real_s, the only one that
    may differ between two sweeps of the same runs)."""
    lines = text.splitlines()
    assert lines and lines[0].endswith(",real_s"), lines[:1]
    return [line.rsplit(",", 1)[0] for line in lines]


# A Dask LocalCluster (its scheduler and two worker processes of one thread)
# in a process of its own, so that a test can kill the scheduler.
_CLUSTER = """\
import sys
from distributed import LocalCluster

if __name__ == "__main__":
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, protocol="tcp", dashboard_address=None
    ) as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()
"""


@contextmanager
def dask_cluster_process() -> Iterator[tuple[str, subprocess.Popen]]:
    """Yields the scheduler's address and the process that holds it."""
    process = subprocess.Popen(
        [sys.executable, "-c", _CLUSTER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        address = process.stdout.readline().strip()
        assert address.startswith("tcp://"), "the cluster did not start"
        yield address, process
    finally:
        process.kill()
        process.wait()


def pids_in(path: Path) -> list[int]:
    """The pids a program noted in ``path``, a line each."""
    return [int(line) for line in path.read_text().split()] if path.exists() else []


def gone(pid: int) -> bool:
    """The process has ended (a zombie waiting for its parent counts)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or between it and the read
        return True


def wait_until(done, what: str, limit: float = 120.0) -> None:
    """Waits for ``done()``; fails after ``limit`` real seconds (a hang)."""
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.1)
