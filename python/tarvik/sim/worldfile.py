"""World files: a simulated robot and its table described in TOML.

Top-level keys are the fields of :class:`~tarvik.sim.World`; walls, floor
lines, sensors and zones are arrays of tables with the arguments of the
``add_*`` methods::

    name = "arena"
    drive = "differential"
    table = [200.0, 120.0]          # cm
    start = [30.0, 60.0, 0.0]       # x cm, y cm, heading rad

    [[walls]]
    x1 = 150.0
    y1 = 0.0
    x2 = 150.0
    y2 = 80.0
    width = 2.0                     # optional, default 0

    [[lines]]                       # same keys; width defaults to 1
    x1 = 30.0
    y1 = 60.0
    x2 = 140.0
    y2 = 60.0
    reflectance = 0.1               # optional, 0..1, default 0 (black)

    [[sensors]]
    kind = "range"                  # or "line"
    port = 1                        # analog port 0..5
    mount_x = 10.0                  # body frame, cm
    mount_y = 0.0
    angle = 0.0                     # range only, rad off the heading
    max_range = 80.0                # range only, cm
    name = "front"                  # optional
    noise = 0.03                    # optional: this sensor's own range_noise
                                    # (line: noise, spot, latency; range:
                                    # noise, beam, dropout, latency)

    [[zones]]                       # a named rectangle: goal, checkpoint
    name = "goal"                   # 1-32 letters, digits, _ or -; unique
    x1 = 170.0                      # corners in cm, in any order
    y1 = 90.0
    x2 = 200.0
    y2 = 120.0

    [[pieces]]                      # a disc or a box the robot pushes
    name = "can1"                   # unique among pieces and zones
    shape = "disc"                  # or "box", with size = [width, length]
    radius = 3.3                    # cm
    x = 120.0                       # cm, its centre at the start
    y = 60.0
    heading = 0.0                   # optional, rad
    mass = 0.05                     # optional, kg
    friction = 0.3                  # optional, against the floor

    [[bumpers]]                     # a bump switch: its lever in the body frame
    port = 0                        # digital port 0..15
    x1 = 10.0                       # cm
    y1 = 7.5
    x2 = 10.0
    y2 = -7.5
    pressed = true                  # optional: the level while pressed (false: active-low)
    name = "front"                  # optional, names the trace column d0_front

    [[inputs]]                      # what the world does to an input: a start button
    port = 9
    kind = "digital"                # optional: "digital" (0 or 1) or "analog" (0..1023)
    at = 0.5                        # simulated s after the start
    value = 1

    [[grippers]]                    # a claw on a servo
    servo = 0                       # the servo port that drives the jaws
    x = 12.0                        # body frame, cm: the middle of the mouth
    y = 0.0
    open = 90.0                     # optional: servo angle, degrees, fully open ...
    closed = 0.0                    # optional: ... and fully closed
    width = 8.0                     # optional: cm between the jaws, fully open
    depth = 5.0                     # optional: cm they reach along the heading

``servo_speed = 60.0`` (deg/s) makes the servos take time to move.
"""

from __future__ import annotations

import functools
import os

from tarvik.sim import worldtoml
from tarvik.sim.world import _LISTS, _ROBOT_LISTS, FIELDS, World, _segment, _shown
from tarvik.sim.worldtoml import did_you_mean as _did_you_mean
from tarvik.sim.worldtoml import shown as _shown_key

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def _arguments(add) -> tuple[set[str], set[str]]:
    """The keys of an entry added by the World method ``add``: its
    arguments, those without a default and those with one (keyword-only
    ones among them)."""
    code = add.__code__
    names = code.co_varnames[1 : code.co_argcount]  # after self
    given = len(names) - len(add.__defaults__ or ())
    keywords = code.co_varnames[code.co_argcount : code.co_argcount + code.co_kwonlyargcount]
    defaults = add.__kwdefaults__ or {}
    return (
        set(names[:given]) | {k for k in keywords if k not in defaults},
        set(names[given:]) | {k for k in keywords if k in defaults},
    )


