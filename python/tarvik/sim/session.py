"""Running robot code for a while, in fast or in real time.

Fast time: the manual clock drives everything. ``time.sleep(s)`` advances
the simulation by ``s`` instead of sleeping, and ``time.monotonic``,
``time.perf_counter``, ``time.time`` and their ``_ns`` forms follow the
simulated clock, so the program's own timing works unchanged, only faster.
Every device read takes :data:`READ_QUANTUM` of simulated time and every
clock read :data:`CLOCK_QUANTUM`, as they take a little real time on the
robot, so a program that polls without sleeping still moves on.

Real time: the world follows the steady clock, stepped in the background
at the tick rate, so programs that only wait on encoders, BEMF or digital
inputs see the robot move.

Either way the run stops when ``duration`` seconds of simulated time have
passed: the robot code sees an exception it cannot catch with ``except
Exception``, its ``finally`` blocks run, and :func:`run_timed` returns.
"""

from __future__ import annotations

import math
import signal
import threading
from dataclasses import dataclass
from typing import Any, Callable

from tarvik import _sim
from tarvik.sim.fasttime import CLOCK_QUANTUM, READ_QUANTUM, DurationReached, FastClock, real_perf_counter, real_sleep

_EPSILON = 1e-9  # s; clock readings this close to the deadline have reached it
_WATCH_PERIOD = 0.05  # real s between two looks of the background watcher

__all__ = ["CLOCK_QUANTUM", "READ_QUANTUM", "Outcome", "real_perf_counter", "real_sleep", "run_timed"]

@dataclass(frozen=True)
class Outcome:
    """How a timed run ended."""

    value: Any  # what the robot code returned; None when the duration ended it
    stopped: bool  # the duration ended the run
    simulated: float  # simulated seconds the run took
    real: float  # real seconds the run took

def run_timed(
    code: Callable[[], Any],
    *,
    fast: bool,
    duration: float | None = None,
    on_time: Callable[[float], None] | None = None,
) -> Outcome:
    """Runs ``code()`` in fast or real time until it returns or ``duration``
    simulated seconds have passed; exceptions of ``code`` propagate.

    Fast time needs the manual clock in use (``use_manual_clock``); real
    time runs on the clock in use and steps the world in the background,
    and ends at ``duration`` by the alarm signal (SIGALRM), so only on the
    main thread.
    ``on_time(now)`` is called with the clock reading after every sleep in
    fast time and from a background thread a few times a second, to pick
    up what the world recorded. Everything changed for the run (the time
    functions, the read quantum, the stepper, the alarm signal) is restored
    before this returns.
    """
    if duration is not None and not (math.isfinite(duration) and duration > 0):
        raise ValueError(f"duration must be a positive number of seconds, got {duration!r}")
    if fast and not _sim.using_manual_clock():
        raise RuntimeError("fast time needs the manual clock (tarvik.sim.use_manual_clock())")
    if not fast and duration is not None and threading.current_thread() is not threading.main_thread():
        raise RuntimeError("a real-time run with a duration must run on the main thread (it uses SIGALRM)")
    start = _sim.now()
    deadline = None if duration is None else start + duration
    stopper = _Stopper(deadline, on_time, fast)
    clock = FastClock(deadline, on_time) if fast else None
    real_start = real_perf_counter()
    value, stopped = None, False
    try:
        stopper.start()
        if clock is None:
            _sim.real_time(True)
        else:
            clock.install()
        value = code()
    except DurationReached:
        stopped = True
    finally:
        # The alarm may still strike while this cleans up; every step can
        # be repeated, so go on until all of them are done.
        while True:
            try:
                stopper.disarm()
                if clock is None:
                    _sim.real_time(False)
                else:
                    clock.restore()
                stopper.close()
                break
            except DurationReached:
                stopped = True
    real = real_perf_counter() - real_start
    end = _sim.now()
    if deadline is not None and end > deadline:
        end = deadline
    if on_time is not None:
        on_time(end)
    return Outcome(value=value if not stopped else None, stopped=stopped, simulated=end - start, real=real)

class _Stopper:
    """Ends the run at the deadline also where no patched clock is looked at.

    In real time an interval timer raises the alarm signal at the deadline;
    in fast time a watcher thread raises it once a program that only reads
    devices has moved the clock past the deadline. The signal handler raises
    the stop exception in the main thread (also out of a blocking sleep),
    and again every 0.1 s while the robot code swallows it. The watcher also
    calls ``on_time`` a few times a second. Signals are used only when the
    run is on the main thread; elsewhere the patched clock alone ends fast
    runs.
    """

    _REPEAT = 0.1  # real s between two raises of the stop exception

    def __init__(self, deadline: float | None, on_time: Callable[[float], None] | None, fast: bool) -> None:
        self._deadline = deadline
        self._on_time = on_time
        self._fast = fast
        self._armed = False
        self._last_raise = -math.inf
        self._done = threading.Event()
        self._watcher: threading.Thread | None = None
        self._saved_handler: Any = None
        self._handler_installed = False
        self._signals = deadline is not None and threading.current_thread() is threading.main_thread()

    def start(self) -> None:
        if self._signals:
            self._saved_handler = signal.signal(signal.SIGALRM, self._alarm)
            self._handler_installed = True
            self._armed = True
            if not self._fast:
                remaining = max(self._deadline - _sim.now(), 1e-6)
                signal.setitimer(signal.ITIMER_REAL, remaining, self._REPEAT)
        if self._on_time is not None or (self._signals and self._fast):
            self._watcher = threading.Thread(target=self._watch, name="tarvik-sim-watcher", daemon=True)
            self._watcher.start()

    def disarm(self) -> None:
        """From now on the alarm raises nothing (the first step of the cleanup)."""
        self._armed = False

    def close(self) -> None:
        self._done.set()
        if self._watcher is not None:
            self._watcher.join()
            self._watcher = None
        if self._handler_installed:
            signal.setitimer(signal.ITIMER_REAL, 0.0)
            signal.signal(signal.SIGALRM, signal.SIG_DFL if self._saved_handler is None else self._saved_handler)
            self._handler_installed = False

    def _alarm(self, _signum: int, _frame: object) -> None:
        now = real_perf_counter()
        if self._armed and now - self._last_raise >= self._REPEAT:
            self._last_raise = now
            raise DurationReached

    def _watch(self) -> None:
        main = threading.main_thread().ident
        while not self._done.wait(_WATCH_PERIOD):
            clock = _sim.now()
            if self._on_time is not None:
                self._on_time(clock)
            if self._fast and self._armed and self._signals and clock >= self._deadline - _EPSILON:
                signal.pthread_kill(main, signal.SIGALRM)
