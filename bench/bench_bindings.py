"""Cost of tarvik.hal's device calls against the floor of a bound call.

Each device call is timed beside a method of the no-op module _noop that
does nothing (same binding library, same compile flags, same kind of holder)
and takes and returns the same kinds of values. The no-op module is a
benchmark build, not part of the package: this script builds it from
bindings/src/noop into build/bench/noop for the interpreter running it. Rounds alternate between the two, so
a slower or faster stretch of the machine hits both; the report gives the
median time per call and the median of the per-round ratios.

Three set-ups: no world attached; a world with the manual clock (the world
never steps on its own); a world with the steady clock (reads step it).

    .venv/bin/python bench/bench_bindings.py [--rounds N] [--calls N]
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import subprocess
import sys
import timeit
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

from tarvik import hal, sim

ROOT = Path(__file__).resolve().parents[1]
NOOP_SOURCE = ROOT / "bindings" / "src" / "noop"
NOOP_BUILD = ROOT / "build" / "bench" / "noop"

# (name, device call, statement, the no-op method of the same shape)
CASES: list[tuple[str, Callable[[], object], str, str]] = [
    ("AnalogSensor.read()", lambda: hal.AnalogSensor(1).read, "f()", "read_reading"),
    ("DigitalSensor.read()", lambda: hal.DigitalSensor(1).read, "f()", "read"),
    ("Motor.set_speed()", lambda: hal.Motor(0).set_speed, "f(50)", "write"),
    ("Motor.get_position()", lambda: hal.Motor(1).get_position, "f()", "read"),
    ("IMU.get_yaw_rate()", lambda: hal.IMU().get_yaw_rate, "f()", "read_float"),
]


def load_noop() -> ModuleType:
    """The no-op module, built (or brought up to date) for this interpreter
    with the pybind11 it has, in build/bench/noop."""
    import pybind11

    print(f"building the no-op module in {NOOP_BUILD}", flush=True)
    subprocess.run(
        [
            "cmake",
            "-S",
            str(NOOP_SOURCE),
            "-B",
            str(NOOP_BUILD),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(NOOP_BUILD)], check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(NOOP_BUILD))
    return importlib.import_module("_noop")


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


def measure(noop_module: ModuleType, config: str, rounds: int, calls: int) -> list[tuple[str, float, float, float]]:
    set_up(config)
    noop = noop_module.Noop()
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

    noop = load_noop()
    print(f"binding overhead: median of {args.rounds} alternated rounds of {args.calls} calls")
    for config in ("no world", "world, manual clock", "world, steady clock"):
        print(f"\n{config}")
        print(f"  {'call':24} {'ns/call':>9} {'no-op ns':>9} {'ratio':>6}")
        for name, call_ns, floor_ns, ratio in measure(noop, config, args.rounds, args.calls):
            print(f"  {name:24} {call_ns:9.1f} {floor_ns:9.1f} {ratio:6.2f}")


if __name__ == "__main__":
    main()
