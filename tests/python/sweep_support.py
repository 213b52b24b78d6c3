"""A small sweep for the tests: a program whose runs differ by seed, two
worlds with zones, and running python -m tarvik.sim.sweep."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

# Drives ahead at --speed, the right wheel a few percent slower by the
# seed's noise (the floating analog port 5), for 4 simulated seconds. It
# finds its own seed and world on the runner's command line, to log them
# (--log), or to abort or hang for one seed.
PROGRAM = """\
import argparse, os, threading, time
from tarvik import hal

cmdline = open("/proc/self/cmdline", "rb").read().decode().split("\\0")
seed = int(cmdline[cmdline.index("--seed") + 1])
world = os.path.basename(cmdline[cmdline.index("--world") + 1])
parser = argparse.ArgumentParser()
parser.add_argument("--speed", type=int, default=40)
parser.add_argument("--log")
parser.add_argument("--abort-seed", type=int)
parser.add_argument("--hang-seed", type=int)
parser.add_argument("--pid-file")
options = parser.parse_args()
if options.log:
    with open(options.log, "a") as log:
        log.write(f"{world} {options.speed} {seed}\\n")
if seed == options.abort_seed:
    os.abort()
if seed == options.hang_seed:
    with open(options.pid_file, "w") as out:
        out.write(str(os.getpid()))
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
