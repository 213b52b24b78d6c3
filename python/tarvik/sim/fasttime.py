"""Fast time: the time module's clocks and sleep follow the simulated clock.

``time.sleep(s)`` advances the manual clock by ``s`` instead of sleeping,
and ``time.monotonic``, ``time.perf_counter``, ``time.time`` and their
``_ns`` forms follow it. Every device read takes :data:`READ_QUANTUM` of
simulated time and every clock read :data:`CLOCK_QUANTUM`, as they take a
little real time on the robot, so a program that polls without sleeping
still moves on.
"""

from __future__ import annotations

import math
import numbers
import time
from typing import Any, Callable

from tarvik import _sim

READ_QUANTUM = 1e-4  # s of simulated time a device read takes in fast time
CLOCK_QUANTUM = 1e-5  # s of simulated time a clock read takes in fast time
_EPSILON = 1e-9  # s; clock readings this close to the deadline have reached it

# The real clock, for the simulation's own threads and timings.
real_sleep = time.sleep
real_perf_counter = time.perf_counter

_PATCHED = ("sleep", "monotonic", "monotonic_ns", "perf_counter", "perf_counter_ns", "time", "time_ns")


class DurationReached(BaseException):
    """Ends robot code when the run's duration is over (not an Exception,
    so the robot code's ``except Exception`` does not swallow it)."""


class FastClock:
    """The time module's clocks and sleep, following the manual clock."""

    _active = False

    def __init__(self, deadline: float | None, on_time: Callable[[float], None] | None) -> None:
        self._deadline = deadline
        self._on_time = on_time
        self._saved: dict[str, Any] = {}

    def install(self) -> None:
        if FastClock._active:
            raise RuntimeError("robot code is already running in fast time")
        advance, now = _sim.advance, _sim.now
        deadline, on_time = self._deadline, self._on_time
        start = now()
        real = {name: getattr(time, name) for name in _PATCHED}
        bases = {name: real[name]() for name in ("monotonic", "perf_counter", "time")}
        bases_ns = {name: real[name + "_ns"]() for name in ("monotonic", "perf_counter", "time")}

        def reached(clock: float) -> bool:
            return deadline is not None and clock >= deadline - _EPSILON

        def elapsed() -> float:
            # A clock read takes a little time, as on the robot: a loop that
            # waits for the clock to pass a mark gets there.
            advance(CLOCK_QUANTUM)
            clock = now()
            if reached(clock):
                raise DurationReached
            return clock - start

        def checked(seconds: object) -> float:
            if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
                raise TypeError(f"'{type(seconds).__name__}' object cannot be interpreted as a number of seconds")
            seconds = float(seconds)
            if math.isnan(seconds):
                raise ValueError("Invalid value NaN (not a number)")
            if seconds < 0:
                raise ValueError("sleep length must be non-negative")
            return seconds

        def sleep(seconds: float) -> None:
            """Advances the simulated clock by ``seconds`` (fast time)."""
            if seconds.__class__ is not float or not seconds >= 0.0:
                seconds = checked(seconds)
            if seconds < READ_QUANTUM:  # even sleep(0) lets time pass
                seconds = READ_QUANTUM
            if deadline is not None:
                left = deadline - now()
                if seconds >= left - _EPSILON:
                    advance(left if left > 0.0 else 0.0)
                    if on_time is not None:
                        on_time(now())
                    raise DurationReached
            advance(seconds)
            if on_time is not None:
                on_time(now())

        patched = {
            "sleep": sleep,
            "monotonic": lambda: bases["monotonic"] + elapsed(),
            "perf_counter": lambda: bases["perf_counter"] + elapsed(),
            "time": lambda: bases["time"] + elapsed(),
            "monotonic_ns": lambda: bases_ns["monotonic"] + round(elapsed() * 1e9),
            "perf_counter_ns": lambda: bases_ns["perf_counter"] + round(elapsed() * 1e9),
            "time_ns": lambda: bases_ns["time"] + round(elapsed() * 1e9),
        }
        self._saved = real
        _sim.set_read_quantum(READ_QUANTUM)
        for name, function in patched.items():
            if name != "sleep":
                function.__name__ = name
                function.__doc__ = f"time.{name}, following the simulated clock (fast time)."
            setattr(time, name, function)
        FastClock._active = True

    def restore(self) -> None:
        if not self._saved:
            return
        for name, function in self._saved.items():
            setattr(time, name, function)
        _sim.set_read_quantum(0.0)
        FastClock._active = False
        self._saved = {}
