"""Follow the wall on the robot's right at 20 cm, with a PD controller.

A range sensor on analog port 3 looks to the right, one on port 2 ahead.
The robot steers on the right sensor's reading against its reading at
20 cm (421; the reading grows as the wall comes closer): too close, it
turns left; too far, right. When the wall ahead comes within 25 cm, it
turns left on the spot until the way is clear. --gain sets the
proportional gain, percent of wheel speed per count of error; the
derivative gain follows it.

    python -m tarvik.sim examples/wall_follower.py --world examples/worlds/hobby.toml --fast --seed 3

Over 30 seeds and three gains (in a world with noise, each seed its own run):

    python -m tarvik.sim.sweep examples/wall_follower.py --world examples/worlds/hobby.toml \
        --seeds 30 --param gain=0.05,0.1,0.2 --duration 20 --out build/wall_follower.csv
"""

import argparse
import time

from tarvik import hal

TARGET = 421  # right sensor's reading at 20 cm
AHEAD = 341  # front sensor's reading of a wall 25 cm ahead
NOTHING = 275  # what a range sensor reads with no wall within its range
BASE = 40  # percent
PERIOD = 0.02  # s between two looks at the sensors


def clamp(value: float, limit: float) -> float:
    return max(-limit, min(limit, value))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gain", type=float, default=0.1, help="percent per count of error (default 0.1)")
    gain = parser.parse_args().gain

    left, right = hal.Motor(0), hal.Motor(1)
    front, side = hal.AnalogSensor(2), hal.AnalogSensor(3)
    last_error = 0.0
    try:
        while True:
            if front.read() >= AHEAD:
                left.set_speed(-BASE // 2)
                right.set_speed(BASE // 2)
            else:
                reading = side.read()
                # Nothing to the right: the wall turned away, so follow it round.
                error = float(reading - TARGET) if reading != NOTHING else -150.0
                steer = clamp(gain * error + 4 * gain * (error - last_error), BASE)
                last_error = error
                left.set_speed(round(BASE - steer))
                right.set_speed(round(BASE + steer))
            time.sleep(PERIOD)
    finally:
        left.off()
        right.off()


if __name__ == "__main__":
    main()
