"""What the simulation recorded of a run, one entry per world tick.

Every tick of the attached world (from ``advance``, a device read or the
real-time stepper) is kept, numbered from 0 at ``attach``; the most recent
100,000 are held. Read them with :func:`ticks_since`, which returns only the
ticks not yet seen, so a trace writer can poll it as the run goes.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple

from tarvik import _sim


class Tick(NamedTuple):
    """The state of the simulation after one tick."""

    index: int  # number of the tick since attach, from 0
    time: float  # clock reading at the end of the tick, s
    x: float  # pose point, cm
    y: float  # cm
    heading: float  # rad, in [-pi, pi]
    wheel_speeds: tuple[float, ...]  # rad/s: (left, right) or the four mecanum wheels
    motors: tuple[tuple[int, int], ...]  # (mode, duty) of motor ports 0..3; mode 0 off, 1 reverse, 2 forward
    sensors: tuple[int | None, ...]  # readings of analog ports 0..5; None where no simulated sensor sits
    contact: bool  # the footprint touched a wall during the tick
    zones: int = 0  # bit i set while the pose point lay in the world's zones[i] (edges included)
    pieces: tuple[tuple[float, float, float], ...] = ()  # (x, y, heading) of each of the world's pieces
    # Simulated angles of servo ports 0..3, degrees, in a world with a servo
    # speed; None before a servo's first command and in other worlds.
    servos: tuple[float | None, ...] = (None, None, None, None)
    digital: int = 0  # bit p: the level of digital port p, for the ports a bumper or an input drives
    # How far apart each claw's jaws stand, cm, in the world's order (a trace
    # read back has none: they follow from the servo angles).
    jaws: tuple[float, ...] = ()

    def digital_level(self, port: int) -> bool:
        """The level digital port ``port`` read after the tick (a port the world drives)."""
        return (self.digital >> port) & 1 == 1

    def in_zone(self, index: int) -> bool:
        """Whether the pose point lay in zone ``index`` (the world's order) after the tick."""
        return (self.zones >> index) & 1 == 1


def ticks_since(index: int = 0, at_most: int = 0) -> list[Tick]:
    """The recorded ticks numbered ``index`` and later, oldest first.

    Ticks older than the 100,000 most recent are gone; the list then starts
    at the oldest kept. Empty when no world is attached. With ``at_most``
    > 0, no more than that many: the first and the newest and others evenly
    between them."""
    return list(map(Tick._make, _sim.tick_records(index, at_most)))  # every row has every field


def ticks_numbered(numbers: Sequence[int]) -> list[Tick]:
    """The recorded ticks numbered in ``numbers``, in their order (those the
    record does not hold left out)."""
    return list(map(Tick._make, _sim.tick_records_numbered(numbers)))


def tick_flags(index: int = 0) -> tuple[int, bytes, Sequence[float], list[int]]:
    """Of the recorded ticks numbered ``index`` and later, without reading
    each whole: the number of the first, then by tick (numbered without
    gaps) whether it touched a wall (a byte, 0 or 1), its time and its zones."""
    first, contact, times, zones = _sim.tick_flags(index)
    return first, contact, memoryview(times).cast("d"), zones
