"""Push the blocks on the table into the goal at its far end.

The robot drives straight down the table, sweeping the three pieces in its
way ahead of it for 12 s: the pieces end in the goal, pressed against the
border, the robot stopped behind them.

    python -m tarvik.sim examples/push_blocks.py --world examples/worlds/blocks.toml --fast \
        --summary blocks.json --stop-on-zone goal:block1,block2,can
"""

import time

from tarvik import hal

SPEED = 40  # percent
SECONDS = 12.0


def main() -> None:
    left, right = hal.Motor(0), hal.Motor(1)
    start = time.monotonic()
    try:
        left.set_speed(SPEED)
        right.set_speed(SPEED)
        while time.monotonic() - start < SECONDS:
            time.sleep(0.05)
    finally:
        left.off()
        right.off()
    time.sleep(0.5)  # let the wheels and the pieces come to rest
    print("done pushing")


if __name__ == "__main__":
    main()
