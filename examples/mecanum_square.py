"""A mecanum robot drives a 50 cm square without turning, measured by its encoders.

Wheels 0 and 2 are on the left, 1 and 3 on the right. All four forward drive
the robot ahead; 0 and 3 forward with 1 and 2 backward move it to the left.
Each leg ends when the wheels have turned far enough for 50 cm, read from
their encoders (Motor.get_position); the last 5 cm are driven slowly so the
robot stops close to the mark.

    python -m tarvik.sim examples/mecanum_square.py --world examples/worlds/mecanum.toml --fast
"""

import math
import time

from tarvik import hal

SIDE_CM = 50.0
WHEEL_RADIUS_CM = 3.0
TICKS_PER_REV = 1440
TICKS_PER_CM = TICKS_PER_REV / (2 * math.pi * WHEEL_RADIUS_CM)
FAST, SLOW = 50, 15  # percent

# Direction of each wheel (0, 1, 2, 3) for each leg of the square.
LEGS = [
    ("ahead", (1, 1, 1, 1)),
    ("left", (1, -1, -1, 1)),
    ("back", (-1, -1, -1, -1)),
    ("right", (-1, 1, 1, -1)),
]


def travelled_cm(wheels: list[hal.Motor], start: list[int]) -> float:
    """Mean distance the four wheels have rolled since `start`."""
    return sum(abs(w.get_position() - s) for w, s in zip(wheels, start)) / len(wheels) / TICKS_PER_CM


def main() -> None:
    wheels = [hal.Motor(port) for port in range(4)]
    try:
        for name, directions in LEGS:
            start = [w.get_position() for w in wheels]
            while (done := travelled_cm(wheels, start)) < SIDE_CM:
                speed = FAST if done < SIDE_CM - 5 else SLOW
                for wheel, direction in zip(wheels, directions):
                    wheel.set_speed(direction * speed)
                time.sleep(0.01)
            for wheel in wheels:
                wheel.off()
            time.sleep(0.5)  # come to rest before the next leg
            print(f"{name:5}: {travelled_cm(wheels, start):.1f} cm")
    finally:
        for wheel in wheels:
            wheel.off()


if __name__ == "__main__":
    main()
