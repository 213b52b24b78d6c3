"""Cost of tarvik.hal's device calls against the floor of a bound call.

Each device call is timed beside a method of tarvik._noop that does nothing
(same binding library, same compile flags, same kind of holder) and takes
and returns the same kinds of values. Rounds alternate between the two, so
a slower or faster stretch of the machine hits both; the report gives the
median time per call and the median of the per-round ratios.

Three set-ups: no world attached; a world with the manual clock (the world
never steps on its own); a world with the steady clock (reads step it).

    .venv/bin/python bench/bench_bindings.py [--rounds N] [--calls N]
"""

from __future__ import annotations

import argparse
import statistics
import timeit
from collections.abc import Callable

from tarvik import _noop, hal, sim

# (name, device call, statement, the no-op method of the same shape)
CASES: list[tuple[str, Callable[[], object], str, str]] = [
    ("AnalogSensor.read()", lambda: hal.AnalogSensor(1).read, "f()", "read_reading"),
    ("DigitalSensor.read()", lambda: hal.DigitalSensor(1).read, "f()", "read"),
    ("Motor.set_speed()", lambda: hal.Motor(0).set_speed, "f(50)", "write"),
    ("Motor.get_position()", lambda: hal.Motor(1).get_position, "f()", "read"),
    ("IMU.get_yaw_rate()", lambda: hal.IMU().get_yaw_rate, "f()", "read_float"),
]


def per_call_ns(stmt: str, f: Callable, calls: int) -> float:
    return timeit.Timer(stmt, globals={"f": f}).timeit(calls) / calls * 1e9


def set_up(config: str) -> None:
    sim.detach()
    if config == "no world":
        sim.use_steady_clock()
        return
    if config == "world, manual clock":
        sim.use_manual_clock()
    else:
        sim.use_steady_clock()
    sim.attach(sim.World(), stepping=True)


def measure(config: str, rounds: int, calls: int) -> list[tuple[str, float, float, float]]:
    set_up(config)
    noop = _noop.Noop()
    rows = []
    for name, make_call, stmt, floor_name in CASES:
        call = make_call()  # keeps its device alive for the loop
        floor = getattr(noop, floor_name)
        call_ns, floor_ns, ratios = [], [], []
        per_call_ns(stmt, call, calls)  # warm-up
        for _ in range(rounds):
            a = per_call_ns(stmt, floor, calls)
            b = per_call_ns(stmt, call, calls)
            c = per_call_ns(stmt, floor, calls)
            floor_round = (a + c) / 2
            call_ns.append(b)
            floor_ns.append(floor_round)
            ratios.append(b / floor_round)
        rows.append((name, statistics.median(call_ns), statistics.median(floor_ns), statistics.median(ratios)))
        del call
    sim.detach()
    sim.use_steady_clock()
    hal.Motor.disable_all()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15, help="alternated rounds per call (default 15)")
    parser.add_argument("--calls", type=int, default=20000, help="calls per timed loop (default 20000)")
    args = parser.parse_args()

    print(f"binding overhead: median of {args.rounds} alternated rounds of {args.calls} calls")
    for config in ("no world", "world, manual clock", "world, steady clock"):
        print(f"\n{config}")
        print(f"  {'call':24} {'ns/call':>9} {'no-op ns':>9} {'ratio':>6}")
        for name, call_ns, floor_ns, ratio in measure(config, args.rounds, args.calls):
            print(f"  {name:24} {call_ns:9.1f} {floor_ns:9.1f} {ratio:6.2f}")


if __name__ == "__main__":
    main()
