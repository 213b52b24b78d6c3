"""The description of a simulated robot and its table.

A ``World`` is plain data: nothing touches the hardware until it is passed
to :func:`tarvik.sim.attach`. Every field is a keyword of the constructor and
a read-write property, checked when it is set.
"""

from __future__ import annotations

import math
from typing import Any

_MOTOR_PORTS = range(4)
_ANALOG_PORTS = range(6)
_DRIVES = ("differential", "mecanum")


def _finite(field: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{field} must be a number, got {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{field} must be finite, got {value!r}")
    return number


def _non_negative(field: str, value: Any) -> float:
    number = _finite(field, value)
    if number < 0:
        raise ValueError(f"{field} must not be negative, got {value!r}")
    return number


def _positive(field: str, value: Any) -> float:
    number = _finite(field, value)
    if number <= 0:
        raise ValueError(f"{field} must be positive, got {value!r}")
    return number


def _numbers(field: str, value: Any, count: int, check=_finite) -> tuple[float, ...]:
    try:
        items = tuple(value)
    except TypeError:
        raise ValueError(f"{field} must be {count} numbers, got {value!r}") from None
    if len(items) != count:
        raise ValueError(f"{field} must be {count} numbers, got {value!r}")
    return tuple(check(field, item) for item in items)


def _port(field: str, value: Any, ports: range) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value not in ports:
        raise ValueError(f"{field} must be a port in {ports.start}..{ports.stop - 1}, got {value!r}")
    return value


def _text(field: str, value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{field} must be text, got {value!r}")
    return value


def _seed(field: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{field} must be an integer in 0..4294967295, got {value!r}")
    return value


# field: (default, check). Defaults that depend on the drive are filled in
# by the constructor.
_FIELDS: dict[str, tuple[Any, Any]] = {
    "name": ("", _text),
    "wheel_radius": (0.03, _positive),
    "track_width": (0.15, _positive),
    "wheel_base": (0.15, _positive),
    "max_wheel_speed": (15.0, _non_negative),
    "motor_time_constant": (0.1, _non_negative),
    "ticks_to_rad": (2 * math.pi / 1440, _positive),
    "bemf_to_ticks_per_sec": (1.0, _positive),
    "viscous_damping": (0.0, _non_negative),
    "coulomb_friction": (0.0, _non_negative),
    "bemf_noise": (0.0, _non_negative),
    "footprint": ((15.0, 20.0), lambda f, v: _numbers(f, v, 2, _non_negative)),
    "pose_offset": ((0.0, 0.0), lambda f, v: _numbers(f, v, 2)),
    "table": ((0.0, 0.0), lambda f, v: _numbers(f, v, 2, _non_negative)),
    "start": ((0.0, 0.0, 0.0), lambda f, v: _numbers(f, v, 3)),
    "seed": (0, _seed),
}


def _wheel_count(drive: str) -> int:
    return 4 if drive == "mecanum" else 2


class World:
    """A robot (drive, wheels, footprint, sensors) on a table (walls, lines)."""

    def __init__(self, drive: str = "differential", **fields: Any) -> None:
        object.__setattr__(self, "_values", {})
        self.drive = drive
        unknown = set(fields) - set(_FIELDS) - {"wheel_ports", "wheel_inverted"}
        if unknown:
            raise ValueError(f"unknown World field(s): {', '.join(sorted(unknown))}")
        for field, (default, _check) in _FIELDS.items():
            setattr(self, field, fields.get(field, default))
        count = _wheel_count(self.drive)
        self.wheel_ports = fields.get("wheel_ports", tuple(range(count)))
        self.wheel_inverted = fields.get("wheel_inverted", (False,) * count)
        self.walls: list[tuple[float, float, float, float, float]] = []
        self.lines: list[tuple[float, float, float, float, float]] = []
        self.sensors: list[dict[str, Any]] = []

    # --- fields -----------------------------------------------------------

    def __getattr__(self, field: str) -> Any:
        values = object.__getattribute__(self, "_values")
        if field in values:
            return values[field]
        raise AttributeError(f"World has no field {field!r}")

    def __setattr__(self, field: str, value: Any) -> None:
        if field == "drive":
            if value not in _DRIVES:
                raise ValueError(f"drive must be 'differential' or 'mecanum', got {value!r}")
            self._values["drive"] = value
        elif field == "wheel_ports":
            self._values[field] = self._per_wheel(field, value, lambda f, v: _port(f, v, _MOTOR_PORTS))
        elif field == "wheel_inverted":
            self._values[field] = self._per_wheel(field, value, _flag)
        elif field in _FIELDS:
            self._values[field] = _FIELDS[field][1](field, value)
        elif field in ("walls", "lines", "sensors"):
            object.__setattr__(self, field, value)
        else:
            raise ValueError(f"unknown World field {field!r}")

    def _per_wheel(self, field: str, value: Any, check) -> tuple:
        count = _wheel_count(self._values["drive"])
        try:
            items = tuple(value)
        except TypeError:
            raise ValueError(f"{field} must be a tuple of {count}, got {value!r}") from None
        if len(items) != count:
            raise ValueError(f"{field} must have {count} entries for a {self.drive} drive, got {value!r}")
        return tuple(check(field, item) for item in items)

    # --- the table and the sensors ------------------------------------------

    def add_wall(self, x1: float, y1: float, x2: float, y2: float, width: float = 0.0) -> None:
        """A wall from (x1, y1) to (x2, y2) in cm; ``width`` is its thickness."""
        self.walls.append(_segment("wall", x1, y1, x2, y2, width))

    def add_line(self, x1: float, y1: float, x2: float, y2: float, width: float = 1.0) -> None:
        """A floor line from (x1, y1) to (x2, y2) in cm, ``width`` cm wide."""
        self.lines.append(_segment("line", x1, y1, x2, y2, width))

    def add_line_sensor(self, port: int, mount_x: float, mount_y: float, name: str = "") -> None:
        """A line sensor on an analog port: 0 over a line, 1023 elsewhere."""
        self._add_sensor("line", port, mount_x, mount_y, 0.0, 0.0, name)

    def add_range_sensor(
        self,
        port: int,
        mount_x: float,
        mount_y: float,
        angle: float = 0.0,
        max_range: float = 80.0,
        name: str = "",
    ) -> None:
        """A range sensor on an analog port, looking ``angle`` rad off the heading."""
        self._add_sensor("range", port, mount_x, mount_y, angle, _positive("max_range", max_range), name)

    def _add_sensor(self, kind, port, mount_x, mount_y, angle, max_range, name) -> None:
        self.sensors.append(
            {
                "kind": kind,
                "port": _port("sensor port", port, _ANALOG_PORTS),
                "mount_x": _finite("mount_x", mount_x),
                "mount_y": _finite("mount_y", mount_y),
                "angle": _finite("angle", angle),
                "max_range": max_range,
                "name": _text("name", name),
            }
        )

    def spec(self) -> dict[str, Any]:
        """Everything the simulation needs, as plain values."""
        return {**self._values, "walls": list(self.walls), "lines": list(self.lines), "sensors": list(self.sensors)}

    def __repr__(self) -> str:
        return (
            f"World(drive={self.drive!r}, table={self.table}, start={self.start}, "
            f"{len(self.walls)} walls, {len(self.lines)} lines, {len(self.sensors)} sensors)"
        )


def _flag(field: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{field} entries must be True or False, got {value!r}")
    return value


def _segment(kind: str, x1, y1, x2, y2, width) -> tuple[float, float, float, float, float]:
    return (
        _finite(f"{kind} x1", x1),
        _finite(f"{kind} y1", y1),
        _finite(f"{kind} x2", x2),
        _finite(f"{kind} y2", y2),
        _non_negative(f"{kind} width", width),
    )
