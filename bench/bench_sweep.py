"""Benchmark of python -m tarvik.sim.sweep (make bench).

100 runs (4 worlds x 25 seeds, 30 simulated seconds each) of a robot
program that every 10 ms reads three sensors and sets two motors, timed end
to end, in one benchmark run:

- the sweep with --jobs 2, against the same 100 runner invocations
  (``python -m tarvik.sim ... --fast --seed S --duration 30 --summary F``)
  started by ``xargs -P 2``: the sweep's cost over the plainest way to run
  them two at a time (target: at most 1.1 times the xargs time);
- the sweep with --jobs 2 against --jobs 1 (target: 1.7 times faster or
  more, on two cores), beside xargs -P 2 against -P 1, which shows what the
  machine allows at the time (two cores that other work shares give less);
- the sweep with --jobs 2 and --pictures against the same sweep without
  it: the CPU time of the whole sweep, its runs included (target: at most
  1.1 times);
- the sweep on a local Dask cluster (a scheduler and two worker processes of
  one thread, over TCP, started before the timing as a real cluster would
  be) against the local executor with two jobs: the extra real time per run.

Each is the median of --repeat rounds; the rounds take turns, so a slower
moment of the machine falls on every kind alike.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from box_world import BOX_WORLD

PROGRAM = """\
import time
from tarvik import hal

left, right = hal.Motor(0), hal.Motor(1)
left_eye, right_eye, front = hal.AnalogSensor(0), hal.AnalogSensor(1), hal.AnalogSensor(2)
try:
    while True:
        near = front.read() > 450
        left_on, right_on = left_eye.read() < 512, right_eye.read() < 512
        left.set_speed(-30 if near else 40 + 10 * right_on)
        right.set_speed(30 if near else 40 + 10 * left_on)
        time.sleep(0.01)
finally:
    left.off()
    right.off()
"""

WORLDS = 4
SEEDS = 25
DURATION = 30.0


def write_files(folder: Path) -> tuple[Path, list[Path]]:
    program = folder / "bench_robot.py"
    program.write_text(PROGRAM)
    worlds = []
    for n in range(WORLDS):
        world = folder / f"box{n}.toml"
        world.write_text(BOX_WORLD.format(name=f"benchmark box {n}", x=40.0 + 15 * n, heading=0.1 * n))
        worlds.append(world)
    return program, worlds


_CPU: dict[str, list[float]] = {}  # CPU seconds of each timed command, by its kind


def timed(command: list[str], kind: str = "", **kwargs) -> float:
    """The real time of ``command``; its CPU time, the processes it started
    included (each waited for by its parent), goes to ``_CPU[kind]``."""
    before = os.times()
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    elapsed = time.perf_counter() - started
    after = os.times()
    if done.returncode != 0:
        raise SystemExit(f"{command[:4]} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    _CPU.setdefault(kind, []).append(cpu)
    return elapsed


def sweep(program: Path, worlds: list[Path], out: Path, *options: str, kind: str = "") -> float:
    command = [sys.executable, "-m", "tarvik.sim.sweep", str(program)]
    for world in worlds:
        command += ["--world", str(world)]
    command += ["--seeds", str(SEEDS), "--duration", f"{DURATION:g}", "--out", str(out), *options]
    return timed(command, kind)


def by_xargs(program: Path, worlds: list[Path], folder: Path, jobs: int) -> float:
    """The sweep's 100 runner invocations, ``jobs`` at a time by xargs."""
    lines = []
    for w, world in enumerate(worlds):
        for seed in range(SEEDS):
            summary = folder / f"xargs-{w}-{seed}.json"
            lines.append(
                f"{program} --world {world} --fast --seed {seed} --summary {summary} --duration {DURATION!r} --"
            )
    (folder / "runs.txt").write_text("\n".join(lines) + "\n")
    with open(folder / "runs.txt") as runs:
        return timed(["xargs", "-P", str(jobs), "-L", "1", sys.executable, "-m", "tarvik.sim"], stdin=runs)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3, help="rounds to take the median of (default 3)")
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask cluster")
    parser.add_argument(
        "--pictures-only", action="store_true", help="only the sweep with --pictures against the sweep without"
    )
    args = parser.parse_args()
    runs = WORLDS * SEEDS
    times: dict[str, list[float]] = {"xargs": [], "xargs1": [], "jobs2": [], "jobs1": [], "dask": []}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        program, worlds = write_files(folder)
        cluster = None
        if not args.no_dask and not args.pictures_only:
            from dask.distributed import LocalCluster

            cluster = LocalCluster(
                n_workers=2,
                threads_per_worker=1,
                processes=True,
                protocol="tcp",
                dashboard_address=None,
                silence_logs=40,
            )
        try:
            sweep(program, worlds[:1], folder / "warm.csv", "--jobs", "2")  # warm the file caches
            for round_ in range(args.repeat):
                # Which of the two goes first alternates, so a drift of the machine falls on both alike.
                kinds = [("plain", ()), ("drawn", ("--pictures", str(folder / "pictures")))]
                for kind, extra in kinds[:: 1 if round_ % 2 == 0 else -1]:
                    sweep(program, worlds, folder / f"{kind}.csv", "--jobs", "2", *extra, kind=kind)
                if args.pictures_only:
                    continue
                times["xargs"].append(by_xargs(program, worlds, folder, 2))
                times["xargs1"].append(by_xargs(program, worlds, folder, 1))
                times["jobs2"].append(sweep(program, worlds, folder / "jobs2.csv", "--jobs", "2"))
                times["jobs1"].append(sweep(program, worlds, folder / "jobs1.csv", "--jobs", "1"))
                if cluster is not None:
                    times["dask"].append(
                        sweep(program, worlds, folder / "dask.csv", "--executor", f"dask:{cluster.scheduler_address}")
                    )
        finally:
            if cluster is not None:
                cluster.close()
    median = {kind: statistics.median(values) for kind, values in times.items() if values}
    print(
        f"sweep, {runs} runs ({WORLDS} worlds x {SEEDS} seeds, {DURATION:g} s simulated each, a 10 ms loop "
        f"reading 3 sensors and setting 2 motors; median of {args.repeat}):"
    )
    cpu = {kind: statistics.median(values) for kind, values in _CPU.items() if values}
    print(
        f"  CPU of the whole sweep --jobs 2, runs included: {cpu['plain']:.2f} s; with --pictures "
        f"{cpu['drawn']:.2f} s = {cpu['drawn'] / cpu['plain']:.3f} x (target <= 1.1)"
    )
    if args.pictures_only:
        return
    print(f"  xargs -P 2, the same runner invocations: {median['xargs']:.2f} s")
    print(
        f"  sweep --jobs 2:                          {median['jobs2']:.2f} s = "
        f"{median['jobs2'] / median['xargs']:.3f} x xargs (target <= 1.1)"
    )
    print(
        f"  sweep --jobs 1:                          {median['jobs1']:.2f} s; --jobs 2 is "
        f"{median['jobs1'] / median['jobs2']:.2f} x faster (target >= 1.7)"
    )
    print(
        f"  xargs -P 1:                              {median['xargs1']:.2f} s; -P 2 is "
        f"{median['xargs1'] / median['xargs']:.2f} x faster (what the machine gives two runs at once now)"
    )
    if "dask" in median:
        extra = (median["dask"] - median["jobs2"]) / runs
        print(
            f"  sweep on a local Dask cluster (2 workers): {median['dask']:.2f} s = "
            f"{median['dask'] / median['jobs2']:.3f} x --jobs 2, {extra * 1000:+.1f} ms real time per run"
        )


if __name__ == "__main__":
    main()
