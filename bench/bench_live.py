"""Benchmark of the live view with no browser watching (make bench).

The runner benchmark's robot program (every 10 ms of simulated time it reads
three sensors and sets two motors) runs through ``python -m tarvik.sim
--fast --duration D`` with ``--live`` and no tab open, and without it, in
alternated rounds. Reported, as medians:

- the run itself (the summary's real seconds, from attach to the end): with
  ``--live`` against without, target ratio <= 1.05 (median; the best of the
  rounds too): with no tab the live view looks at the record four times a
  real second whatever the run's speed, so a fast run is not slowed down;
- end to end (process start to end): the same, start-up included (the live
  view's web server adds its imports and a listening socket once);
- the processor time the process took (user and system), end to end: less
  swayed than real time by what else the machine is doing.

Run: .venv/bin/python bench/bench_live.py [--duration D] [--rounds N]
"""

from __future__ import annotations

import argparse
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_runner import PROGRAM, WORLD

_REAL = re.compile(r"^time: +\S+ s simulated in (?P<real>\S+) s real", re.M)


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(folder: Path, duration: float, live: bool) -> tuple[float, float, float]:
    """(the run's real s from its summary, the process's real s, its processor s) of one runner process."""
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
    if live:
        command.append("--live")
    cpu = _children_cpu()
    spawned = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    ended = time.perf_counter()
    cpu = _children_cpu() - cpu
    if done.returncode != 0:
        raise SystemExit(f"runner failed ({done.returncode}):\n{done.stderr}")
    if live and "live view at http://127.0.0.1:" not in done.stderr:
        raise SystemExit(f"the live view did not start:\n{done.stderr}")
    return float(_REAL.search(done.stderr)["real"]), ended - spawned, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=1200.0, help="simulated seconds per run (default 1200)")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of one run each way (default 21)")
    args = parser.parse_args()
    runs: dict[bool, list[tuple[float, float, float]]] = {False: [], True: []}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "bench_robot.py").write_text(PROGRAM)
        (folder / "bench.toml").write_text(WORLD)
        run_once(folder, 1.0, True)  # warm the file caches
        for round_ in range(args.rounds):
            # Alternated, the order flipped every round, so drifts in the
            # machine's load fall on both sides alike.
            for live in (False, True) if round_ % 2 == 0 else (True, False):
                runs[live].append(run_once(folder, args.duration, live))
    run = {live: statistics.median(r[0] for r in runs[live]) for live in runs}
    best = {live: min(r[0] for r in runs[live]) for live in runs}
    total = {live: statistics.median(r[1] for r in runs[live]) for live in runs}
    cpu = {live: statistics.median(r[2] for r in runs[live]) for live in runs}
    print(
        f"live view with no tab, fast time, {args.duration:g} s simulated, a 10 ms loop reading 3 sensors and "
        f"setting 2 motors (median of {args.rounds} alternated rounds):"
    )
    print(
        f"  the run:    {run[False]:.3f} s without --live, {run[True]:.3f} s with: "
        f"ratio {run[True] / run[False]:.3f} (target <= 1.05)"
    )
    print(
        f"  the run, best of the rounds (least swayed by other load): {best[False]:.3f} s without, "
        f"{best[True]:.3f} s with: ratio {best[True] / best[False]:.3f}"
    )
    print(
        f"  end to end: {total[False]:.3f} s without --live, {total[True]:.3f} s with: "
        f"ratio {total[True] / total[False]:.3f}"
    )
    print(
        f"  processor:  {cpu[False]:.3f} s without --live, {cpu[True]:.3f} s with: ratio {cpu[True] / cpu[False]:.3f}"
    )


if __name__ == "__main__":
    main()
