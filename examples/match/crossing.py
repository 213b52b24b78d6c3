"""Blue: cross the table ahead of red, then stop in its way."""

import time

from tarvik import hal


def main() -> None:
    left, right = hal.Motor(0), hal.Motor(1)
    try:
        left.set_speed(40)
        right.set_speed(40)
        time.sleep(2.2)
    finally:
        left.off()
        right.off()
    print("in place")


if __name__ == "__main__":
    main()
