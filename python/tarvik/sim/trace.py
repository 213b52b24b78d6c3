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
- one column per zone of the world, in its order, named ``in_<name>``: 1
  while the pose point lies in the zone (edges included) after the tick,
  else 0. They come last, so every other column keeps its place whether a
  world has zones or not.

The header is written when the trace is opened; the rows are written by
the simulation itself as it makes the ticks, a few times a second, and all
of them before the process ends, whether the program ends, raises, is
stopped, or a signal ends the process while the program holds the
interpreter in a long call. A run that is interrupted keeps every tick the
world computed.
"""

from __future__ import annotations

import re
from typing import BinaryIO

from tarvik import _sim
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
    columns += [f"in_{zone[0]}" for zone in world.zones]
    return columns, ports


def write_header(file: BinaryIO, world: World) -> None:
    """Writes the trace's header line (OSError if the file takes no data)."""
    columns, _ports = trace_columns(world)
    file.write((",".join(columns) + "\n").encode())
    file.flush()


def start_rows(file: BinaryIO, world: World, start_time: float, until: float) -> None:
    """From now on the simulation writes a row to ``file`` for every tick,
    with times from ``start_time``, none after ``until``; end it with
    ``tarvik._sim.trace_end()``."""
    _columns, ports = trace_columns(world)
    _sim.trace_to(file.fileno(), start_time, until, ports, len(world.zones))
