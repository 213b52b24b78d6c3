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
  else 0. They come after every column a world without zones has, so those
  keep their places whether a world has zones or not.
- in a world with a ``servo_speed`` or a gripper, one column per servo port, ``s0`` ..
  ``s3``: the simulated angle, degrees (empty before the servo's first
  command)
- one column per digital port that a bumper or an input of the world
  drives, ascending, named ``d<port>`` or ``d<port>_<name>`` for a named
  bumper: the level the port reads, 0 or 1

An analog input of the world has a sensor column of its own (``a<port>``),
empty before its first time. A world without servo speed, bumpers and
inputs has the columns above the zones' and the zones' alone.

The header is written when the trace is opened; the rows are written by
the simulation itself as it makes the ticks, a few times a second, and all
of them before the process ends, whether the program ends, raises, is
stopped, or a signal ends the process while the program holds the
interpreter in a long call. A run that is interrupted keeps every tick the
world computed. The simulation defines the columns, their names and the
format of their values (``tarvik._sim.trace_header``); this module writes
the header and reads a trace back into ticks (:func:`iter_ticks`), to draw
the run later, or into its path alone (:func:`iter_path`).
"""

from __future__ import annotations

import collections
import math
import os
from collections.abc import Callable, Iterator
from typing import BinaryIO, NamedTuple

from tarvik import _sim
from tarvik._sim import TraceField
from tarvik.sim.record import Tick
from tarvik.sim.world import World

_PORTS = 6  # analog ports a tick holds a reading of
_SERVOS = _sim.SERVO_PORTS  # servo ports a tick holds an angle of
_POSE = [TraceField.time, TraceField.x, TraceField.y, TraceField.heading]  # the first columns of every trace


def _wheel_count(world: World) -> int:
    return 4 if world.drive == "mecanum" else 2


def _sensor_names(world: World) -> dict[int, str]:
    names: dict[int, str] = {}
    for sensor in world.sensors:  # a later sensor on a port replaces an earlier one
        names[sensor["port"]] = sensor["name"]
    return names


def servo_ports(world: World) -> list[int]:
    """The servo ports with a trace column: all of them where the world
    simulates servos, else none."""
    return list(range(_sim.SERVO_PORTS)) if world.servo_speed > 0 or world.grippers else []


def digital_ports(world: World) -> dict[int, str]:
    """{port: name} of the digital ports a bumper or an input of the world
    drives, ascending; the name is the bumper's (empty for an input)."""
    names = {bumper["port"]: bumper["name"] for bumper in world.bumpers}
    for entry in world.inputs:
        if entry["kind"] == "digital":
            names.setdefault(entry["port"], "")
    return dict(sorted(names.items()))


def _layout(world: World) -> tuple[list[str], list[int], list[int], list[int]]:
    """The trace's column names and the ports of its sensor, servo and
    digital columns."""
    names = _sensor_names(world)
    for entry in world.inputs:
        if entry["kind"] == "analog":
            names.setdefault(entry["port"], "")
    ports = sorted(names)
    servos = servo_ports(world)
    digital = digital_ports(world)
    columns = _sim.trace_header(
        _wheel_count(world),
        [(port, names[port]) for port in ports],
        [zone[0] for zone in world.zones],
        [piece["name"] for piece in world.pieces],
        servos,
        list(digital.items()),
    )
    return columns, ports, servos, list(digital)


def trace_columns(world: World) -> tuple[list[str], list[int]]:
    """The trace's column names, and the analog ports of its sensor columns."""
    columns, ports, _servos, _digital = _layout(world)
    return columns, ports


class SeriesNames(NamedTuple):
    """What a trace calls a run's series: its wheels' columns (in the wheels'
    order), its motor ports' (``m<port>``, of the ``m<port>_mode`` and
    ``m<port>_duty`` columns, in port order) and each analog port's reading."""

    wheels: list[str]
    motors: list[str]
    sensors: dict[int, str]


def series_names(world: World) -> SeriesNames:
    """The names a trace of ``world`` gives its series; an analog port
    without a sensor of the world is named as an unnamed sensor's column
    there would be."""
    names = dict.fromkeys(range(_PORTS), "") | _sensor_names(world)
    columns = _sim.trace_header(_wheel_count(world), sorted(names.items()), [])
    found = SeriesNames([], [], {})
    for name, (field, number, _name) in zip(columns, _sim.trace_columns_of(columns)):
        if field == TraceField.wheel:
            found.wheels.append(name)
        elif field == TraceField.motor_duty:
            found.motors.append(name.removesuffix("_duty"))
        elif field == TraceField.sensor:
            found.sensors[number] = name
    return found


def write_header(file: BinaryIO, world: World) -> None:
    """Writes the trace's header line (OSError if the file takes no data)."""
    columns, _ports = trace_columns(world)
    file.write((",".join(columns) + "\n").encode())
    file.flush()


