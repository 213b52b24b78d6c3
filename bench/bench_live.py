"""Benchmark of the live view, with no browser watching and with many tabs (make bench).

The runner benchmark's robot program (every 10 ms of simulated time it reads
three sensors and sets two motors) runs through ``python -m tarvik.sim
--fast --duration D`` with ``--live`` and no tab open, with ``--live`` and
:data:`TABS` tabs following it (opened as soon as the address is printed,
each reading its events to the end, as a browser's page does), and without
``--live``, in alternated rounds. Reported, as medians:

- the run itself (the summary's real seconds, from attach to the end): with
  ``--live`` against without, target ratio <= 1.05 (median; the best of the
  rounds too): with no tab the live view looks at the record four times a
  real second whatever the run's speed, so a fast run is not slowed down;
- the run watched by the tabs against the one with ``--live`` and no tab,
  target ratio <= 1.10: what the tabs are sent is made once for all of
  them and sent to them all by one thread, right after each look, with
  writes that keep the interpreter's lock; the tabs' own threads only wait
  while the run goes on (a fast run computes on the interpreter's lock, and
  each time another thread takes it the run stands still a while, so what
  counts is how often other threads take it, not only for how long);
- end to end (process start to end): the same, start-up included (the live
  view's web server adds its imports and a listening socket once);
- the processor time the process took (user and system), end to end: less
  swayed than real time by what else the machine is doing.

Run: .venv/bin/python bench/bench_live.py [--duration D] [--rounds N]
"""

from __future__ import annotations

import argparse
import http.client
import json
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_runner import PROGRAM, WORLD

_REAL = re.compile(r"^time: +\S+ s simulated in (?P<real>\S+) s real", re.M)
_ADDRESS = re.compile(r"live view at http://127\.0\.0\.1:(?P<port>\d+)/")
_RUN_DATA = re.compile(r'<script id="run-data" type="application/json">(.*?)</script>', re.S)
TABS = 20  # tabs following the watched run


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def _follow(port: int, ended: list[bool]) -> None:
    """A tab: opens the page, then reads the run's events until the finished page comes."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", "/", headers={"Host": f"127.0.0.1:{port}"})
        live = json.loads(_RUN_DATA.search(connection.getresponse().read().decode())[1]).get("live")
        if live is None:  # the run was over
            return
        connection.request(
            "GET", f"/events?run={live['run']}&after={live['after']}", headers={"Host": f"127.0.0.1:{port}"}
        )
        for line in connection.getresponse():
            if line.startswith(b"event: end"):
                ended.append(True)
                return
    finally:
        connection.close()


def run_once(folder: Path, duration: float, live: bool, tabs: int = 0) -> tuple[float, float, float]:
    """(the run's real s from its summary, the process's real s, its processor s) of one runner process,
    watched by ``tabs`` tabs."""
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
    runner = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = runner.stderr.readline() if live else ""
    ended: list[bool] = []
    followers = []
    if tabs:
        port = int(_ADDRESS.search(first)["port"])
        followers = [threading.Thread(target=_follow, args=(port, ended)) for _ in range(tabs)]
        for follower in followers:
            follower.start()
    stderr = first + runner.stderr.read()
    runner.wait()
    ended_at = time.perf_counter()
    for follower in followers:
        follower.join()
    cpu = _children_cpu() - cpu
    if runner.returncode != 0:
        raise SystemExit(f"runner failed ({runner.returncode}):\n{stderr}")
    if live and "live view at http://127.0.0.1:" not in first:
        raise SystemExit(f"the live view did not start:\n{stderr}")
    if len(ended) < tabs:
        raise SystemExit(f"{tabs - len(ended)} of {tabs} tabs did not follow the run to its end")
    return float(_REAL.search(stderr)["real"]), ended_at - spawned, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=1200.0, help="simulated seconds per run (default 1200)")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of one run each way (default 21)")
    args = parser.parse_args()
    ways = {"without": (False, 0), "no tab": (True, 0), "tabs": (True, TABS)}
    runs: dict[str, list[tuple[float, float, float]]] = {way: [] for way in ways}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "bench_robot.py").write_text(PROGRAM)
        (folder / "bench.toml").write_text(WORLD)
        run_once(folder, 1.0, True)  # warm the file caches
        for round_ in range(args.rounds):
            # Alternated, the order turned every round, so drifts in the
            # machine's load fall on every side alike.
            order = list(ways)[round_ % 3 :] + list(ways)[: round_ % 3]
            for way in order:
                runs[way].append(run_once(folder, args.duration, *ways[way]))
    run = {way: statistics.median(r[0] for r in runs[way]) for way in runs}
    best = {way: min(r[0] for r in runs[way]) for way in runs}
    total = {way: statistics.median(r[1] for r in runs[way]) for way in runs}
    cpu = {way: statistics.median(r[2] for r in runs[way]) for way in runs}
    print(
        f"live view, fast time, {args.duration:g} s simulated, a 10 ms loop reading 3 sensors and "
        f"setting 2 motors (median of {args.rounds} alternated rounds):"
    )
    print(
        f"  the run:    {run['without']:.3f} s without --live, {run['no tab']:.3f} s with: "
        f"ratio {run['no tab'] / run['without']:.3f} (target <= 1.05)"
    )
    print(
        f"  the run, best of the rounds (least swayed by other load): {best['without']:.3f} s without, "
        f"{best['no tab']:.3f} s with: ratio {best['no tab'] / best['without']:.3f}"
    )
    print(
        f"  watched by {TABS} tabs: {run['tabs']:.3f} s against {run['no tab']:.3f} s with no tab: "
        f"ratio {run['tabs'] / run['no tab']:.3f} (target <= 1.10); best of the rounds {best['tabs']:.3f} s: "
        f"ratio {best['tabs'] / best['no tab']:.3f}"
    )
    print(
        f"  end to end: {total['without']:.3f} s without --live, {total['no tab']:.3f} s with, "
        f"{total['tabs']:.3f} s with {TABS} tabs: ratios {total['no tab'] / total['without']:.3f}, "
        f"{total['tabs'] / total['no tab']:.3f}"
    )
    print(
        f"  processor:  {cpu['without']:.3f} s without --live, {cpu['no tab']:.3f} s with, "
        f"{cpu['tabs']:.3f} s with {TABS} tabs: ratios {cpu['no tab'] / cpu['without']:.3f}, "
        f"{cpu['tabs'] / cpu['no tab']:.3f}"
    )


if __name__ == "__main__":
    main()
