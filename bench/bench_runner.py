"""Benchmark of the runner in fast time (make bench).

A robot program that every 10 ms of simulated time reads three sensors (two
line sensors and a range sensor) and sets two motors runs through
``python -m tarvik.sim --fast --duration D``, as a user would start it.
Reported, as the median of several runs:

- start-up: from starting the runner's process to the program's first line;
- speed-up end to end: simulated seconds / real seconds from starting the
  process to its end, start-up included;
- speed-up of the run alone: simulated seconds / real seconds from the
  program's first line to the end.

Targets: start-up under 0.3 s, end-to-end speed-up of 1000x or more.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from box_world import BOX_WORLD

# The first line reports the moment the program starts (CLOCK_MONOTONIC is
# not one of the clocks fast time replaces).
PROGRAM = """\
import time; print(time.clock_gettime(time.CLOCK_MONOTONIC), flush=True)
from tarvik import hal

left, right = hal.Motor(0), hal.Motor(1)
left_eye, right_eye, front = hal.AnalogSensor(0), hal.AnalogSensor(1), hal.AnalogSensor(2)
while True:
    near = front.read() > 450
    left_on, right_on = left_eye.read() < 512, right_eye.read() < 512
    left.set_speed(-30 if near else 40 + 10 * right_on)
    right.set_speed(30 if near else 40 + 10 * left_on)
    time.sleep(0.01)
"""

WORLD = BOX_WORLD.format(name="benchmark box", x=60.0, heading=0.3)


def run_once(folder: Path, duration: float) -> tuple[float, float, float]:
    """(start-up s, total s, run s) of one runner process."""
    command = [
        sys.executable,
        "-m",
        "tarvik.sim",
        str(folder / "bench_robot.py"),
        "--world",
        str(folder / "bench.toml"),
        "--fast",
        "--duration",
        str(duration),
    ]
    spawned = time.clock_gettime(time.CLOCK_MONOTONIC)
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    ended = time.clock_gettime(time.CLOCK_MONOTONIC)
    if done.returncode != 0:
        raise SystemExit(f"runner failed ({done.returncode}):\n{done.stderr}")
    first_line = float(done.stdout.split()[0])
    return first_line - spawned, ended - spawned, ended - first_line


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=600.0, help="simulated seconds per run (default 600)")
    parser.add_argument("--repeat", type=int, default=5, help="runs to take the median of (default 5)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "bench_robot.py").write_text(PROGRAM)
        (folder / "bench.toml").write_text(WORLD)
        run_once(folder, 1.0)  # warm the file caches
        runs = [run_once(folder, args.duration) for _ in range(args.repeat)]
    startup = statistics.median(r[0] for r in runs)
    total = statistics.median(r[1] for r in runs)
    alone = statistics.median(r[2] for r in runs)
    print(
        f"runner, fast time, {args.duration:g} s simulated, a 10 ms loop reading 3 sensors and setting 2 motors "
        f"(median of {args.repeat}):"
    )
    print(f"  start-up to the program's first line: {startup:.3f} s (target < 0.3 s)")
    print(
        f"  end to end, start-up included:        {total:.3f} s = {args.duration / total:.0f}x real time "
        f"(target >= 1000x)"
    )
    print(f"  the run alone:                        {alone:.3f} s = {args.duration / alone:.0f}x real time")


if __name__ == "__main__":
    main()
