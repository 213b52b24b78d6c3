"""The description of a simulated robot and its table.

A ``World`` is plain data: nothing touches the hardware until it is passed
to :func:`tarvik.sim.attach`. Every field is a keyword of the constructor and
a read-write property, checked when it is set; :meth:`World.as_dict` checks the
whole description once more, so nothing that slipped into the lists of walls,
lines, sensors or zones by hand reaches the simulation unchecked.

The simulation computes in single precision, so numbers must be finite as
single-precision floats too (below about 3.4e38 in magnitude), and values
that must be positive must stay positive when rounded to one.
"""

from __future__ import annotations

import collections
import itertools
import math
import struct

from tarvik import _sim

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

_ANALOG_PORTS = range(_sim.ANALOG_PORTS)
_DIGITAL_PORTS = range(_sim.DIGITAL_PORTS)
_INPUT_KINDS = _sim.INPUT_KINDS
_ANALOG_TOP = 1023  # the largest value of an analog input
_DRIVES = _sim.DRIVES
_SENSOR_KINDS = _sim.SENSOR_KINDS
MAX_ZONES = _sim.MAX_ZONES  # the most zones a world has
_ZONE_NAME = r"[A-Za-z0-9_-]{1,32}"  # compiled on first use, not at start-up


class Zone(collections.namedtuple("Zone", ("name", "x1", "y1", "x2", "y2"))):
    """A named rectangle of the table, in cm, its corners in order
    (``x1 < x2``, ``y1 < y2``). Its fields read by name, by position or by
    key, as a sensor's do: ``zone.name == zone[0] == zone["name"]``."""

    __slots__ = ()

    def __getitem__(self, key):
        if isinstance(key, str):
            if key not in self._fields:
                raise KeyError(key)
            return getattr(self, key)
        return tuple.__getitem__(self, key)


def _shown(value: Any, depth: int = 0) -> str:
    """``repr(value)`` for a message, kept short: long text and long or deep
    lists, tuples and dicts are cut off with "...", and an integer too long
    to print whole (Python prints at most 4,300 digits) is described."""
    kind = type(value)
    if kind is int and value.bit_length() > 64:
        return f"<an integer of {value.bit_length()} bits>"
    if kind is str:
        return repr(value) if len(value) <= 60 else repr(value[:60]) + "..."
    if kind in (list, tuple, dict):
        opening, closing = {list: "[]", tuple: "()", dict: "{}"}[kind]
        if not value:
            return opening + closing
        if depth >= 3:
            return f"{opening}...{closing}"
        if kind is dict:
            parts = [f"{_shown(k, depth + 1)}: {_shown(v, depth + 1)}" for k, v in itertools.islice(value.items(), 8)]
        else:
            parts = [_shown(v, depth + 1) for v in itertools.islice(value, 8)]
        if len(value) > 8:
            parts.append("...")
        elif kind is tuple and len(value) == 1:
            return f"({parts[0]},)"
        return opening + ", ".join(parts) + closing
    text = repr(value)
    return text if len(text) <= 200 else text[:200] + "..."


# The largest single-precision float: anything no larger in magnitude is
# finite in the simulation.
_FLOAT_MAX = 3.4028234663852886e38
_PLAIN = (int, float)


def _single(value: float) -> float:
    """`value` rounded to single precision (infinite beyond its range)."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def _is_real(value: Any) -> bool:
    """Whether ``value`` is a real number and not a bool."""
    kind = type(value)
    if kind is float or kind is int:
        return True
    # numbers is read only for the rare other kinds: it costs start-up time.
    import numbers

    return kind is not bool and isinstance(value, numbers.Real)


def _is_integer(value: Any) -> bool:
    """Whether ``value`` is an integer and not a bool."""
    kind = type(value)
    if kind is int:
        return True
    import numbers

    return kind is not bool and isinstance(value, numbers.Integral)


def _finite(field: str, value: Any) -> float:
    if not _is_real(value):
        raise ValueError(f"{field} must be a number, got {_shown(value)}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(_single(number)):
        raise ValueError(f"{field} must be finite, got {_shown(value)}")
    return number


def _non_negative(field: str, value: Any) -> float:
    number = _finite(field, value)
    if number < 0:
        raise ValueError(f"{field} must not be negative, got {_shown(value)}")
    return number


def _positive(field: str, value: Any) -> float:
    number = _finite(field, value)
    if not _single(number) > 0:
        raise ValueError(f"{field} must be positive, got {_shown(value)}")
    return number


def _fraction(field: str, value: Any) -> float:
    number = _finite(field, value)
    if not 0 <= number <= 1:
        raise ValueError(f"{field} must be in 0..1, got {_shown(value)}")
    return number


def _items(
    value: Any, subject: str, expected: str, count: int | None = None, text: tuple[type, ...] = (str, bytes)
) -> tuple:
    """The items of ``value``, a sequence (of ``count`` items, when given);
    ValueError "``subject`` must be ``expected``, got ..." for anything
    else, among them ``text`` kinds, which iterate but are not meant as
    sequences here."""
    if not isinstance(value, text):
        try:
            items = tuple(value)
        except TypeError:
            pass
        else:
            if count is None or len(items) == count:
                return items
    raise ValueError(f"{subject} must be {expected}, got {_shown(value)}")


def _numbers(field: str, value: Any, count: int, check=_finite) -> tuple[float, ...]:
    items = _items(value, field, f"{count} numbers", count)
    return tuple(check(field, item) for item in items)


def _port(field: str, value: Any, ports: range) -> int:
    if not _is_integer(value) or int(value) not in ports:
        raise ValueError(f"{field} must be a port in {ports.start}..{ports.stop - 1}, got {_shown(value)}")
    return int(value)


def _text(field: str, value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{field} must be text, got {_shown(value)}")
    return value


def _drive(field: str, value: Any) -> str:
    if not isinstance(value, str) or value not in _DRIVES:
        raise ValueError(f"{field} must be {' or '.join(map(repr, _DRIVES))}, got {_shown(value)}")
    return value


def _odometry(field: str, value: Any) -> str:
    if not isinstance(value, str) or value not in _sim.ODOMETRY:
        raise ValueError(f"{field} must be {' or '.join(map(repr, _sim.ODOMETRY))}, got {_shown(value)}")
    return value


def _integer(low: int, high: int):
    def check(field: str, value: Any) -> int:
        if not _is_integer(value) or not low <= value <= high:
            raise ValueError(f"{field} must be an integer in {low}..{high}, got {_shown(value)}")
        return int(value)

    return check


def _switch(field: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{field} must be True or False, got {_shown(value)}")
    return value


def _flag(field: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{field} entries must be True or False, got {_shown(value)}")
    return value


_BOUNDS = {"finite": _finite, "non_negative": _non_negative, "positive": _positive, "fraction": _fraction}


def _wheel_count(drive: str) -> int:
    return len(_DEFAULTS[drive]["wheel_ports"])


class _Row:
    """One field of the simulation's field table (``_sim.world_fields()``)."""

    __slots__ = ("key", "doc", "kind", "bound", "count", "low", "high")

    def __init__(self, key: str, doc: str, kind: str, bound: str, count: int, low: int, high: int) -> None:
        self.key = key
        self.doc = doc
        self.kind = kind  # text, drive, number, numbers, integer, switch, ports, flags, odometry or factors
        self.bound = bound  # of a number: finite, non_negative, positive or fraction
        self.count = count  # of numbers
        self.low = low  # the range of an integer or a port
        self.high = high

    def checker(self):
        """The check of one value of this field: ``check(field, value)``
        gives the value as a World keeps it, or raises ValueError naming
        the field. Per-wheel fields are checked entry by entry."""
        if self.kind in ("number", "factors"):
            return _BOUNDS[self.bound]
        if self.kind == "numbers":
            count, bound = self.count, _BOUNDS[self.bound]
            return lambda field, value: _numbers(field, value, count, bound)
        if self.kind == "integer":
            return _integer(self.low, self.high)
        if self.kind == "ports":
            ports = range(self.low, self.high + 1)
            return lambda field, value: _port(field, value, ports)
        return {"text": _text, "drive": _drive, "switch": _switch, "flags": _flag, "odometry": _odometry}[self.kind]


