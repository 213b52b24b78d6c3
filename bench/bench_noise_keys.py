"""Cost per tick of a program's run in a world that errs as a real robot
does, against the same world with none of the noise keys.

The example hobby world (examples/worlds/hobby.toml) with its keys, and the
same world with every key at its default, each driven in fast time by the
wall follower's loop (two range reads, two motor commands, 0.02 s of
simulated time: one tick), in alternating blocks so that both run under
the same load; the figure is the ratio of real time per tick. The core's
own cost of a tick with and without the keys (no Python around it) is in
tarvik_bench's BM_NoiseKeysSideBySide.

    .venv/bin/python bench/bench_noise_keys.py [--blocks N] [--ticks N]
"""

from __future__ import annotations

import argparse
import copy
import time
from pathlib import Path

from tarvik import hal, sim

HOBBY = Path(__file__).resolve().parents[1] / "examples" / "worlds" / "hobby.toml"
KEYS = (
    "odometry",
    "wheel_scale",
    "wheel_mismatch",
    "wheel_slip",
    "range_noise",
    "range_beam",
    "range_dropout",
    "line_spot",
    "floor_reflectance",
    "line_noise",
    "sensor_latency",
    "gyro_bias",
)


def plain_copy(world: sim.World) -> sim.World:
    """``world`` with every noise key at its default and its sensors' own
    settings dropped."""
    plain = copy.deepcopy(world)
    defaults = sim.World()
    for key in KEYS:
        setattr(plain, key, getattr(defaults, key))
    plain.sensors = [
        {k: v for k, v in s.items() if k not in ("noise", "beam", "dropout", "spot", "latency")} for s in world.sensors
    ]
    return plain


def block(world: sim.World, ticks: int) -> float:
    """Real seconds of ``ticks`` ticks of the wall follower's loop."""
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    front, side = hal.AnalogSensor(2), hal.AnalogSensor(3)
    start = time.perf_counter()
    for _ in range(ticks):
        steer = 0.1 * (side.read() - 421) if front.read() < 341 else 20
        left.set_speed(round(40 - steer))
        right.set_speed(round(40 + steer))
        sim.advance(0.02)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=20, help="blocks of each world (default 20)")
    parser.add_argument("--ticks", type=int, default=2000, help="ticks a block (default 2000)")
    args = parser.parse_args()
    sim.use_manual_clock()
    erring = sim.load_world(HOBBY)
    plain = plain_copy(erring)
    totals = {"plain": 0.0, "erring": 0.0}
    for _ in range(args.blocks):
        totals["plain"] += block(plain, args.ticks)
        totals["erring"] += block(erring, args.ticks)
    sim.detach()
    hal.Motor.disable_all()
    ticks = args.blocks * args.ticks
    for name, seconds in totals.items():
        print(f"{name:7s} world: {seconds * 1e6 / ticks:7.2f} us a tick ({ticks} ticks)")
    print(f"noise keys cost {totals['erring'] / totals['plain']:.3f}x a tick without them (target at most 1.2x)")


if __name__ == "__main__":
    main()