def start_rows(file: BinaryIO, world: World, start_time: float, until: float) -> None:
    """From now on the simulation writes a row to ``file`` for every tick,
    with times from ``start_time``, none after ``until``; end it with
    ``tarvik._sim.trace_end()``."""
    _columns, ports, servos, digital = _layout(world)
    _sim.trace_to(file.fileno(), start_time, until, ports, len(world.zones), len(world.pieces), servos, digital)


def read_ticks(path: str | os.PathLike, world: World | None = None) -> list[Tick]:
    """The ticks of the trace at ``path`` (a run of ``world``, whose zones
    and pieces it reads; without one, neither), oldest first.

    Raises ValueError naming the file and the line for a file that is not
    such a trace, OSError for one that cannot be read.
    """
    return list(iter_ticks(path, world))


def iter_ticks(path: str | os.PathLike, world: World | None = None) -> Iterator[Tick]:
    """The ticks of the trace at ``path`` one by one, oldest first, as
    :func:`read_ticks` reads them (for a trace too long to hold at once).
    The ticks before a faulty row come before its ValueError."""
    with open(path, "rb") as file:
        lines = _lines(file, path)
        _number, header = next(lines, (1, ""))
        columns = _sim.trace_columns_of(header.split(","))
        if [column and column[0] for column in columns[: len(_POSE)]] != _POSE:
            raise ValueError(
                f"{path}, line 1: not a trace of a run (its first line must name time, x, y, heading, ...)"
            )
        reader = _RowReader(
            header.split(","),
            columns,
            [] if world is None else [zone[0] for zone in world.zones],
            [] if world is None else [piece["name"] for piece in world.pieces],
        )
        count = 0
        for number, line in lines:
            if not line:
                continue
            try:
                tick = reader.tick(count, line.split(","))
            except ValueError as error:
                raise ValueError(f"{path}, line {number}: not a row of the trace: {error}") from None
            count += 1
            yield tick


def iter_path(path: str | os.PathLike) -> Iterator[tuple[float, float]]:
    """The pose points ``(x, y)`` cm of the trace at ``path``, oldest first:
    the path alone, read far quicker than whole ticks (for drawing many
    runs at once). Raises ValueError, after the points before it, at the
    first row that is not whole (a row cut short by the end of a process),
    and for a file whose first line is not a trace's."""
    with open(path, "rb") as file:
        header = file.readline(_LONGEST_LINE + 1)
        try:
            names = header.decode("utf-8").rstrip("\r\n").split(",")
        except UnicodeDecodeError:
            names = []
        columns = _sim.trace_columns_of(names) if names else []
        if [column and column[0] for column in columns[: len(_POSE)]] != _POSE:
            raise ValueError(
                f"{path}, line 1: not a trace of a run (its first line must name time, x, y, heading, ...)"
            )
        commas = len(names) - 1
        for number, line in enumerate(file, start=2):
            if line.count(b",") != commas or not line.endswith(b"\n"):
                if line.strip():
                    raise ValueError(f"{path}, line {number}: not a whole row of the trace")
                continue
            cells = line.split(b",", 3)
            try:
                x, y = float(cells[1]), float(cells[2])
            except ValueError:
                x = y = math.nan
            if not (abs(x) <= _SINGLE and abs(y) <= _SINGLE):  # NaN too
                raise ValueError(f"{path}, line {number}: not a row of the trace: x {cells[1]!r}, y {cells[2]!r}")
            yield x, y


# No line of a trace comes near this: a row takes a few hundred bytes, a
# header a few kilobytes.
_LONGEST_LINE = 1 << 20  # bytes


def _lines(file: BinaryIO, path: str | os.PathLike) -> Iterator[tuple[int, str]]:
    """The lines of a trace file with their numbers (from 1), without their line ends."""
    number = 0
    while raw := file.readline(_LONGEST_LINE + 1):
        number += 1
        if len(raw) > _LONGEST_LINE:
            raise ValueError(f"{path}, line {number}: longer than any line of a trace ({_LONGEST_LINE} bytes)")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"{path}, line {number}: not UTF-8 text") from None
        yield number, text.rstrip("\r\n")


# What a trace's values may be: the numbers the simulation holds (single
# precision, the registers' widths, the readings' range), each written as
# the trace writes it.
_SINGLE = 3.4028234663852886e38  # the largest single-precision number


def _real(text: str) -> float:
    value = float(text)
    if not abs(value) <= _SINGLE:  # NaN too
        raise ValueError
    return value


def _whole(top: int) -> Callable[[str], int]:
    def whole(text: str) -> int:
        value = int(text)
        if not 0 <= value <= top:
            raise ValueError
        return value

    return whole


