"""Settling of the simulated firmware's position moves.

Random moves over the world's wheel parameters (goal, speed limit, motor
lag, friction, damping, top speed, tick length), each driven until is_done()
(World(position_control=True)): how far from the goal the count ends, how far
it went past the goal on the way, and how long the move took against a
generous time bound (the distance at the slower of its own speed and a fifth
of the top speed, plus 2 s and 10 lags).

    .venv/bin/python bench/bench_position_moves.py [--moves N] [--seed S]
"""

from __future__ import annotations

import argparse
import collections
import math
import random
import statistics

from tarvik import hal, sim

TICKS_TO_RAD = 2 * math.pi / 1440


def one_move(rng: random.Random) -> tuple[int, int, float]:
    lag = rng.choice([0.0, 0.02, 0.1, 0.3, 0.5])
    top = rng.uniform(5.0, 30.0)
    gain = (1 - math.exp(-0.05 / max(lag, 1e-4))) / 0.05
    sim.attach(
        sim.World(
            position_control=True,
            motor_time_constant=lag,
            max_wheel_speed=top,
            coulomb_friction=rng.uniform(0.0, 0.5) * gain * top,
            viscous_damping=rng.uniform(0.0, 2.0),
        )
    )
    motor = hal.Motor(0)
    ticks = rng.randint(-6000, 6000)
    velocity = rng.randint(100, 4000) * rng.choice([1, -1])
    step = rng.choice([0.005, 0.02, 0.05])
    bound = abs(ticks) * TICKS_TO_RAD / min(abs(velocity) * TICKS_TO_RAD, 0.2 * top) + 2.0 + 10 * lag
    motor.move_relative(ticks, velocity)
    elapsed, overshoot = 0.0, 0
    direction = 1 if ticks >= 0 else -1
    while not motor.is_done() and elapsed < 10 * bound:
        sim.advance(step)
        elapsed += step
        overshoot = max(overshoot, (motor.get_position() - ticks) * direction)
    error = motor.get_position() - ticks if motor.is_done() else None
    return error, overshoot, elapsed / bound


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--moves", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    rng = random.Random(options.seed)
    sim.use_manual_clock()
    errors, overshoots, shares, unfinished = collections.Counter(), [], [], 0
    for _ in range(options.moves):
        error, overshoot, share = one_move(rng)
        if error is None:
            unfinished += 1
            continue
        errors[error] += 1
        overshoots.append(overshoot)
        shares.append(share)
    sim.detach()
    print(f"position moves: {options.moves} random moves, {unfinished} not settled within 10x the bound")
    print("  final count - goal (ticks): " + ", ".join(f"{e:+d}: {n}" for e, n in sorted(errors.items())))
    print(f"  past the goal on the way: max {max(overshoots)} ticks")
    print(f"  time / bound: median {statistics.median(shares):.2f}, max {max(shares):.2f}")


if __name__ == "__main__":
    main()