_ROWS = tuple(_Row(*row) for row in _sim.world_fields())
_DEFAULTS = {drive: _sim.world_defaults(drive) for drive in _DRIVES}
FIELDS = tuple(row.key for row in _ROWS)  # every field, in the order a world file lists them
_LISTS = ("walls", "lines", "sensors", "zones", "pieces", "bumpers", "inputs", "grippers")
_SERVO_PORTS = range(_sim.SERVO_PORTS)
_PIECE_SHAPES = _sim.PIECE_SHAPES
_TABLE_LISTS = ("walls", "lines", "zones", "pieces")  # a match's robots share them, with the table
_TABLE_KEYS = frozenset(("table", *_TABLE_LISTS))
# What a robot of a match carries of its own: the other lists. Of those,
# inputs may be the table's too (a start button for all): every robot gets
# the table's after its own; the rest a robot only carries.
_ROBOT_LISTS = tuple(key for key in _LISTS if key not in _TABLE_LISTS)
_CARRIED_LISTS = tuple(key for key in _ROBOT_LISTS if key != "inputs")
_PER_WHEEL_KINDS = ("ports", "flags", "factors")
# A piece's free slide is stepped in every robot's tick of a moment, so with
# several robots it would come to rest too soon: such worlds are refused.
_MATCH_PIECES = "pieces are simulated with one robot only: a world of several robots holds none"


class _Default:
    """The default of a field whose default depends on the others: the
    drive's wheels, or a start not given yet."""

    def __repr__(self) -> str:
        return "<default>"


_UNSET = _Default()


class _Field:
    """A checked field of a World, kept in its ``_values``."""

    def __init__(self, row: _Row) -> None:
        self.key = row.key
        self.row = row
        self._check = row.checker()

    def __get__(self, world: World | None, owner: type | None = None) -> Any:
        if world is None:
            return _DEFAULTS["differential"][self.key]
        return world._values[self.key]

    def __set__(self, world: World, value: Any) -> None:
        world._values[self.key] = self.check(world, value)

    def check(self, world: World, value: Any) -> Any:
        """``value`` as ``world`` keeps it in this field, or ValueError."""
        return self._check(self.key, value)


class _Drive(_Field):
    def __set__(self, world: World, value: Any) -> None:
        values = world._values
        values[self.key] = drive = self._check(self.key, value)
        # Ports and flags for another number of wheels cannot be kept.
        for row in _ROWS:
            if row.kind in _PER_WHEEL_KINDS and row.key in values and len(values[row.key]) != _wheel_count(drive):
                values[row.key] = _DEFAULTS[drive][row.key]


class _PerWheel(_Field):
    """One entry per wheel of the world's drive; by default the drive's own."""

    def __get__(self, world: World | None, owner: type | None = None) -> Any:
        return _UNSET if world is None else world._values[self.key]

    def check(self, world: World, value: Any) -> tuple:
        drive = world._values["drive"]
        if value is _UNSET:
            return _DEFAULTS[drive][self.key]
        count = _wheel_count(drive)
        items = _items(value, self.key, f"a tuple of {count}")
        if len(items) != count:
            raise ValueError(f"{self.key} must have {count} entries for a {drive} drive, got {_shown(value)}")
        checked = tuple(self._check(self.key, item) for item in items)
        return _distinct_ports(checked) if self.row.kind == "ports" else checked