_mode, _duty, _analog = _whole(255), _whole(2**32 - 1), _whole(1023)


def _reading(text: str) -> int | None:
    return _analog(text) if text else None  # empty where the port had no reading


def _angle(text: str) -> float | None:
    return _real(text) if text else None  # empty before the servo's first command


def _bit(text: str) -> bool:
    if text not in ("0", "1"):
        raise ValueError
    return text == "1"


_EXPECTED = {
    _real: "a finite number within single precision",
    _mode: "a whole number from 0 to 255",
    _duty: f"a whole number from 0 to {2**32 - 1}",
    _reading: "a reading from 0 to 1023, or nothing",
    _bit: "0 or 1",
    _angle: "an angle in degrees, or nothing",
}


class _RowReader:
    """Makes ticks of a trace's rows, given its header's names, what its
    columns hold (in the form of ``tarvik._sim.trace_columns_of``) and the
    world's zone names."""

    def __init__(self, names: list[str], columns: list, zones: list[str], pieces: list[str] = ()) -> None:
        found: dict[TraceField, list[tuple[object, int]]] = collections.defaultdict(list)
        named_fields = (TraceField.zone, TraceField.piece_x, TraceField.piece_y, TraceField.piece_heading)
        for position, column in enumerate(columns):
            if column is not None:
                field, number, label = column
                found[field].append((label if field in named_fields else number, position))

        def first(field: TraceField) -> dict:
            """The first column of each wheel, port or zone holding ``field``."""
            return dict(reversed(found[field]))

        wheels = first(TraceField.wheel)
        self._wheels = [wheels[wheel] for wheel in sorted(wheels)]
        modes, duties = first(TraceField.motor_mode), first(TraceField.motor_duty)
        self._motors = [(modes[port], duties[port]) for port in sorted(modes.keys() & duties.keys())]
        sensors = dict(found[TraceField.sensor])  # the last column of each port
        self._sensors = [sensors.get(port) for port in range(_PORTS)]
        self._contact = first(TraceField.contact).get(0)
        servos = first(TraceField.servo)
        self._servos = [servos.get(port) for port in range(_SERVOS)]
        self._digital = sorted(first(TraceField.digital).items())
        named = first(TraceField.zone)
        self._zones = [(bit, named[name]) for bit, name in enumerate(zones) if name in named]
        # The world's pieces, each (x, y, heading) column, where the trace has all three.
        axes = [first(field) for field in named_fields[1:]]
        self._pieces = [tuple(axis[name] for axis in axes) for name in pieces if all(name in axis for axis in axes)]
        self._names = names
        # How each column a tick takes is read, in the header's order.
        parsers = dict.fromkeys(range(len(_POSE)), _real) | dict.fromkeys(self._wheels, _real)
        parsers |= {m: _mode for m, _d in self._motors} | {d: _duty for _m, d in self._motors}
        parsers |= {i: _reading for i in self._sensors if i is not None}
        parsers |= {i: _bit for i in [self._contact, *(column for _bit, column in self._zones)] if i is not None}
        parsers |= {i: _real for columns in self._pieces for i in columns}
        parsers |= {i: _angle for i in self._servos if i is not None}
        parsers |= {i: _bit for _port, i in self._digital}
        self._parsers = sorted(parsers.items())

    def tick(self, index: int, row: list[str]) -> Tick:
        """The tick of ``row``; ValueError saying what is wrong with it."""
        if len(row) != len(self._names):
            raise ValueError(f"{len(row)} values where the header names {len(self._names)}")
        try:
            return Tick(
                index=index,
                time=_real(row[0]),
                x=_real(row[1]),
                y=_real(row[2]),
                heading=_real(row[3]),
                wheel_speeds=tuple(_real(row[i]) for i in self._wheels),
                motors=tuple((_mode(row[m]), _duty(row[d])) for m, d in self._motors),
                sensors=tuple(None if i is None else _reading(row[i]) for i in self._sensors),
                contact=self._contact is not None and _bit(row[self._contact]),
                zones=sum(_bit(row[column]) << bit for bit, column in self._zones),
                pieces=tuple(tuple(_real(row[i]) for i in columns) for columns in self._pieces),
                servos=tuple(None if i is None else _angle(row[i]) for i in self._servos),
                digital=sum(_bit(row[column]) << port for port, column in self._digital),
            )
        except ValueError:
            raise ValueError(self._fault(row)) from None

    def _fault(self, row: list[str]) -> str:
        """What is wrong with the first faulty value of ``row``."""
        for position, parse in self._parsers:
            try:
                parse(row[position])
            except ValueError:
                value = row[position]
                shown = repr(value if len(value) <= 40 else value[:40] + "...")
                return f"{self._names[position]} is {shown}, not {_EXPECTED[parse]}"
        raise AssertionError("a row that reads is not faulty")
