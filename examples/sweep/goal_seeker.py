"""Drive across the table to the goal, around whatever stands in the way.

The goal lies straight ahead of where the robot starts. The robot holds
that heading with its gyro (it adds up IMU.get_yaw_rate() over time), and
two range sensors at its front corners, angled out to the left and to the
right, look for obstacles. When one of them sees something near, the robot
turns away from it for a moment, drives on straight for a moment, then
steers back to the goal's heading.

When both sensors see something, it turns to a side picked at random, and
how long it turns and drives on is random too. The random numbers are
seeded from an analog input with nothing connected, whose last bit is
noise, as many robot kits do it: on the table every start differs, and in
the simulator each --seed gives its own run, repeatable.

    python -m tarvik.sim examples/sweep/goal_seeker.py --world examples/sweep/worlds/pillar.toml \
        --fast --duration 40 --stop-on-zone goal -- --speed 50

Over many seeds, speeds and worlds (see the README, "Many runs: sweeps"):

    python -m tarvik.sim.sweep examples/sweep/goal_seeker.py --world examples/sweep/worlds/open.toml \
        --world examples/sweep/worlds/pillar.toml --world examples/sweep/worlds/doorway.toml \
        --seeds 20 --param speed=30,50,70 --duration 40 --stop-on-zone goal --out build/sweep.csv
"""

import argparse
import random
import time

from tarvik import hal

NEAR = 341  # range reading of a wall 25 cm away: closer than that is in the way
PERIOD = 0.02  # s between two looks at the sensors
STEER = 60.0  # percent of wheel speed difference per radian off the goal's heading
FLOATING_PORT = 5  # an analog input with nothing connected


def seed_from_noise(sensor: hal.AnalogSensor, bits: int = 32) -> int:
    """A random seed from the lowest bit of a floating input's readings."""
    seed = 0
    for _ in range(bits):
        seed = (seed << 1) | (sensor.read() & 1)
    return seed


def clamp(value: float, limit: float) -> float:
    return max(-limit, min(limit, value))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=int, default=50, help="cruising speed, percent (default 50)")
    speed = parser.parse_args().speed

    left_motor, right_motor = hal.Motor(0), hal.Motor(1)
    left_eye, right_eye = hal.AnalogSensor(0), hal.AnalogSensor(1)
    gyro = hal.IMU()
    chance = random.Random(seed_from_noise(hal.AnalogSensor(FLOATING_PORT)))

    heading = 0.0  # rad off the goal's direction, from the gyro
    mode, until, turn = "cruise", 0.0, 1
    last = time.monotonic()
    try:
        while True:
            now = time.monotonic()
            heading += gyro.get_yaw_rate() * (now - last)
            last = now
            left_near, right_near = left_eye.read() > NEAR, right_eye.read() > NEAR
            if mode != "turn" and (left_near or right_near):
                # Away from the side that sees the obstacle; a coin decides when both do.
                turn = (
                    -1
                    if left_near and not right_near
                    else 1
                    if right_near and not left_near
                    else chance.choice((-1, 1))
                )
                mode, until = "turn", now + chance.uniform(0.3, 0.9)
            elif mode == "turn" and now >= until and not (left_near or right_near):
                mode, until = "clear", now + chance.uniform(0.5, 1.5)
            elif mode == "clear" and now >= until:
                mode = "cruise"

            if mode == "turn":  # on the spot, +1 to the left
                left, right = -turn * speed * 0.6, turn * speed * 0.6
            elif mode == "clear":
                left = right = speed
            else:
                correction = clamp(-heading * STEER, speed * 0.5)
                left, right = speed - correction, speed + correction
            left_motor.set_speed(round(clamp(left, 100)))
            right_motor.set_speed(round(clamp(right, 100)))
            time.sleep(PERIOD)
    finally:
        left_motor.off()
        right_motor.off()


if __name__ == "__main__":
    main()
