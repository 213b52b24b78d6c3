"""Fetch the can into the goal: wait for the start button, find the can
with the range sensor ahead, drive up to it, grab it with the claw and bring
it into the goal zone at the table's far end.

The robot turns left on the spot until the front sensor (analog port 2)
sees something, notes where the can's near and far edges pass the beam by
the wheels' encoder counts, and turns back to halfway between them (stopping
its wheels early by as much as it turned on after stopping them at the far
edge). It
drives ahead until the can is within 10 cm, on until the can is in the
claw's mouth, and closes the claw (servo 0). It turns back to the heading it
started with (the wheels' counts again: on the spot the difference of the
two counts measures the turn) and drives ahead to the goal.

    python -m tarvik.sim examples/fetch_can.py --world examples/worlds/can_goal.toml --fast \
        --duration 40 --input 9=1@0.5 --input 9=0@0.7 --stop-on-zone goal:can --summary can.json
"""

import argparse
import time

from tarvik import hal

START_BUTTON = 9  # digital port
NOTHING = 275  # a range sensor's reading with nothing in its range
NEAR = 700  # readings from here up: within 10 cm
LOST = 3  # readings of nothing in a row that mean the can has left the beam
PERIOD = 0.02  # s between two looks at the sensor
OPEN, CLOSED = 90, 0  # the claw's servo angles


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turn", type=int, default=15, help="percent of wheel speed while searching (default 15)")
    parser.add_argument("--speed", type=int, default=40, help="percent of wheel speed driving (default 40)")
    options = parser.parse_args()

    button, front = hal.DigitalSensor(START_BUTTON), hal.AnalogSensor(2)
    left, right, claw = hal.Motor(0), hal.Motor(1), hal.Servo(0)

    def drive(left_speed: int, right_speed: int) -> None:
        left.set_speed(left_speed)
        right.set_speed(right_speed)

    def turned() -> int:
        """The turn since the start, to the left, in encoder counts."""
        return right.get_position() - left.get_position()

    def settle() -> None:
        drive(0, 0)
        time.sleep(0.3)

    claw.set_position(OPEN)
    while not button.read():
        time.sleep(PERIOD)
    print(f"started at {time.monotonic():.2f} s")
    heading = turned()
    try:
        # Turn left until the can comes into the beam and goes out of it again.
        drive(-options.turn, options.turn)
        while front.read() == NOTHING:
            time.sleep(PERIOD)
        near_edge = far_edge = turned()
        misses = 0
        while misses < LOST:
            if front.read() == NOTHING:
                misses += 1
            else:
                misses, far_edge = 0, turned()
            time.sleep(PERIOD)
        stopped = turned()
        settle()
        coast = turned() - stopped  # how far the robot turns on after its wheels are told to stop
        # Back to halfway between the edges, stopping early by the coast.
        middle = (near_edge + far_edge) // 2
        drive(options.turn, -options.turn)
        while turned() > middle + coast:
            time.sleep(PERIOD / 4)
        settle()
        print(f"saw the can at {time.monotonic():.2f} s")

        drive(options.speed, options.speed)
        while front.read() < NEAR:
            time.sleep(PERIOD)
        time.sleep(0.4)  # on until the can is in the mouth
        settle()
        claw.set_position(CLOSED)
        time.sleep(1.2)
        print(f"holding the can at {time.monotonic():.2f} s")

        drive(options.turn, -options.turn)
        while turned() > heading + coast:
            time.sleep(PERIOD / 4)
        settle()
        drive(options.speed, options.speed)
        time.sleep(8.0)  # to the far end: the held can stops the robot before the border
        settle()
        claw.set_position(OPEN)
        time.sleep(1.0)
        print(f"let go of the can at {time.monotonic():.2f} s")
    finally:
        left.off()
        right.off()


if __name__ == "__main__":
    main()
