"""Time from a signal to the emergency stop's motor command.

Each round starts a robot program that drives a motor with logging on,
sends it SIGINT or SIGTERM once it is ready, and reads when the line
"Mock Motor disableAll executed" was logged. Two programs: one idle in
time.sleep, one inside a long advance() of a robot in a 1,000-segment maze
(the stop must not wait for the simulation). The log's timestamps have
millisecond resolution, so each figure is good to about 1 ms; the watcher
polls every 5 ms, so the median should lie near 2.5 ms plus scheduling.

    .venv/bin/python bench/bench_signal_stop.py [--signals N]
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from robot_programs import MAZE_ADVANCE  # noqa: E402

PROGRAM = """\
import time
from tarvik import hal, sim
sim.enable_logging()
motor = hal.Motor(0)
motor.set_speed(50)
print("ready", flush=True)
time.sleep(60)
"""

STOP = re.compile(r"\[(?P<stamp>[^\]\n]+)\] \[info\] Mock Motor disableAll executed")


def one_latency(program: str, sig: int) -> float:
    """Seconds from sending `sig` to the logged motor stop."""
    child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    while b"ready" not in out:
        chunk = os.read(child.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError("the program ended before it was ready")
        out += chunk
    time.sleep(0.1)  # let the watcher settle into its polling, and the maze into its advance
    sent = time.time()
    child.send_signal(sig)
    rest, _ = child.communicate(timeout=30)
    match = STOP.search((out + rest).decode(errors="replace"))
    if match is None:
        raise RuntimeError("no motor stop logged")
    return datetime.strptime(match["stamp"], "%Y-%m-%d %H:%M:%S.%f").timestamp() - sent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--signals", type=int, default=40, help="signals to send, alternating SIGINT and SIGTERM")
    args = parser.parse_args()
    for name, program in (("idle in sleep", PROGRAM), ("inside advance on a 1,000-segment maze", MAZE_ADVANCE)):
        latencies = sorted(one_latency(program, signal.SIGINT if i % 2 == 0 else signal.SIGTERM) * 1e3
                           for i in range(args.signals))
        p99 = latencies[min(len(latencies) - 1, round(0.99 * (len(latencies) - 1)))]
        print(f"signal to motor stop, {name}, over {len(latencies)} signals (ms, +-1 ms log resolution): "
              f"median {statistics.median(latencies):.1f}, p99 {p99:.1f}, max {latencies[-1]:.1f}")

if __name__ == "__main__":
    main()
