"""Red: drive ahead, slow down when the range sensor sees something within
20 cm (a wall or another robot), stop about 13 cm before it."""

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
    print(f"stopped; the front sensor reads {front.read()}")


if __name__ == "__main__":
    main()
