"""Whole-process time of a program that only imports the hardware layer.

The layer starts two threads at import (the heartbeat and the emergency
stop's watcher); neither may hold up the exit. Compares
`python -c "import tarvik.hal"` with the interpreter importing only
`threading` and `signal`, in alternated rounds, medians (target: within
1.5 times).

    .venv/bin/python bench/bench_exit.py [--rounds N]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time


def process_time(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30, help="alternated rounds")
    args = parser.parse_args()
    layer, plain = [], []
    for _ in range(args.rounds):
        layer.append(process_time("import tarvik.hal"))
        plain.append(process_time("import threading, signal"))
    a, b = statistics.median(layer), statistics.median(plain)
    print(
        f"process time: import tarvik.hal {a * 1e3:.1f} ms, import threading, signal {b * 1e3:.1f} ms, "
        f"ratio {a / b:.2f}, medians of {args.rounds} alternated rounds"
    )


if __name__ == "__main__":
    main()
