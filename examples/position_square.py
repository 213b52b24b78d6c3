"""Drives a 50 cm square by position moves, as a program written for the
motor firmware does: each side is a move_relative of both wheels, each corner
a quarter turn on the spot by opposite moves, checked and trimmed with the
firmware's heading (IMU.get_heading).

In the simulator the firmware's moves need a world with
position_control = true; without it they do nothing and the robot stands
still, as the plain desktop mock has it:

    python -m tarvik.sim examples/position_square.py --world examples/worlds/square.toml --fast
"""

import math
import time

from tarvik import hal

WHEEL_RADIUS = 0.03  # m
TRACK_WIDTH = 0.15  # m between the wheels
TICKS_PER_RAD = 1440 / (2 * math.pi)
SIDE = 0.5  # m
SPEED = 900  # BEMF units: encoder ticks per second
HEADING_TOLERANCE = math.radians(0.5)

left = hal.Motor(0)
right = hal.Motor(1)
imu = hal.IMU()


def wrap(angle: float) -> float:
    return (angle + math.pi) % (2 * math.pi) - math.pi


def wait_for_moves() -> None:
    while not (left.is_done() and right.is_done()):
        time.sleep(0.01)


def drive(metres: float) -> None:
    ticks = round(metres / WHEEL_RADIUS * TICKS_PER_RAD)
    left.move_relative(ticks, SPEED)
    right.move_relative(ticks, SPEED)
    wait_for_moves()


def turn_to(heading: float) -> None:
    # A few trims at most: a firmware that reports no heading must not keep
    # the robot turning for ever.
    for _trim in range(4):
        error = wrap(heading - imu.get_heading())
        if abs(error) < HEADING_TOLERANCE:
            return
        ticks = round(error * TRACK_WIDTH / 2 / WHEEL_RADIUS * TICKS_PER_RAD)
        left.move_relative(-ticks, SPEED // 2)
        right.move_relative(ticks, SPEED // 2)
        wait_for_moves()


for corner in range(1, 5):
    drive(SIDE)
    turn_to(wrap(corner * math.pi / 2))
    print(f"corner {corner}: heading {math.degrees(imu.get_heading()):.1f} deg")
