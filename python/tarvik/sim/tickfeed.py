"""Following what the world records, tick by tick, while a run goes on.

A :class:`TickFeed` reads the new tick records (:func:`ticks_since`) when
asked and hands them to its consumers, such as the :class:`TickList` a
picture is drawn from. Ticks after the end of the run's duration are left
out, so what a run reports does not depend on how late the robot code
noticed that its time was up.

:class:`TickList` is the one rule of which ticks a picture keeps, for the
runner's pictures, a picture drawn from a trace and the live view (whose
frames take it through :func:`kept`, and its finished page through
:func:`kept_positions`, from the record's contacts and zones alone, so
only the kept ticks are read whole).
"""

from __future__ import annotations

import itertools
import math
import struct
import threading
from array import array
from collections.abc import Iterable, Sequence
from typing import Protocol

from tarvik import _sim
from tarvik.sim.record import Tick, ticks_since

_EPSILON = _sim.TIME_TOLERANCE  # s; a tick ending this close to the end of the run belongs to it


class TickConsumer(Protocol):
    def add(self, ticks: list[Tick]) -> None: ...


class TickFeed:
    """Reads the world's new ticks and hands them on, oldest first.

    Call it with the clock reading (it is the ``on_time`` hook of
    :func:`tarvik.sim.session.run_timed`): it reads when ``every`` seconds
    of simulated time have passed since it last read. :meth:`poll` reads at
    once. Safe to call from several threads.
    """

    def __init__(self, consumers: Iterable[TickConsumer], *, until: float | None = None, every: float = 0.0) -> None:
        self._consumers = list(consumers)
        self._until = until
        self._every = every
        self._next = 0
        self._last_read = -math.inf
        self._lock = threading.Lock()
        self.lost = 0  # ticks dropped by the record before they were read

    def end_at(self, until: float) -> None:
        """Leaves out the ticks after ``until`` from now on."""
        self._until = until

    def __call__(self, now: float) -> None:
        if now - self._last_read >= self._every:
            self._last_read = now
            self.poll()

    def poll(self) -> None:
        with self._lock:
            ticks = ticks_since(self._next)
            if not ticks:
                return
            if ticks[0].index > self._next:
                self.lost += ticks[0].index - self._next
            self._next = ticks[-1].index + 1
            if self._until is not None and ticks[-1].time > self._until + _EPSILON:
                ticks = [t for t in ticks if t.time <= self._until + _EPSILON]
            if ticks:
                for consumer in self._consumers:
                    consumer.add(ticks)


FRAMES = 25_000  # ticks a TickList keeps evenly spread over the run, at most

# A kept tick, packed: index, time, pose; wheel count and up to 4 speeds;
# motor count and up to 4 modes and duties; sensor count, the mask of those
# without a reading, up to 6 readings; contact; zones; the 4 servo angles
# (NaN for none); the driven digital levels; claw count and up to 4 jaw
# openings. Packed ticks live in
# one buffer per pool, so a pool that is thinned again and again as the run
# grows gives its memory back instead of leaving it scattered.
_RECORD = struct.Struct("<qddddB4dB4q4qBB6q?Q4dHB4d")
_MAX_WHEELS, _MAX_MOTORS, _MAX_SENSORS, _SERVOS, _MAX_CLAWS = 4, 4, 6, 4, 4


_PAD_FLOATS = [(0.0,) * n for n in range(_MAX_WHEELS + 1)]
_PAD_INTS = [(0,) * n for n in range(_MAX_SENSORS + 1)]


