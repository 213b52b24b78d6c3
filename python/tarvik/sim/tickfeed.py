"""Following what the world records, tick by tick, while a run goes on.

A :class:`TickFeed` reads the new tick records (:func:`ticks_since`) when
asked and hands them to its consumers: the trace writer, the list a picture is
drawn from. Ticks after the end of the
run's duration are left out, so what a run reports does not depend on how
late the robot code noticed that its time was up.
"""

from __future__ import annotations

import math
import threading
from typing import Iterable, Protocol

from tarvik.sim.record import Tick, ticks_since

_EPSILON = 1e-9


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


class TickList(list):
    """Keeps every tick it is given (for pictures of the run)."""

    def add(self, ticks: list[Tick]) -> None:
        self.extend(ticks)
