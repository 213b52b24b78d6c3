"""Follow a floor line with two line sensors.

Two line sensors sit side by side at the front of the robot, with the line
between them. When the line drifts under one of them, the robot steers
towards that side. Runs until stopped (Ctrl-C on the robot), or for the
number of seconds given as its first argument.

In the simulator, 60 simulated seconds on an oval track:

    python -m tarvik.sim examples/line_follower.py --world examples/worlds/oval.toml --fast -- 60
"""

import sys
import time

from tarvik import hal

CRUISE = 40  # percent
STEER = 25  # percent taken off the inner wheel
PERIOD = 0.01  # s between two looks at the sensors


def on_line(sensor: hal.AnalogSensor) -> bool:
    return sensor.read() < 512  # 0 over the line, 1023 beside it


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else float("inf")
    left_motor, right_motor = hal.Motor(0), hal.Motor(1)
    left_eye, right_eye = hal.AnalogSensor(0), hal.AnalogSensor(1)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            left_seen, right_seen = on_line(left_eye), on_line(right_eye)
            if left_seen and not right_seen:  # the line moves off to the left
                left, right = CRUISE - STEER, CRUISE + STEER // 2
            elif right_seen and not left_seen:
                left, right = CRUISE + STEER // 2, CRUISE - STEER
            else:
                left, right = CRUISE, CRUISE
            left_motor.set_speed(left)
            right_motor.set_speed(right)
            time.sleep(PERIOD)
    finally:
        left_motor.off()
        right_motor.off()
    print(f"followed the line for {seconds:g} s")


if __name__ == "__main__":
    main()