class _Start(_Field):
    """The start pose: once given, held clear of the walls."""

    def __get__(self, world: World | None, owner: type | None = None) -> Any:
        return _UNSET if world is None else world._values[self.key]

    def __set__(self, world: World, value: Any) -> None:
        if value is _UNSET:
            # Only a placeholder until a start is given, checked with the
            # rest at attach.
            world._values[self.key] = _DEFAULTS["differential"][self.key]
            return
        start = self._check(self.key, value)
        world._start_clear_of_walls(start, world.walls)
        world._values[self.key] = start
        object.__setattr__(world, "_start_given", True)


class _List:
    """The walls, lines, sensors or zones of a World: a list, its entries
    checked when the list is assigned."""

    def __init__(self, key: str) -> None:
        self.key = key

    def __get__(self, world: World | None, owner: type | None = None) -> Any:
        return () if world is None else world._values[self.key]

    def __set__(self, world: World, value: Any) -> None:
        items = _checked_list(self.key, value)
        if self.key == "zones":
            items = _checked_zones(items, world.table)
        elif self.key == "walls" and world._start_given:
            world._start_clear_of_walls(world.start, items)
        world._values[self.key] = items


def _declared(row: _Row) -> _Field:
    if row.key == "start":
        return _Start(row)
    if row.kind == "drive":
        return _Drive(row)
    return _PerWheel(row) if row.kind in _PER_WHEEL_KINDS else _Field(row)


# The fields, each a checked descriptor, in the order the constructor sets
# them: the drive first (the per-wheel fields follow it), the lists after
# the table (zones lie on it) and the start last (it is held clear of the
# walls). Each starts from what it gives when read on the class. The
# constructor is World's own: it refuses unknown keywords with a ValueError.
_ORDER = sorted(_ROWS, key=lambda row: (row.kind != "drive", row.key == "start"))
_Fields = type(
    "_Fields",
    (),
    {
        **{row.key: _declared(row) for row in _ROWS},
        **{key: _List(key) for key in _LISTS},
        "__doc__": "The checked fields of a World.",
        "__module__": __name__,
    },
)
_INIT = tuple(
    (key, getattr(_Fields, key)) for key in [*(row.key for row in _ORDER if row.key != "start"), *_LISTS, "start"]
)