def _pack(tick: Tick) -> bytes:
    wheels, motors, sensors = tick.wheel_speeds, tick.motors, tick.sensors
    wheel_count, motor_count, sensor_count = len(wheels), len(motors), len(sensors)
    servos = tuple(math.nan if a is None else a for a in tick.servos) + (math.nan,) * (_SERVOS - len(tick.servos))
    jaws = tick.jaws
    if (
        wheel_count > _MAX_WHEELS
        or motor_count > _MAX_MOTORS
        or sensor_count > _MAX_SENSORS
        or len(servos) > _SERVOS
        or len(jaws) > _MAX_CLAWS
    ):
        raise ValueError(f"tick {tick.index}: more wheels, motors or sensors than a simulated robot has")
    missing, readings = 0, list(sensors)
    for port, reading in enumerate(readings):
        if reading is None:
            missing |= 1 << port
            readings[port] = 0
    motor_pad = _PAD_INTS[_MAX_MOTORS - motor_count]
    return _RECORD.pack(
        tick.index,
        tick.time,
        tick.x,
        tick.y,
        tick.heading,
        wheel_count,
        *wheels,
        *_PAD_FLOATS[_MAX_WHEELS - wheel_count],
        motor_count,
        *[mode for mode, _duty in motors],
        *motor_pad,
        *[duty for _mode, duty in motors],
        *motor_pad,
        sensor_count,
        missing,
        *readings,
        *_PAD_INTS[_MAX_SENSORS - sensor_count],
        bool(tick.contact),
        tick.zones,
        *servos,
        tick.digital,
        len(jaws),
        *jaws,
        *_PAD_FLOATS[_MAX_CLAWS - len(jaws)],
    )


def _unpack(buffer: bytearray, position: int) -> Tick:
    f = _RECORD.unpack_from(buffer, position * _RECORD.size)
    wheels, motors = f[5], f[10]
    modes, duties = f[11:15], f[15:19]
    sensors, missing = f[19], f[20]
    return Tick(
        f[0],
        f[1],
        f[2],
        f[3],
        f[4],
        tuple(f[6 : 6 + wheels]),
        tuple(zip(modes[:motors], duties[:motors])),
        tuple(None if missing >> port & 1 else f[21 + port] for port in range(sensors)),
        f[27],
        f[28],
        servos=tuple(None if math.isnan(a) else a for a in f[29:33]),
        digital=f[33],
        jaws=tuple(f[35 : 35 + f[34]]),
    )


class _Evenly:
    """Every ``stride``-th tick it is offered, in the order offered; the
    stride doubles whenever more than ``limit`` would be kept, so what is
    kept stays evenly spread over everything offered, and bounded."""

    def __init__(self, limit: int) -> None:
        self.limit = max(limit, 1)
        self.stride = 1
        self.offered = 0
        self.orders = array("q")  # order offered of each kept tick
        self.records = bytearray()  # the kept ticks, packed
        self.pieces = array("d")  # the pieces' x, y, heading of each kept tick, as many each
        self.piece_count = 0

    def offer(self, tick: Tick, packed: bytes | None = None) -> bytes | None:
        """Offers ``tick`` (``packed``: already packed, if it was); returns
        it packed if it was kept and packed for that, else ``packed``."""
        if self.offered % self.stride == 0:
            if packed is None:
                packed = _pack(tick)
            self.records += packed
            if tick.pieces:
                self.piece_count = len(tick.pieces)
                for pose in tick.pieces:
                    self.pieces.extend(pose)
            self.orders.append(self.offered)
            if len(self.orders) > self.limit:
                self._thin()
        self.offered += 1
        return packed

    def _thin(self) -> None:
        self.stride *= 2
        size, view = _RECORD.size, memoryview(self.records)
        keep = [k for k, order in enumerate(self.orders) if order % self.stride == 0]
        records = bytearray(len(keep) * size)
        for new, old in enumerate(keep):
            records[new * size : (new + 1) * size] = view[old * size : (old + 1) * size]
        view.release()
        if self.piece_count:
            width = 3 * self.piece_count
            self.pieces = array("d", (v for k in keep for v in self.pieces[k * width : (k + 1) * width]))
        self.orders = array("q", (self.orders[k] for k in keep))
        self.records = records

    def indices(self) -> list[int]:
        """The tick numbers of the kept ticks."""
        return [
            index
            for (index,) in (struct.unpack_from("<q", self.records, k * _RECORD.size) for k in range(len(self.orders)))
        ]

    def ticks(self) -> list[Tick]:
        ticks = [_unpack(self.records, k) for k in range(len(self.orders))]
        if not self.piece_count:
            return ticks
        width = 3 * self.piece_count
        return [
            tick._replace(
                pieces=tuple(
                    tuple(self.pieces[k * width + 3 * i : k * width + 3 * i + 3]) for i in range(self.piece_count)
                )
            )
            for k, tick in enumerate(ticks)
        ]


