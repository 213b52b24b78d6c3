"""Benchmark of matches in fast time (make bench).

Two programs that each poll a range sensor and set two motors every 10 ms
of simulated time run as a two-robot match (``--robot red=... --robot
blue=...``) and each alone as a one-robot run on its robot's world, side by
side in one run of this script. Reported, as the median of several rounds:

- CPU time (user + system of every process) of the match against that of
  the two one-robot runs added up (target: at most 2x);
- the CPU cost of one device read in a match against one in a one-robot
  run: a program that reads its sensor READS times between 10 ms sleeps,
  less the same program's cost without the reads (target: at most 2x).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

WORLD = """
name = "bench match"
table = [240.0, 120.0]

[[robots]]
name = "red"
start = [30.0, 40.0, 0.0]
sensors = [ { kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 } ]

[[robots]]
name = "blue"
start = [210.0, 80.0, 3.14159]
sensors = [ { kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 } ]
"""

# Turns away from what its sensor sees, polling every 10 ms; READS extra
# reads of the sensor each time round.
PROGRAM = """\
import sys, time
from tarvik import hal

reads = int(sys.argv[1])
left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(0)
while True:
    near = front.read() > 400
    for _ in range(reads):
        front.read()
    left.set_speed(-40 if near else 60)
    right.set_speed(40 if near else 60)
    time.sleep(0.01)
"""

# A one-robot world of each robot: the robot's fields on the match's table.
ALONE = """
name = "{name}"
table = [240.0, 120.0]
start = {start}
sensors = [ {{ kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 }} ]
"""
STARTS = {"red": "[30.0, 40.0, 0.0]", "blue": "[210.0, 80.0, 3.14159]"}


def _cpu(command: list[str]) -> float:
    """CPU seconds of a command and every process it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def _runner(duration: float, *args: str, program_args: tuple[str, ...] = ()) -> list[str]:
    command = [sys.executable, "-m", "tarvik.sim", *args, "--fast", "--duration", str(duration)]
    return command + (["--", *program_args] if program_args else [])


def _round(folder: Path, duration: float, reads: int) -> tuple[float, float]:
    """(CPU s of the match, CPU s of the two one-robot runs added up)."""
    program = str(folder / "poll.py")
    match = _cpu(
        _runner(duration, "--world", str(folder / "match.toml"))
        + [
            "--robot",
            f"red={program}",
            "--robot",
            f"blue={program}",
            "--args",
            f"red={reads}",
            "--args",
            f"blue={reads}",
        ]
    )
    alone = sum(
        _cpu(_runner(duration, program, "--world", str(folder / f"{name}.toml"), program_args=(str(reads),)))
        for name in STARTS
    )
    return match, alone


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # Long enough that the processes' start (the runner's and two robots'
    # against two) is a small part of the CPU time.
    parser.add_argument("--duration", type=float, default=120.0, help="simulated seconds per run (default 120)")
    parser.add_argument("--reads", type=int, default=200, help="extra device reads every 10 ms (default 200)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds to take the median of (default 3)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "poll.py").write_text(PROGRAM)
        (folder / "match.toml").write_text(WORLD)
        for name, start in STARTS.items():
            (folder / f"{name}.toml").write_text(ALONE.format(name=name, start=start))
        _round(folder, 1.0, 0)  # warm the file caches
        plain = [_round(folder, args.duration, 0) for _ in range(args.repeat)]
        reading = [_round(folder, args.duration, args.reads) for _ in range(args.repeat)]
    match, alone = (statistics.median(r[i] for r in plain) for i in (0, 1))
    print(f"match of two robots polling every 10 ms, {args.duration:g} s simulated (median of {args.repeat}):")
    print(f"  CPU: match {match:.3f} s, the two one-robot runs {alone:.3f} s: {match / alone:.2f}x (target <= 2x)")
    reads = 2 * args.reads * args.duration / 0.01  # both robots' extra reads
    per_match = (statistics.median(r[0] for r in reading) - match) / reads
    per_alone = (statistics.median(r[1] for r in reading) - alone) / reads
    print(
        f"  a device read: {per_match * 1e6:.2f} us in the match, {per_alone * 1e6:.2f} us alone: "
        f"{per_match / per_alone:.2f}x (target <= 2x)"
    )


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    main()