class World(_Fields):
    """A robot (drive, wheels, footprint, sensors) on a table (walls, lines,
    zones, pieces).

    Fields (constructor keywords and checked read-write properties; table
    lengths in cm, wheel geometry in m, angles in rad), with their defaults:

    {fields}

    ``position_control`` simulates the motor firmware's position moves
    (``move_to_position``, ``move_relative``, ``is_done``,
    ``reset_position_counter``) and ``IMU.get_heading``; with it, a wheel
    that a wall holds back stops counting; without it they do nothing.

    ``walls`` and ``lines`` are lists of ``(x1, y1, x2, y2, width)`` tuples
    (a line given a reflectance has it sixth),
    ``sensors``, ``bumpers``, ``inputs`` and ``grippers`` lists of dicts,
    ``zones`` a list of :class:`Zone` ``(name, x1, y1, x2, y2)`` tuples and
    ``pieces`` a list of dicts (the arguments of :meth:`add_piece`), filled
    by the ``add_*`` methods.

    ``servo_speed`` (deg/s) simulates the servos: each moves to its target
    at that speed, and ``set_smooth_position`` at its own; ``get_position``
    reads the angle reached, and the trace has an ``s<port>`` column per
    servo. Without it (0) servos move at once, as without a world, unless
    the world has a gripper: its servos are simulated too, moving at once.
    Changing ``drive`` to one with another number of wheels resets
    ``wheel_ports``, ``wheel_inverted`` and ``wheel_scale`` to that drive's
    defaults; set them after the drive.

    ``odometry`` up to ``gyro_bias`` make the robot err as a real one does
    (encoder odometry, wheels that differ and slip, noisy sensors that lag,
    a gyro bias), every draw from ``seed``; all are off by default. Sensors
    may carry their own ``noise``, ``latency`` and, by kind, ``beam`` and
    ``dropout`` (range) or ``spot`` (line).

    The robot must start clear of every wall: its footprint, placed at the
    start pose with its heading and ``pose_offset``, may not reach into a
    wall (thick walls count whole) nor across the table's border, and the
    start itself must lie on the table. A footprint that only touches a wall,
    edge on edge, is clear: that is where the simulation stops a robot driven
    against it. The test is the simulation's own contact test. A start given
    to the constructor or set as ``start``, and a wall added once a start is
    given, are checked against the walls at once (ValueError naming
    ``start`` and the wall, and nothing is changed); the table is checked
    with the whole description by :meth:`as_dict`, which
    :func:`tarvik.sim.attach` calls, because the table, the footprint and the
    start may be set in any order.
    """

    # Whether a start was given: walls are checked against it as they are
    # added. The default start is only a placeholder until then.
    _start_given = False

    def __init__(self, drive: str = "differential", **fields: Any) -> None:
        unknown = fields.keys() - _KEYWORDS
        if unknown:
            raise ValueError(f"unknown World field(s): {', '.join(sorted(unknown))}")
        object.__setattr__(self, "_values", {})
        fields["drive"] = drive
        for field, default in _INIT:
            setattr(self, field, fields.get(field, default))

    def __setattr__(self, field: str, value: Any) -> None:
        if field not in _SETTABLE:
            raise ValueError(f"unknown World field {field!r}")
        object.__setattr__(self, field, value)

    # --- the table and the sensors ------------------------------------------

    def add_wall(self, x1: float, y1: float, x2: float, y2: float, width: float = 0.0) -> None:
        """A wall from (x1, y1) to (x2, y2) in cm; ``width`` is its thickness.

        Once a start is given, a wall that the robot's footprint at the start
        would reach into is refused (ValueError naming ``start`` and the
        wall) and not added."""
        wall = _segment("wall", (x1, y1, x2, y2, width))
        if self._start_given:
            # The walls before it were checked as they came.
            self._start_clear_of_walls(self.start, [wall], first=len(self.walls))
        self.walls.append(wall)

    def _add_checked_segments(self, field: str, segments: list[tuple]) -> None:
        """Adds walls or lines already checked into plain tuples (as
        ``_segment`` gives them), with no start given yet."""
        assert not self._start_given
        getattr(self, field).extend(segments)

    def add_line(
        self, x1: float, y1: float, x2: float, y2: float, width: float = 1.0, reflectance: float | None = None
    ) -> None:
        """A floor line from (x1, y1) to (x2, y2) in cm, ``width`` cm wide;
        ``reflectance`` (0..1) is what a line sensor sees of it, 0 (black)
        when not given."""
        line = (x1, y1, x2, y2, width) if reflectance is None else (x1, y1, x2, y2, width, reflectance)
        self.lines.append(_segment("line", line))

    def add_zone(self, name: str, x1: float, y1: float, x2: float, y2: float) -> None:
        """A named rectangle of the table with corners (x1, y1) and (x2, y2)
        in cm, given in any order, for goals and checkpoints.

        The robot is in the zone while its pose point lies in the rectangle,
        edges included; the zone does not touch its motion. Names are
        unique, 1 to 32 letters, digits, ``_`` or ``-`` (they name the
        trace's ``in_<name>`` column); a zone has an area, and on a table
        with a size it lies wholly on the table (checked again at attach,
        as the table may change). At most 64 zones. A zone that breaks a
        rule raises ValueError naming it and is not added."""
        zone = _zone((name, x1, y1, x2, y2))
        self.zones.append(_checked_zones(self.zones + [zone], self.table)[-1])

    # --- the robots of a match ----------------------------------------------

    @property
    def robots(self) -> tuple[World, ...]:
        """The robots of a match, each a World of its own robot, in the
        world's robot order; none in a world of one robot."""
        return tuple(self._values.get("robots", ()))

    def add_robot(self, name: str, drive: str = "differential", **fields: Any) -> World:
        """Adds a robot of a match on this world's table and returns its own
        :class:`World`, to which sensors are added (``add_range_sensor``).

        ``name`` is 1 to 32 letters, digits, ``_`` or ``-``, unique among
        the robots (it names the robot's trace columns); ``fields`` are any
        robot fields of a one-robot world, ``sensors``, ``bumpers``,
        ``inputs`` and ``grippers`` among them. The table,
        its walls, lines, zones and pieces are this world's (they are
        refused here; a second robot is refused on a table with pieces). The robot must
        start on the table, clear of the walls and of the other robots (touching is fine); :meth:`as_dict` checks it all
        again. A robot that breaks a rule raises ValueError naming it and is
        not added."""
        import re

        if not isinstance(name, str) or not re.fullmatch(_ZONE_NAME, name):
            raise ValueError(f"robot name {_shown(name)} must be 1-32 letters, digits, _ or -")
        if any(robot.name == name for robot in self.robots):
            raise ValueError(f"robot name {name!r} is given twice")
        shared = next((key for key in ("table", "name", *_TABLE_LISTS) if key in fields), None)
        if shared is not None:
            raise ValueError(f"robot {name!r}: {shared} belongs to the match's world")
        own = {key: fields.pop(key) for key in _ROBOT_LISTS if key in fields}
        try:
            robot = World(drive, **fields)
            for key, entries in own.items():
                setattr(robot, key, entries)
        except ValueError as error:
            raise ValueError(f"robot {name!r}: {error}") from None
        robot.name = name
        robots = [*self.robots, robot]
        self._robot_descriptions(robots)
        self._values["robots"] = robots
        return robot

    def robot_world(self, name: str) -> World:
        """The world of one robot of a match: the robot named ``name`` on
        this world's table, with its walls, lines, zones and pieces, and the
        table's inputs after its own (a copy).
        KeyError if the world has no such robot."""
        import copy

        for robot in self.robots:
            if robot.name == name:
                alone = copy.deepcopy(robot)
                alone._values.update({key: copy.deepcopy(self._values[key]) for key in ("table", *_TABLE_LISTS)})
                alone._values["inputs"] += copy.deepcopy(self._values["inputs"])
                object.__setattr__(alone, "_start_given", True)
                return alone
        raise KeyError(f"the world has no robot {name!r}")

    def _robot_descriptions(self, robots: list[World]) -> list[dict[str, Any]]:
        """Each robot's checked description on this world's table (the
        table's own keys left out), the robots checked together."""
        import copy

        if len(robots) > 1 and self.pieces:
            raise ValueError(_MATCH_PIECES)
        descriptions = []
        for robot in robots:
            on_table = copy.deepcopy(robot)
            on_table._values.update({key: self._values[key] for key in ("table", *_TABLE_LISTS)})
            on_table._values["inputs"] = robot.inputs + self.inputs
            try:
                values = on_table.as_dict()
            except ValueError as error:
                raise ValueError(f"robot {robot.name!r}: {error}") from None
            values["inputs"] = values["inputs"][: len(robot.inputs)]  # the table's are the world's
            descriptions.append({key: value for key, value in values.items() if key not in _TABLE_KEYS})
        _sim.check_world({"table": self.table, "robots": descriptions})
        return descriptions

    def add_piece(
        self,
        name: str,
        x: float,
        y: float,
        *,
        shape: str = "disc",
        radius: float | None = None,
        size: tuple[float, float] | None = None,
        heading: float = 0.0,
        mass: float = 0.05,
        friction: float = 0.3,
    ) -> None:
        """A piece on the table that the robot pushes: a disc of ``radius``
        cm or a box of ``size`` (width across, length along its heading, cm),
        its centre at (x, y) cm, turned ``heading`` rad, of ``mass`` kg and
        floor friction coefficient ``friction``.

        Names are unique among pieces and zones, 1 to 32 letters, digits,
        ``_`` or ``-`` (they name the trace's ``<name>_x`` columns). A piece
        starts on the table, clear of the walls, of the other pieces and
        (checked at attach, as the start may change) of the robot. A piece
        that breaks a rule raises ValueError naming it and is not added, as
        is any piece of a world of several robots."""
        if len(self.robots) > 1:
            raise ValueError(f"piece {_shown(name)}: {_MATCH_PIECES}")
        piece = _piece(
            {
                "name": name,
                "shape": shape,
                "radius": radius,
                "size": size,
                "x": x,
                "y": y,
                "heading": heading,
                "mass": mass,
                "friction": friction,
            }
        )
        _check_pieces(self._values | {"pieces": self.pieces + [piece]}, robot=False)
        self.pieces.append(piece)

    def add_line_sensor(
        self,
        port: int,
        mount_x: float,
        mount_y: float,
        name: str = "",
        noise: float | None = None,
        spot: float | None = None,
        latency: float | None = None,
    ) -> None:
        """A line sensor on an analog port: 1023 times the reflectance it
        sees, by default 0 over a line and 1023 elsewhere.

        ``noise``, ``spot`` and ``latency`` are this sensor's own
        ``line_noise``, ``line_spot`` and ``sensor_latency``; not given, the
        world's. A port that has a sensor already is refused (ValueError):
        one analog port reads one sensor."""
        self._add_sensor(
            {
                "kind": "line",
                "port": port,
                "mount_x": mount_x,
                "mount_y": mount_y,
                "name": name,
                **_given(noise=noise, spot=spot, latency=latency),
            }
        )

    def add_range_sensor(
        self,
        port: int,
        mount_x: float,
        mount_y: float,
        angle: float = 0.0,
        max_range: float = 80.0,
        name: str = "",
        noise: float | None = None,
        beam: float | None = None,
        dropout: float | None = None,
        latency: float | None = None,
    ) -> None:
        """A range sensor on an analog port, looking ``angle`` rad off the heading.

        ``noise``, ``beam``, ``dropout`` and ``latency`` are this sensor's
        own ``range_noise``, ``range_beam``, ``range_dropout`` and
        ``sensor_latency``; not given, the world's. A port that has a sensor
        already is refused (ValueError): one analog port reads one sensor.
        ``angle`` is in radians (a value beyond a full turn is told on
        standard error at attach)."""
        self._add_sensor(
            {
                "kind": "range",
                "port": port,
                "mount_x": mount_x,
                "mount_y": mount_y,
                "angle": angle,
                "max_range": max_range,
                "name": name,
                **_given(noise=noise, beam=beam, dropout=dropout, latency=latency),
            }
        )

    def _add_sensor(self, entry: dict[str, Any]) -> None:
        sensor = _sensor(entry)
        _one_sensor_per_port(self.sensors + [sensor])
        _one_source_per_port(self.sensors + [sensor], self.bumpers, self.inputs)
        self.sensors.append(sensor)

    def add_bumper(
        self, port: int, x1: float, y1: float, x2: float, y2: float, pressed: bool = True, name: str = ""
    ) -> None:
        """A bump switch on a digital port (0..15): its lever is the segment
        from (x1, y1) to (x2, y2) in the body frame in which sensors are
        mounted, cm. The port reads ``pressed`` while the lever touches or
        overlaps a wall or the table's border (within 0.1 cm), and the other
        level otherwise; ``pressed=False`` is a switch wired active-low.
        ``name`` names its trace column ``d<port>_<name>``. One switch to a
        port: a port that has a bumper or a digital input is refused."""
        bumper = _bumper({"port": port, "x1": x1, "y1": y1, "x2": x2, "y2": y2, "pressed": pressed, "name": name})
        _one_source_per_port(self.sensors, self.bumpers + [bumper], self.inputs)
        self.bumpers.append(bumper)

    def add_gripper(
        self,
        servo: int,
        x: float,
        y: float,
        open: float = 90.0,
        closed: float = 0.0,
        width: float = 8.0,
        depth: float = 5.0,
    ) -> None:
        """A claw driven by servo port ``servo`` (0..3). Its mouth is the
        rectangle ``depth`` cm along the heading and ``width`` cm across,
        centred on (x, y) in the body frame in which sensors are mounted; its
        jaws stand ``width`` apart at the servo angle ``open`` and shut at
        ``closed`` (degrees), following the servo's simulated angle, which
        takes time (``servo_speed``, or a smooth move's speed). A piece whose
        centre lies in the mouth as the jaws close onto its width is held:
        it moves with the robot, and the robot stops before it would enter a
        wall. Opening beyond its width, or disabling the servo, lets it go
        where it is; before the servo's first command the jaws stand open.
        One claw to a servo."""
        gripper = _gripper(
            {"servo": servo, "x": x, "y": y, "open": open, "closed": closed, "width": width, "depth": depth}
        )
        _one_gripper_per_servo(self.grippers + [gripper])
        self.grippers.append(gripper)

    def add_input(self, port: int, at: float, value: int, kind: str = "digital") -> None:
        """What the world itself does to an input at a time: from ``at``
        simulated seconds after the attach on, the port reads ``value``
        (a digital port 0..15: 0 or 1; an analog port 0..5, ``kind="analog"``:
        0..1023). A start button pressed at 0.5 s and let go at 0.7 s is two
        entries. Before a port's first entry it reads its register, as a port
        without inputs does. A digital input on a bumper's port, or an analog
        one on a sensor's port, is refused."""
        entry = _input({"port": port, "kind": kind, "at": at, "value": value})
        _one_source_per_port(self.sensors, self.bumpers, self.inputs + [entry])
        self.inputs.append(entry)

    def _start_clear_of_walls(self, start: tuple[float, float, float], walls: list, first: int = 0) -> None:
        """Raises ValueError if the footprint at ``start`` reaches into one
        of ``walls``, named as ``walls[first + i]``; the table is left to
        :meth:`as_dict`."""
        _start_clear(
            {
                "start": start,
                "footprint": self.footprint,
                "pose_offset": self.pose_offset,
                "table": (0.0, 0.0),
                "walls": walls,
                "first_wall": first,
            }
        )

    def __deepcopy__(self, memo: dict) -> World:
        # Fields hold text, numbers and tuples of them, and entries checked
        # into plain tuples: only what may have been put in by hand, and
        # the sensors' dicts, need copying.
        import copy

        values = dict(self._values)
        for field in _LISTS:
            values[field] = [item if _immutable(item) else copy.deepcopy(item, memo) for item in values[field]]
        if "robots" in values:
            values["robots"] = [copy.deepcopy(robot, memo) for robot in values["robots"]]
        other = object.__new__(World)
        object.__setattr__(other, "_values", values)
        object.__setattr__(other, "_start_given", self._start_given)
        return other

    def as_dict(self) -> dict[str, Any]:
        """Everything the simulation needs, as plain values, checked again.

        Raises ValueError naming the field if anything in the description is
        not valid (also entries put into ``walls``, ``lines``, ``sensors``
        or ``zones`` by hand), naming the zone if a zone does not lie wholly
        on the table, and naming ``start`` if the robot does not start on
        the table, clear of its border and of every wall."""
        values = dict(self._values)
        for field in _CHECKED:  # the drive first: the per-wheel fields follow it
            values[field.key] = field.check(self, values[field.key])
        for field in _LISTS:
            values[field] = _checked_list(field, values[field])
        _one_sensor_per_port(values["sensors"])
        _one_source_per_port(values["sensors"], values["bumpers"], values["inputs"])
        _one_gripper_per_servo(values["grippers"])
        values["zones"] = _checked_zones(values["zones"], values["table"])
        if "robots" in values:
            # A match's robots are its robots: the world's own start is none,
            # and what a robot carries is given with that robot.
            own = next((key for key in _CARRIED_LISTS if values[key]), None)
            if own is not None:
                raise ValueError(f"{own} of a match belong to its robots: give them with the robot")
            values["robots"] = self._robot_descriptions(values["robots"])
            return values
        _start_on_table(values["start"], values["table"])
        _start_clear(values)
        if values["pieces"]:
            _check_pieces(values)
        return values

    def __repr__(self) -> str:
        return (
            f"World(drive={self.drive!r}, table={self.table}, start={self.start}, "
            f"{len(self.walls)} walls, {len(self.lines)} lines, {len(self.sensors)} sensors, "
            f"{len(self.zones)} zones"
            + (f", {len(self.pieces)} pieces" if self.pieces else "")
            + (f", {len(self.bumpers)} bumpers" if self.bumpers else "")
            + (f", {len(self.inputs)} inputs" if self.inputs else "")
            + (f", {len(self.grippers)} grippers" if self.grippers else "")
            + ")"
        )