class TickList:
    """The ticks a picture of the run is drawn from, in bounded memory
    however long the run.

    Up to ``limit`` ticks are kept evenly spread over the run (every tick
    while there are no more, then every second, fourth, ... as the run
    grows), the first and the newest always. Besides those, the ticks that
    a picture must not lose: every tick that starts a touch of a wall or
    whose zones differ from the tick before (a zone entry or exit), on a
    budget of ``limit`` of their own, and every tick in which the robot
    touched a wall, on a budget of ``limit // 2`` (where a long run has
    more, those are thinned evenly too: a robot that rubs along walls for
    minutes keeps a tick every few millimetres of it). ``seen`` counts every
    tick given; :meth:`ticks` returns the kept ones, oldest first.
    """

    def __init__(self, limit: int = FRAMES) -> None:
        self._even = _Evenly(limit)
        self._touching = _Evenly(limit // 2)  # ticks with a wall contact
        self._moments = _Evenly(limit)  # touches starting, zone entries and exits
        self._newest: Tick | None = None
        self.seen = 0

    def add(self, ticks: list[Tick]) -> None:
        last = self._newest
        for tick in ticks:
            packed = self._even.offer(tick)  # packed once for every pool that keeps it
            if tick.contact:
                packed = self._touching.offer(tick, packed)
            if last is None or tick.zones != last.zones or (tick.contact and not last.contact):
                self._moments.offer(tick, packed)
            last = tick
        self._newest = last
        self.seen += len(ticks)

    def ticks(self) -> list[Tick]:
        """The kept ticks, oldest first, each once."""
        kept = {tick.index: tick for part in (self._even, self._touching, self._moments) for tick in part.ticks()}
        if self._newest is not None:
            kept[self._newest.index] = self._newest
        return [kept[index] for index in sorted(kept)]

    def indices(self) -> set[int]:
        """The numbers of the kept ticks."""
        indices = {index for part in (self._even, self._touching, self._moments) for index in part.indices()}
        if self._newest is not None:
            indices.add(self._newest.index)
        return indices

    def __len__(self) -> int:
        """How many ticks :meth:`ticks` returns."""
        return len(self.indices())


def kept(ticks: Sequence[Tick], limit: int = FRAMES, also: Iterable[int] = ()) -> list[Tick]:
    """Those of ``ticks`` (oldest first) that a :class:`TickList` of ``limit``
    given them keeps, and those numbered in ``also``: the rule of what a
    picture keeps, for ticks that are all at hand (picked by their places,
    without packing them as the list does while a run grows)."""
    also = set(also)
    positions = kept_positions(
        [tick.contact for tick in ticks],
        [tick.zones for tick in ticks],
        limit,
        (i for i, tick in enumerate(ticks) if tick.index in also) if also else (),
    )
    return [ticks[i] for i in positions]


def kept_positions(
    contact: Sequence[bool], zones: Sequence[int], limit: int = FRAMES, also: Iterable[int] = ()
) -> list[int]:
    """The positions, ascending, of the ticks that :func:`kept` keeps, from
    each tick's ``contact`` and ``zones`` alone (and the positions ``also``)."""
    count = len(contact)
    touching = [i for i, touched in enumerate(contact) if touched]
    moments = [0] if count else []
    moments += [
        i
        for i, was_zones, now_zones, was, now in zip(
            range(1, count), zones, itertools.islice(zones, 1, None), contact, itertools.islice(contact, 1, None)
        )
        if now_zones != was_zones or (now and not was)
    ]
    keep = set(also)
    keep.update(range(0, count, _stride(count, limit)))
    for part, budget in ((touching, limit // 2), (moments, limit)):
        keep.update(part[:: _stride(len(part), budget)])
    if count:
        keep.add(count - 1)
    return sorted(keep)


def _stride(count: int, limit: int) -> int:
    """The stride of an :class:`_Evenly` of ``limit`` once offered ``count``
    ticks: the smallest power of two that keeps at most ``limit`` of them."""
    stride = 1
    while count > stride * max(limit, 1):
        stride *= 2
    return stride