# Each array of tables but the sensors (which choose theirs by kind): the
# World method that adds an entry, whose arguments are the entry's keys.
_ADDERS = {
    "walls": World.add_wall,
    "lines": World.add_line,
    "zones": World.add_zone,
    "pieces": World.add_piece,
    "bumpers": World.add_bumper,
    "inputs": World.add_input,
    "grippers": World.add_gripper,
}
_ENTRY_KEYS = {key: _arguments(add) for key, add in _ADDERS.items()}
_SEGMENT_KEYS, _SEGMENT_OPTIONAL = _ENTRY_KEYS["walls"]
_SENSOR_KEYS = {
    kind: ({"kind"} | required, optional)
    for kind, (required, optional) in (
        ("line", _arguments(World.add_line_sensor)),
        ("range", _arguments(World.add_range_sensor)),
    )
}
# A wall's or a line's width when the entry has none.
_WIDTHS = {"walls": World.add_wall.__defaults__[-1], "lines": World.add_line.__defaults__[-1]}
# A robot of a match: its name, any robot field, its sensors.
_ROBOT_KEYS = frozenset(FIELDS) - {"table"} | frozenset(_ROBOT_LISTS)
_KNOWN = frozenset(FIELDS) | frozenset(_LISTS) | {"robots"}
_SCHEMA = worldtoml.Schema(
    keys=_KNOWN,
    entries={
        **{key: frozenset(required | optional) for key, (required, optional) in _ENTRY_KEYS.items()},
        "sensors": frozenset(set().union(*(required | optional for required, optional in _SENSOR_KEYS.values()))),
        "robots": _ROBOT_KEYS,
    },
    required={
        **{key: frozenset(required) for key, (required, _optional) in _ENTRY_KEYS.items()},
        # a sensor without a kind is reported under sensors[i].kind
        "sensors": frozenset(_SENSOR_KEYS["line"][0] - {"kind"}),
        "robots": frozenset({"name"}),
    },
)


class _FileError(ValueError):
    """A fault in one key of a world file."""


def load_world(path: str | os.PathLike[str]) -> World:
    """Reads the TOML world file at ``path`` into a new :class:`World`.

    Nothing is attached. A file that cannot be read raises OSError; a
    faulty one raises ValueError whose message starts with the file name
    and names the key at fault: text that is not TOML (with its line), an
    unknown key, a value of the wrong type, a wrong count of numbers, a port
    out of range, an unknown drive or sensor kind, a number that is not
    finite, a start off the table or with the robot's footprint in a wall or
    across the table's border (``start``, with the ``walls[i]`` it is in), a
    zone with a bad or repeated name, no area, or not wholly on the table
    (``zones[i]``, naming the zone), more than 64 zones, a piece with a bad
    or repeated name or shape, or not on the table clear of the walls, the
    other pieces and the robot (``pieces[i]``, naming the piece). Text that no world
    file needs is refused with its line before it is read: arrays and inline
    tables nested more than 16 deep, dotted keys, ``[name]`` tables, arrays of
    more than 64 values that are not tables, inline tables of more than 64
    keys outside the arrays of entries, integers beyond TOML's 64-bit range,
    dates and times. Time grows in proportion to the file, whatever it holds.
    """
    name = os.fspath(path)
    with open(name, "rb") as file:
        raw = file.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{name}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    try:
        data = worldtoml.read(text, _SCHEMA)
    except worldtoml.TomlFault as error:
        raise ValueError(f"{name}: {error}") from None
    try:
        return _world(data)
    except _FileError as error:
        raise ValueError(f"{name}: {error}") from None