_KEYWORDS = frozenset(FIELDS)
_SETTABLE = _KEYWORDS | frozenset(_LISTS)
_CHECKED = tuple(_Fields.__dict__[row.key] for row in _ORDER)


def _default_text(row: _Row) -> str:
    if row.kind in _PER_WHEEL_KINDS:
        return " or ".join(repr(_DEFAULTS[drive][row.key]) for drive in _DRIVES)
    return repr(_DEFAULTS["differential"][row.key])


if World.__doc__:
    World.__doc__ = World.__doc__.replace(
        "{fields}", "\n    ".join(f"- ``{row.key}``: {row.doc}; {_default_text(row)}" for row in _ROWS)
    )


def _immutable(item: Any) -> bool:
    """Whether ``item`` is a tuple (or zone) of numbers and text only."""
    return type(item) in (tuple, Zone) and all(type(v) in _PLAIN or type(v) is str for v in item)


def _distinct_ports(ports: tuple[int, ...]) -> tuple[int, ...]:
    if len(set(ports)) != len(ports):
        raise ValueError(f"wheel_ports must name a different motor port for each wheel, got {ports!r}")
    return ports


def _one_sensor_per_port(sensors: list[dict[str, Any]]) -> None:
    seen: dict[int, dict[str, Any]] = {}
    for sensor in sensors:
        other = seen.setdefault(sensor["port"], sensor)
        if other is not sensor:
            raise ValueError(
                f"sensors must name a different analog port for each sensor, got port {sensor['port']} for "
                f"a {other['kind']} sensor and a {sensor['kind']} sensor"
            )


