"""Measures how the robot's wheels answer their motor commands, for
python -m tarvik.sim.calibrate.

One wheel at a time, it drives duty steps of several sizes, each followed by
a coast to rest, then a slow ramp of the command up, through zero to the
other way and back, and reads the wheel's encoder count every 10 ms. It
writes one CSV row per reading::

    time,port,command,position

``time`` in seconds since the start, ``port`` the motor's port, ``position``
the encoder count read at that time and ``command`` the duty percentage set
right after it, which holds until the next row of that port. The other
wheels are off meanwhile.

Run it on the robot, with room for the robot to pivot about one wheel (each
wheel drives alone, forwards and backwards, so the robot turns to and fro
about where it stands), or in the simulator:

    python examples/identify.py [LOG.csv] [--ports 0 1]
    python -m tarvik.sim examples/identify.py --world examples/worlds/hobby.toml --fast -- identify.csv

then fit the simulated robot to the log:

    python -m tarvik.sim.calibrate identify.csv [--world W.toml]

A mecanum robot names its four ports: ``--ports 0 1 2 3``. A run takes
about 21 s per wheel.
"""

import argparse
import csv
import time

from tarvik import hal

PERIOD = 0.01  # s between readings
REST = 0.5  # s at rest before and after each wheel's run
STEPS = (25, 50, 75, 100, -50, -100)  # percent
STEP_ON, STEP_OFF = 1.2, 0.8  # s at each step's command, then coasting
RAMP_TOP = 60  # percent: the ramp goes 0 -> +60 -> -60 -> 0
RAMP_TIME = 8.0  # s for the whole ramp, at 30 % per second


def plan() -> list[int]:
    """One wheel's commands, one per reading."""

    def hold(seconds: float, percent: int) -> list[int]:
        return [percent] * round(seconds / PERIOD)

    commands = hold(REST, 0)
    for step in STEPS:
        commands += hold(STEP_ON, step) + hold(STEP_OFF, 0)
    readings = round(RAMP_TIME / PERIOD)
    for i in range(readings):
        # a triangle: up to the top in the first quarter, down to minus the
        # top by the third, back to 0 at the end
        phase = 4.0 * i / readings
        level = phase if phase < 1.0 else 2.0 - phase if phase < 3.0 else phase - 4.0
        commands.append(round(RAMP_TOP * level))
    return commands + hold(REST, 0)


def identify(port: int, writer, start: float) -> None:
    motor = hal.Motor(port)
    begun = time.monotonic()
    try:
        for reading, command in enumerate(plan(), start=1):
            now = time.monotonic()
            position = motor.get_position()
            motor.set_speed(command)
            writer.writerow((f"{now - start:.4f}", port, command, position))
            # Readings keep to a 10 ms grid, however long a reading takes.
            time.sleep(max(0.0, begun + reading * PERIOD - time.monotonic()))
    finally:
        motor.off()


def main() -> None:
    parser = argparse.ArgumentParser(description="Logs each wheel's answer to duty steps and a ramp.")
    parser.add_argument("log", nargs="?", default="identify.csv", metavar="LOG.csv", help="default identify.csv")
    parser.add_argument("--ports", type=int, nargs="+", default=[0, 1], help="the wheels' motor ports (default 0 1)")
    args = parser.parse_args()
    with open(args.log, "w", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(("time", "port", "command", "position"))
        start = time.monotonic()
        for port in args.ports:
            identify(port, writer, start)
    print(f"wrote {args.log}: ports {' '.join(map(str, args.ports))}")


if __name__ == "__main__":
    main()