def _world(data: dict[str, Any]) -> World:
    for key in data:
        if key not in _KNOWN:
            raise _FileError(f"unknown key {_shown_key(key)}{_did_you_mean(key, _KNOWN)}")
    world = _checked("drive", lambda: World(drive=data.get("drive", "differential")))
    # Per-wheel fields are checked against the drive, which is set first.
    for key, value in data.items():
        if key in ("drive", "start", "robots", *_LISTS):
            continue
        _checked(key, functools.partial(setattr, world, key, value))
    for key in _LISTS:
        entries = data.get(key, [])
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            raise _FileError(f"{key}: must be an array of tables, written [[{key}]]")
        if key in ("walls", "lines"):
            segments = _plain_segments(entries, _WIDTHS[key])
            if segments is not None:
                world._add_checked_segments(key, segments)
                continue
        for index, entry in enumerate(entries):
            _add(world, key, f"{key}[{index}]", entry)
    # The start goes in last, so that a start in a wall is reported under
    # its own key, with the wall it is in.
    if "start" in data:
        _checked("start", lambda: setattr(world, "start", data["start"]))
    robots = data.get("robots", [])
    if not isinstance(robots, list) or not all(isinstance(e, dict) for e in robots):
        raise _FileError("robots: must be an array of tables, written [[robots]]")
    for index, entry in enumerate(robots):
        _add_robot(world, f"robots[{index}]", entry)
    try:
        world.as_dict()  # checks that span fields, such as a start on the table
    except ValueError as error:
        raise _FileError(str(error)) from None
    return world


def _add_robot(world: World, where: str, entry: dict[str, Any]) -> None:
    _keys(where, entry, {"name"}, _ROBOT_KEYS - {"name"})
    for key in _ROBOT_LISTS:
        entries = entry.get(key, [])
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            raise _FileError(f"{where}.{key}: must be an array of tables")
    name = entry["name"]
    fields = {key: value for key, value in entry.items() if key != "name" and key not in _ROBOT_LISTS}
    # The robot's sensors, bumpers, inputs and grippers go on it one by one,
    # each named by its place.
    robot = _checked(where, lambda: world.add_robot(name, **fields))
    for key in _ROBOT_LISTS:
        for index, item in enumerate(entry.get(key, [])):
            _add(robot, key, f"{where}.{key}[{index}]", item)
    _checked(where, world.as_dict)


def _add(world: World, key: str, where: str, entry: dict[str, Any]) -> None:
    if key == "sensors":
        kind = entry.get("kind")
        if type(kind) is not str or kind not in _SENSOR_KEYS:
            raise _FileError(f"{where}.kind: must be 'line' or 'range', got {_shown(kind)}")
        required, optional = _SENSOR_KEYS[kind]
        _keys(where, entry, required, optional)
        args = {k: v for k, v in entry.items() if k != "kind"}
        add = world.add_line_sensor if kind == "line" else world.add_range_sensor
    else:
        required, optional = _ENTRY_KEYS[key]
        _keys(where, entry, required, optional)
        args = entry
        add = getattr(world, _ADDERS[key].__name__)
    _checked(where, lambda: add(**args))


def _plain_segments(entries: list, default_width: float) -> list[tuple] | None:
    """The walls or lines of ``entries`` as the World keeps them, if every
    entry is a table of the four corners and perhaps a width, all plain
    numbers well inside single precision; None otherwise (the entries are
    then added one by one, for the message)."""
    segments = []
    append = segments.append
    for entry in entries:
        if not (entry.keys() >= _SEGMENT_KEYS and len(entry) <= 5) or (len(entry) == 5 and "width" not in entry):
            return None
        try:
            append(
                _segment(
                    "wall", (entry["x1"], entry["y1"], entry["x2"], entry["y2"], entry.get("width", default_width))
                )
            )
        except ValueError:
            return None
    return segments


def _keys(where: str, entry: dict[str, Any], required: set[str], optional: set[str]) -> None:
    for key in entry:
        if key not in required | optional:
            raise _FileError(f"{where}: unknown key {_shown_key(key)}{_did_you_mean(key, required | optional)}")
    missing = sorted(required - set(entry))
    if missing:
        raise _FileError(f"{where}: missing key {missing[0]!r}")


def _checked(key: str, make):
    try:
        return make()
    except ValueError as error:
        raise _FileError(f"{key}: {error}") from None
