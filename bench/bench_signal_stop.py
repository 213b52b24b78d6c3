"""Time from a signal to the emergency stop's motor command.

Each round starts a robot program that drives a motor with logging on,
sends it SIGINT or SIGTERM once it is ready, and reads when the line
"Mock Motor disableAll executed" was logged. Two programs: one idle in
time.sleep, one inside a long advance() of a robot in a 1,000-segment maze
(the stop must not wait for the simulation). The log's timestamps have
millisecond resolution, so each figure is good to about 1 ms; the watcher
polls every 5 ms, so the median should lie near 2.5 ms plus scheduling.

Then the latch: trials in which threads keep commanding all four motors
(and, through the runner, an ordinary loop program) while the signal comes;
the motor registers are read at the moment the process ends by the signal,
and a trial counts when any port is still commanded on then.

    .venv/bin/python bench/bench_signal_stop.py [--signals N] [--latch-trials N]
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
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

# Threads that keep commanding every motor; the registers are written to
# standard output as the process ends by the signal. Each latch program
# says it is ready in one write: print would write the line's end on its own
# when output is unbuffered (PYTHONUNBUFFERED=1), and a signal between the
# two writes would put the registers' first line on the marker's.
WRITERS = """\
import os
import threading
from tarvik import _sim, hal
_sim.report_registers_at_signal_exit(1)
motors = [hal.Motor(port) for port in range(4)]
def drive(motor):
    while True:
        motor.set_speed(50)
        motor.set_velocity(800)
for motor in motors[1:]:
    threading.Thread(target=drive, args=(motor,), daemon=True).start()
os.write(1, b"ready\\n")
drive(motors[0])
"""

# An ordinary single-threaded loop program, run by python -m tarvik.sim.
LOOP = """\
import os
import time
from tarvik import _sim, hal
_sim.report_registers_at_signal_exit(1)
left, right = hal.Motor(0), hal.Motor(1)
os.write(1, b"ready\\n")
while True:
    left.set_speed(50)
    right.set_speed(50)
    time.sleep(0.001)
"""

REGISTER = re.compile(rb"^(\d) (\d+) (\d+)$", re.M)

STOP = re.compile(r"\[(?P<stamp>[^\]\n]+)\] \[info\] Mock Motor disableAll executed")


def start_until_ready(command: list[str]) -> tuple[subprocess.Popen, bytes]:
    """Starts `command` and reads its output until it prints "ready"."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    while b"ready" not in out:
        chunk = os.read(child.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError("the program ended before it was ready")
        out += chunk
    return child, out


def one_latency(program: str, sig: int) -> float:
    """Seconds from sending `sig` to the logged motor stop."""
    child, out = start_until_ready([sys.executable, "-c", program])
    time.sleep(0.1)  # let the watcher settle into its polling, and the maze into its advance
    sent = time.time()
    child.send_signal(sig)
    rest, _ = child.communicate(timeout=30)
    match = STOP.search((out + rest).decode(errors="replace"))
    if match is None:
        raise RuntimeError("no motor stop logged")
    return datetime.strptime(match["stamp"], "%Y-%m-%d %H:%M:%S.%f").timestamp() - sent


def motor_on_at_death(command: list[str], sig: int) -> bool:
    """Runs `command` until it is ready, sends `sig`; whether a motor port
    was still commanded on when the process ended by it."""
    child, out = start_until_ready(command)
    time.sleep(0.05)
    child.send_signal(sig)
    rest, _ = child.communicate(timeout=30)
    if child.returncode != -sig:
        raise RuntimeError(f"the process ended with status {child.returncode}, not by the signal")
    registers = REGISTER.findall(out + rest)
    if len(registers) != 4:
        raise RuntimeError(f"the registers at the end were not reported: {(out + rest)[-300:]!r}")
    return any(mode != b"0" for _port, mode, _duty in registers)


def latch_trials(trials: int, folder: Path) -> None:
    world = folder / "open.toml"
    world.write_text("table = [300.0, 300.0]\nstart = [150.0, 150.0, 0.0]\n")
    program = folder / "loop.py"
    program.write_text(LOOP)
    for name, command in (
        ("threads writing all four motors", [sys.executable, "-c", WRITERS]),
        (
            "runner, single-threaded loop program",
            [sys.executable, "-m", "tarvik.sim", str(program), "--world", str(world)],
        ),
    ):
        on = sum(motor_on_at_death(command, signal.SIGINT if i % 2 == 0 else signal.SIGTERM) for i in range(trials))
        print(f"latch, {name}: {on} of {trials} trials ended with a motor commanded on")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--signals", type=int, default=40, help="signals to send, alternating SIGINT and SIGTERM")
    parser.add_argument("--latch-trials", type=int, default=100, help="trials of each latch program")
    args = parser.parse_args()
    for name, program in (("idle in sleep", PROGRAM), ("inside advance on a 1,000-segment maze", MAZE_ADVANCE)):
        latencies = sorted(
            one_latency(program, signal.SIGINT if i % 2 == 0 else signal.SIGTERM) * 1e3 for i in range(args.signals)
        )
        p99 = latencies[min(len(latencies) - 1, round(0.99 * (len(latencies) - 1)))]
        print(
            f"signal to motor stop, {name}, over {len(latencies)} signals (ms, +-1 ms log resolution): "
            f"median {statistics.median(latencies):.1f}, p99 {p99:.1f}, max {latencies[-1]:.1f}"
        )
    with tempfile.TemporaryDirectory() as folder:
        latch_trials(args.latch_trials, Path(folder))


if __name__ == "__main__":
    main()
