"""Whole-process figures of the hardware layer, run by `make bench`.

- exit: wall time of `python -c "import tarvik.hal"` against the interpreter
  importing only `threading` and `signal`, alternated rounds, medians. The
  layer starts two threads at import; neither may hold up the exit.
- stop: time from SIGINT/SIGTERM to the motor stop's log line while the
  program is inside a long `advance` on a 1,000-segment maze, median and
  worst over the signals sent.

Usage: python bench/bench_process.py [--rounds N] [--signals N]
"""

from __future__ import annotations

import argparse
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time
from datetime import datetime

STOP_LINE = "Mock Motor disableAll executed"
_STAMPED = re.compile(r"^\[(?P<stamp>[^\]]+)\] \[[a-z]+\] (?P<message>.*)$", re.MULTILINE)

MAZE_PROGRAM = """
from tarvik import hal, sim
sim.enable_logging()
state = 12345
def uniform():
    global state
    state = (state * 1664525 + 1013904223) % 2**32
    return (state >> 8) / 16777216.0
world = sim.World(drive="mecanum", table=(400, 400), start=(200, 200, 0.0))
world.add_range_sensor(1, 10.0, 0.0)
while len(world.walls) < 996:
    x, y = 5 + 390 * uniform(), 5 + 390 * uniform()
    if 180 < x < 220 and 180 < y < 220:
        continue
    if uniform() < 0.5:
        world.add_wall(x, y, x + 6, y)
    else:
        world.add_wall(x, y, x, y + 6)
sim.use_manual_clock()
sim.attach(world)
motors = [hal.Motor(port) for port in range(4)]
for m in motors:
    m.set_speed(60)
print("ready", flush=True)
sim.advance(1e7)
"""


def process_time(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def exit_figures(rounds: int) -> None:
    layer, plain = [], []
    for _ in range(rounds):
        layer.append(process_time("import tarvik.hal"))
        plain.append(process_time("import threading, signal"))
    a, b = statistics.median(layer), statistics.median(plain)
    print(f"exit: import tarvik.hal {a * 1e3:.1f} ms, import threading, signal {b * 1e3:.1f} ms, "
          f"ratio {a / b:.2f} (target <= 1.5), median of {rounds} alternated rounds")


def stop_latency(sig: int) -> float:
    proc = subprocess.Popen([sys.executable, "-c", MAZE_PROGRAM], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = b""
    while b"ready" not in out:
        select.select([proc.stdout], [], [], 30)
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("the maze program ended before it was ready")
        out += chunk
    time.sleep(0.2)  # inside the advance
    sent = time.time()
    proc.send_signal(sig)
    rest, _ = proc.communicate(timeout=30)
    text = (out + rest).decode(errors="replace")
    for match in _STAMPED.finditer(text):
        if match["message"].strip() == STOP_LINE:
            return datetime.strptime(match["stamp"], "%Y-%m-%d %H:%M:%S.%f").timestamp() - sent
    raise RuntimeError(f"no stop line after {signal.Signals(sig).name}:\n{text}")


def stop_figures(count: int) -> None:
    latencies = [stop_latency(signal.SIGINT if i % 2 == 0 else signal.SIGTERM) for i in range(count)]
    latencies.sort()
    print(f"stop during advance on a 1,000-segment maze: median {statistics.median(latencies) * 1e3:.1f} ms, "
          f"worst {latencies[-1] * 1e3:.1f} ms over {count} signals (SIGINT and SIGTERM in turn; "
          "log stamps have 1 ms resolution)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=20, help="alternated rounds of the exit figure")
    parser.add_argument("--signals", type=int, default=20, help="signals sent for the stop figure")
    args = parser.parse_args()
    exit_figures(args.rounds)
    stop_figures(args.signals)


if __name__ == "__main__":
    main()
