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
world computed. The simulation defines the columns, their names and the
format of their values (``tarvik._sim.trace_header``); this module writes
the header and reads a trace back into ticks (:func:`iter_ticks`), to draw
the run later.
"""

from __future__ import annotations

import collections
import csv
import os
from collections.abc import Iterator
from typing import BinaryIO

from tarvik import _sim
from tarvik._sim import TraceField
from tarvik.sim.record import Tick
from tarvik.sim.world import World

_PORTS = 6  # analog ports a tick holds a reading of
_POSE = [TraceField.time, TraceField.x, TraceField.y, TraceField.heading]  # the first columns of every trace


def trace_columns(world: World) -> tuple[list[str], list[int]]:
    """The trace's column names, and the analog ports of its sensor columns."""
    wheels = 4 if world.drive == "mecanum" else 2
    names: dict[int, str] = {}
    for sensor in world.sensors:  # a later sensor on a port replaces an earlier one
        names[sensor["port"]] = sensor["name"]
    ports = sorted(names)
    columns = _sim.trace_header(wheels, [(port, names[port]) for port in ports], [zone[0] for zone in world.zones])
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


def read_ticks(path: str | os.PathLike, world: World | None = None) -> list[Tick]:
    """The ticks of the trace at ``path`` (a run of ``world``, whose zones
    it reads; without one, no zones), oldest first.

    Raises ValueError naming the file and the line for a file that is not
    such a trace, OSError for one that cannot be read.
    """
    return list(iter_ticks(path, world))


def iter_ticks(path: str | os.PathLike, world: World | None = None) -> Iterator[Tick]:
    """The ticks of the trace at ``path`` one by one, oldest first, as
    :func:`read_ticks` reads them (for a trace too long to hold at once).
    The ticks before a faulty row come before its ValueError."""
    with open(path, newline="", encoding="utf-8") as file:
        rows = csv.reader(file)
        header = next(rows, None)
        columns = _sim.trace_columns_of(header) if header else []
        if [column and column[0] for column in columns[: len(_POSE)]] != _POSE:
            raise ValueError(f"{path}: not a trace of a run (its first line must name time, x, y, heading, ...)")
        reader = _RowReader(columns, [] if world is None else [zone[0] for zone in world.zones])
        count = 0
        for line, row in enumerate(rows, start=2):
            if not row:
                continue
            try:
                tick = reader.tick(count, row)
            except (ValueError, IndexError):
                raise ValueError(f"{path}, line {line}: not a row of the trace: {','.join(row)[:80]!r}") from None
            count += 1
            yield tick


class _RowReader:
    """Makes ticks of a trace's rows, given what its columns hold (in the
    form of ``tarvik._sim.trace_columns_of``) and the world's zone names."""

    def __init__(self, columns: list, zones: list[str]) -> None:
        found: dict[TraceField, list[tuple[object, int]]] = collections.defaultdict(list)
        for position, column in enumerate(columns):
            if column is not None:
                field, number, label = column
                found[field].append((label if field == TraceField.zone else number, position))

        def first(field: TraceField) -> dict:
            """The first column of each wheel, port or zone holding ``field``."""
            return dict(reversed(found[field]))

        self._wheels = [position for _wheel, position in found[TraceField.wheel]]
        modes, duties = first(TraceField.motor_mode), first(TraceField.motor_duty)
        self._motors = [(modes[port], duties[port]) for port in sorted(modes.keys() & duties.keys())]
        sensors = dict(found[TraceField.sensor])  # the last column of each port
        self._sensors = [sensors.get(port) for port in range(_PORTS)]
        self._contact = first(TraceField.contact).get(0)
        named = first(TraceField.zone)
        self._zones = [(bit, named[name]) for bit, name in enumerate(zones) if name in named]

    def tick(self, index: int, row: list[str]) -> Tick:
        return Tick(
            index=index,
            time=float(row[0]),
            x=float(row[1]),
            y=float(row[2]),
            heading=float(row[3]),
            wheel_speeds=tuple(float(row[i]) for i in self._wheels),
            motors=tuple((int(row[m]), int(row[d])) for m, d in self._motors),
            sensors=tuple(int(row[i]) if i is not None and row[i] else None for i in self._sensors),
            contact=self._contact is not None and row[self._contact] == "1",
            zones=sum(1 << bit for bit, column in self._zones if row[column] == "1"),
        )