def _one_source_per_port(sensors: list[dict], bumpers: list[dict], inputs: list[dict]) -> None:
    """Raises ValueError for two bumpers on one digital port, a digital
    input on a bumper's port or an analog input on a sensor's port."""
    bumper_ports: set[int] = set()
    for bumper in bumpers:
        if bumper["port"] in bumper_ports:
            raise ValueError(f"digital port {bumper['port']} has a bumper already; one digital port reads one switch")
        bumper_ports.add(bumper["port"])
    sensor_ports = {sensor["port"] for sensor in sensors}
    for entry in inputs:
        if entry["kind"] == "digital" and entry["port"] in bumper_ports:
            raise ValueError(f"digital port {entry['port']} has a bumper; one digital port reads one switch")
        if entry["kind"] == "analog" and entry["port"] in sensor_ports:
            raise ValueError(f"analog port {entry['port']} has a sensor; one analog port reads one sensor")


def _one_gripper_per_servo(grippers: list[dict]) -> None:
    servos: set[int] = set()
    for gripper in grippers:
        if gripper["servo"] in servos:
            raise ValueError(f"servo {gripper['servo']} drives a gripper already; one claw to a servo")
        servos.add(gripper["servo"])


def _gripper(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"grippers entries must be dicts, got {_shown(value)}")
    keys = ("servo", "x", "y", "open", "closed", "width", "depth")
    unknown = set(value) - set(keys)
    if unknown:
        raise ValueError(f"unknown gripper field(s): {', '.join(sorted(map(str, unknown)))}")
    defaults = {"open": 90.0, "closed": 0.0, "width": 8.0, "depth": 5.0}
    entry = {
        "servo": _port("gripper servo", value.get("servo"), _SERVO_PORTS),
        **{key: _finite(f"gripper {key}", value.get(key, defaults.get(key))) for key in ("x", "y", "open", "closed")},
        **{key: _positive(f"gripper {key}", value.get(key, defaults[key])) for key in ("width", "depth")},
    }
    if _single(entry["open"]) == _single(entry["closed"]):
        raise ValueError(f"gripper open and closed must be different angles, got {entry['open']:g} for both")
    return entry


