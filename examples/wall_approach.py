"""Drive up to a wall and stop 10 to 15 cm before it, with a range sensor.

The range sensor on analog port 2 looks straight ahead. Its reading grows as
the wall comes closer (421 at 20 cm, 519 at 15 cm, about 634 just beyond
10 cm); far away it reads 188, or 275 when nothing is within its range. The
robot drives fast while the wall is far, slowly once it is within 20 cm, and
stops at about 13 cm.

    python -m tarvik.sim examples/wall_approach.py --world examples/worlds/wall.toml --fast
"""

import time

from tarvik import hal

NEAR = 421  # reading at 20 cm: slow down
STOP = 560  # reading at about 13 cm: stop
FAST, SLOW = 50, 20  # percent


def main() -> None:
    left, right = hal.Motor(0), hal.Motor(1)
    front = hal.AnalogSensor(2)
    try:
        while (reading := front.read()) < STOP:
            speed = FAST if reading < NEAR else SLOW
            left.set_speed(speed)
            right.set_speed(speed)
            time.sleep(0.01)
    finally:
        left.off()
        right.off()
    time.sleep(0.5)  # let the wheels come to rest
    print(f"stopped; the front sensor reads {front.read()}")


if __name__ == "__main__":
    main()
