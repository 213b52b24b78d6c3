"""The trace of a run: one CSV row per world tick.

Columns, in order:

- ``time``: s since the run started
- ``x``, ``y``: the pose point on the table, cm; ``heading``: rad in [-pi, pi]
- ``wheel0`` .. ``wheel1`` (differential: left, right) or ``wheel0`` ..
  ``wheel3`` (mecanum): wheel speeds, rad/s
- ``m0_mode``, ``m0_duty`` .. ``m3_mode``, ``m3_duty``: the motor registers
  of ports 0..3 (mode 0 off, 1 reverse, 2 forward; duty 0..400 = 0..100 %,
  or BEMF units after a velocity command)
- one column per simulated sensor, named ``a<port>`` or ``a<port>_<name>``:
  the reading, 0..1023
- ``contact``: 1 when the footprint touched a wall during the tick, else 0

Rows go to the file as soon as they are read, unbuffered, so a run that is
interrupted keeps what it recorded.
"""

from __future__ import annotations

import re
from typing import BinaryIO

from tarvik.sim.record import Tick
from tarvik.sim.world import World


def trace_columns(world: World) -> tuple[list[str], list[int]]:
    """The trace's column names, and the analog ports of its sensor columns."""
    wheels = 4 if world.drive == "mecanum" else 2
    names: dict[int, str] = {}
    for sensor in world.sensors:  # a later sensor on a port replaces an earlier one
        label = re.sub(r"[^0-9A-Za-z]+", "_", sensor["name"]).strip("_")
        names[sensor["port"]] = f"a{sensor['port']}_{label}" if label else f"a{sensor['port']}"
    ports = sorted(names)
    columns = ["time", "x", "y", "heading"]
    columns += [f"wheel{i}" for i in range(wheels)]
    columns += [f"m{port}_{part}" for port in range(4) for part in ("mode", "duty")]
    columns += [names[port] for port in ports]
    columns.append("contact")
    return columns, ports


class TraceWriter:
    """Writes ticks of ``world`` to ``file`` as CSV rows (see the module)."""

    def __init__(self, file: BinaryIO, world: World, start_time: float) -> None:
        self._file = file
        self._start = start_time
        columns, self._ports = trace_columns(world)
        self._file.write((",".join(columns) + "\n").encode())

    def add(self, ticks: list[Tick]) -> None:
        rows = []
        ports = self._ports
        for t in ticks:
            cells = [f"{t.time - self._start:.4f}", f"{t.x:.3f}", f"{t.y:.3f}", f"{t.heading:.4f}"]
            cells += [f"{w:.3f}" for w in t.wheel_speeds]
            for mode, duty in t.motors:
                cells += [str(mode), str(duty)]
            for port in ports:
                value = t.sensors[port]
                cells.append("" if value is None else str(value))
            cells.append("1" if t.contact else "0")
            rows.append(",".join(cells))
        rows.append("")
        self._file.write("\n".join(rows).encode())