def _bumper(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"bumpers entries must be dicts, got {_shown(value)}")
    unknown = set(value) - {"port", "x1", "y1", "x2", "y2", "pressed", "name"}
    if unknown:
        raise ValueError(f"unknown bumper field(s): {', '.join(sorted(map(str, unknown)))}")
    return {
        "port": _port("bumper port", value.get("port"), _DIGITAL_PORTS),
        **{key: _finite(f"bumper {key}", value.get(key)) for key in ("x1", "y1", "x2", "y2")},
        "pressed": _switch("bumper pressed", value.get("pressed", True)),
        "name": _text("bumper name", value.get("name", "")),
    }


def _input(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"inputs entries must be dicts, got {_shown(value)}")
    unknown = set(value) - {"port", "kind", "at", "value"}
    if unknown:
        raise ValueError(f"unknown input field(s): {', '.join(sorted(map(str, unknown)))}")
    kind = value.get("kind", "digital")
    if kind not in _INPUT_KINDS:
        raise ValueError(f"input kind must be {' or '.join(map(repr, _INPUT_KINDS))}, got {_shown(kind)}")
    analog = kind == "analog"
    top = _ANALOG_TOP if analog else 1
    level = value.get("value")
    if not _is_integer(level) or not 0 <= level <= top:
        raise ValueError(f"{kind} input value must be an integer in 0..{top}, got {_shown(level)}")
    return {
        "port": _port(f"{kind} input port", value.get("port"), _ANALOG_PORTS if analog else _DIGITAL_PORTS),
        "kind": kind,
        "at": _non_negative("input at", value.get("at")),
        "value": int(level),
    }


def _start_on_table(start: tuple[float, float, float], table: tuple[float, float]) -> None:
    width, height = table
    x, y, _heading = start
    if width > 0 and height > 0 and not (0 <= x <= width and 0 <= y <= height):
        raise ValueError(f"start ({x:g}, {y:g}) lies outside the {width:g} x {height:g} cm table")


def _start_clear(description: dict[str, Any]) -> None:
    """Raises ValueError naming ``start`` and what is in the way if the
    robot's footprint at the start pose overlaps a wall or the table's border.

    The simulation's own contact test decides, on the values as it stores
    them (single precision, heading wrapped): a footprint that only touches a
    wall overlaps nothing, as a robot stopped against a wall touches it."""
    overlaps = _sim.start_overlaps(description)
    if not overlaps:
        return
    x, y, heading = description["start"]
    first = description.get("first_wall", 0)  # the index in the World of description["walls"][0]
    what = " and ".join(_obstacle(index, description, first) for index in overlaps)
    raise ValueError(
        f"start ({x:g}, {y:g}, {heading:g}) puts the robot's footprint {what}; "
        "it must start clear of every wall (touching one is fine)"
    )


def _obstacle(index: int, description: dict[str, Any], first: int = 0) -> str:
    if index < 0:
        width, height = description["table"]
        return f"across the border of the {width:g} x {height:g} cm table, or off it"
    x1, y1, x2, y2, width = description["walls"][index]
    thick = f"{width:g} cm thick " if width > 0 else ""
    return f"into walls[{first + index}], the {thick}wall from ({x1:g}, {y1:g}) to ({x2:g}, {y2:g})"


def _segment(kind: str, value: Any) -> tuple[float, ...]:
    # Plain numbers well inside single precision, the common case, are
    # checked at once; anything else one by one, for the message.
    if type(value) is tuple and len(value) == 5:
        x1, y1, x2, y2, width = value
        if (
            type(x1) in _PLAIN
            and type(y1) in _PLAIN
            and type(x2) in _PLAIN
            and type(y2) in _PLAIN
            and type(width) in _PLAIN
            and -_FLOAT_MAX <= x1 <= _FLOAT_MAX
            and -_FLOAT_MAX <= y1 <= _FLOAT_MAX
            and -_FLOAT_MAX <= x2 <= _FLOAT_MAX
            and -_FLOAT_MAX <= y2 <= _FLOAT_MAX
            and 0 <= width <= _FLOAT_MAX
        ):
            return (float(x1), float(y1), float(x2), float(y2), float(width))
    if kind == "line" and type(value) is not dict:
        items = _items(value, "lines", "5 numbers, or 6 with a reflectance")
        if len(items) == 6:
            return (*_segment(kind, items[:5]), _fraction("line reflectance", items[5]))
    items = _numbers(f"{kind}s", value, 5, lambda f, v: v)
    x1, y1, x2, y2, width = items
    return (
        _finite(f"{kind} x1", x1),
        _finite(f"{kind} y1", y1),
        _finite(f"{kind} x2", x2),
        _finite(f"{kind} y2", y2),
        _non_negative(f"{kind} width", width),
    )


def _sensor(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"sensors entries must be dicts, got {_shown(value)}")
    kind = value.get("kind")
    if kind not in _SENSOR_KINDS:
        raise ValueError(f"sensor kind must be {' or '.join(map(repr, _SENSOR_KINDS))}, got {_shown(kind)}")
    unknown = set(value) - {"kind", "port", "mount_x", "mount_y", "angle", "max_range", "name"} - _OWN[kind].keys()
    if unknown:
        raise ValueError(f"unknown sensor field(s): {', '.join(sorted(map(str, unknown)))}")
    own = {key: check(key, value[key]) for key, check in _OWN[kind].items() if value.get(key) is not None}
    return {
        "kind": kind,
        "port": _port("sensor port", value.get("port"), _ANALOG_PORTS),
        "mount_x": _finite("mount_x", value.get("mount_x")),
        "mount_y": _finite("mount_y", value.get("mount_y")),
        "angle": _finite("angle", value.get("angle", 0.0)) if kind == "range" else 0.0,
        "max_range": _positive("max_range", value.get("max_range", 80.0)) if kind == "range" else 0.0,
        "name": _text("name", value.get("name", "")),
        **own,
    }


