"""Reading a run's trace file back into ticks, to draw the run later."""

from __future__ import annotations

import csv
import os
import re
from typing import Iterator

from tarvik.sim.record import Tick
from tarvik.sim.world import World

_SENSOR = re.compile(r"^a(?P<port>[0-5])(?:_.*)?$")
_PORTS = 6


def read_ticks(path: str | os.PathLike, world: World) -> list[Tick]:
    """The ticks of the trace at ``path`` (a run of ``world``), oldest first.

    Raises ValueError naming the file and the line for a file that is not
    such a trace, OSError for one that cannot be read.
    """
    return list(iter_ticks(path, world))


def iter_ticks(path: str | os.PathLike, world: World) -> Iterator[Tick]:
    """The ticks of the trace at ``path`` one by one, oldest first, as
    :func:`read_ticks` reads them (for a trace too long to hold at once)."""
    with open(path, newline="", encoding="utf-8") as file:
        rows = csv.reader(file)
        header = next(rows, None)
        if header is None or header[:4] != ["time", "x", "y", "heading"]:
            raise ValueError(f"{path}: not a trace of a run (its first line must name time, x, y, heading, ...)")
        wheels = [i for i, name in enumerate(header) if re.fullmatch(r"wheel[0-3]", name)]
        motors = [(header.index(f"m{p}_mode"), header.index(f"m{p}_duty")) for p in range(4)
                  if f"m{p}_mode" in header and f"m{p}_duty" in header]
        sensors = {int(m["port"]): i for i, name in enumerate(header) if (m := _SENSOR.match(name))}
        contact = header.index("contact") if "contact" in header else None
        zone_columns = [(bit, header.index(f"in_{zone.name}")) for bit, zone in enumerate(world.zones)
                        if f"in_{zone.name}" in header]
        count = 0
        for line, row in enumerate(rows, start=2):
            if not row:
                continue
            try:
                tick = Tick(
                    index=count,
                    time=float(row[0]),
                    x=float(row[1]),
                    y=float(row[2]),
                    heading=float(row[3]),
                    wheel_speeds=tuple(float(row[i]) for i in wheels),
                    motors=tuple((int(row[m]), int(row[d])) for m, d in motors),
                    sensors=tuple(int(row[sensors[p]]) if p in sensors and row[sensors[p]] else None
                                  for p in range(_PORTS)),
                    contact=contact is not None and row[contact] == "1",
                    zones=sum(1 << bit for bit, column in zone_columns if row[column] == "1"),
                )
            except (ValueError, IndexError):
                raise ValueError(f"{path}, line {line}: not a row of the trace: {','.join(row)[:80]!r}") from None
            count += 1
            yield tick