# A sensor's own values of the world's noise keys, by kind: only those given
# are kept.
_OWN = {
    "line": {"noise": _non_negative, "spot": _non_negative, "latency": _non_negative},
    "range": {"noise": _non_negative, "beam": _non_negative, "dropout": _fraction, "latency": _non_negative},
}


def _given(**values: Any) -> dict[str, Any]:
    """The entries of ``values`` that are not None."""
    return {key: value for key, value in values.items() if value is not None}


def _zone(value: Any) -> Zone:
    """A zone entry checked on its own: its name and four finite corners
    with an area, in order."""
    items = _items(value, "zones entries", "(name, x1, y1, x2, y2)", 5, text=(str, bytes, dict))
    name = items[0]
    import re

    if not isinstance(name, str) or not re.fullmatch(_ZONE_NAME, name):
        raise ValueError(f"zone name must be 1 to 32 letters, digits, '_' or '-', got {_shown(name)}")
    x1, y1, x2, y2 = (_finite(f"zone {name!r} {key}", v) for key, v in zip(("x1", "y1", "x2", "y2"), items[1:]))
    # The simulation keeps the corners in single precision: corners that
    # differ by less than that are one.
    if _single(x1) == _single(x2) or _single(y1) == _single(y2):
        raise ValueError(f"zone {name!r} from ({x1:g}, {y1:g}) to ({x2:g}, {y2:g}) has no area")
    return Zone(name, min(x1, x2), min(y1, y2), max(x1, x2), max(y1, y2))


def _checked_zones(zones: list, table: tuple[float, float]) -> list[Zone]:
    """``zones`` checked each and together: unique names, at most
    :data:`MAX_ZONES`, each wholly on a table with a size."""
    checked = [_zone(zone) for zone in zones]
    if len(checked) > MAX_ZONES:
        raise ValueError(f"zone {checked[MAX_ZONES].name!r}: a world has at most {MAX_ZONES} zones")
    seen: set[str] = set()
    width, height = table
    for zone in checked:
        if zone.name in seen:
            raise ValueError(f"zone {zone.name!r}: there is a zone of that name already; names are unique")
        seen.add(zone.name)
        if width > 0 and height > 0 and not (0 <= zone.x1 and zone.x2 <= width and 0 <= zone.y1 and zone.y2 <= height):
            raise ValueError(
                f"zone {zone.name!r} from ({zone.x1:g}, {zone.y1:g}) to ({zone.x2:g}, {zone.y2:g}) "
                f"does not lie wholly on the {width:g} x {height:g} cm table"
            )
    return checked


_PIECE_KEYS = ("name", "shape", "radius", "size", "x", "y", "heading", "mass", "friction")


def _piece(value: Any) -> dict[str, Any]:
    """A piece entry checked on its own: its name, shape and numbers, as the
    simulation takes them (a disc's size and a box's radius 0)."""
    if not isinstance(value, dict):
        raise ValueError(f"pieces entries must be dicts, got {_shown(value)}")
    unknown = set(value) - set(_PIECE_KEYS)
    if unknown:
        raise ValueError(f"unknown piece field(s): {', '.join(sorted(map(str, unknown)))}")
    name = value.get("name")
    import re

    if not isinstance(name, str) or not re.fullmatch(_ZONE_NAME, name):
        raise ValueError(f"piece name must be 1 to 32 letters, digits, '_' or '-', got {_shown(name)}")
    shape = value.get("shape", "disc")
    if shape not in _PIECE_SHAPES:
        raise ValueError(f"piece {name!r} shape must be {' or '.join(map(repr, _PIECE_SHAPES))}, got {_shown(shape)}")
    radius, size = 0.0, (0.0, 0.0)
    if shape == "disc":
        if value.get("size") not in (None, (0.0, 0.0)):
            raise ValueError(f"piece {name!r}: a disc has a radius, not a size")
        radius = _positive(f"piece {name!r} radius", value.get("radius"))
    else:
        if value.get("radius") not in (None, 0.0):
            raise ValueError(f"piece {name!r}: a box has a size, not a radius")
        size = _numbers(f"piece {name!r} size", value.get("size"), 2, _positive)
    return {
        "name": name,
        "shape": shape,
        "radius": radius,
        "size": tuple(size),
        "x": _finite(f"piece {name!r} x", value.get("x")),
        "y": _finite(f"piece {name!r} y", value.get("y")),
        "heading": _finite(f"piece {name!r} heading", value.get("heading", 0.0)),
        "mass": _positive(f"piece {name!r} mass", value.get("mass", 0.05)),
        "friction": _non_negative(f"piece {name!r} friction", value.get("friction", 0.3)),
    }


def _check_pieces(values: dict[str, Any], robot: bool = True) -> None:
    """Raises ValueError naming the piece if the pieces of ``values`` do not
    start on the table, clear of the walls, each other and (``robot``) the
    robot, or share a name with each other or a zone."""
    _sim.check_pieces(
        {key: values[key] for key in ("table", "walls", "zones", "pieces", "footprint", "pose_offset", "start")},
        robot,
    )


def _checked_list(field: str, value: Any) -> list:
    items = _items(value, field, "a list", text=(str, bytes, dict))
    if field == "sensors":
        return [_sensor(item) for item in items]
    if field == "pieces":
        return [_piece(item) for item in items]
    if field == "zones":
        return [_zone(item) for item in items]
    if field == "bumpers":
        return [_bumper(item) for item in items]
    if field == "inputs":
        return [_input(item) for item in items]
    if field == "grippers":
        return [_gripper(item) for item in items]
    return [_segment(field[:-1], item) for item in items]
