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
From then on every sleep, clock read and device read raises it again; a
program that still runs :data:`OVERRUN_GRACE` real seconds later (it
swallows even that, ``except: pass``) is handed to ``on_overrun``.

A fast-time program that waits on what fast time cannot move past
(terminal input, a socket, a lock held elsewhere) leaves the simulated
clock standing; once it has stood :data:`STALL_LIMIT` real seconds,
``on_stall`` is told where the program waits.
"""

from __future__ import annotations

import math
import os
import signal
import sys
import threading
import time
from collections.abc import Callable

from tarvik import _sim
from tarvik.sim.fasttime import (
    CLOCK_QUANTUM,
    PATCHED,
    READ_QUANTUM,
    DurationReached,
    FastClock,
    real_perf_counter,
    real_sleep,
)
from tarvik.sim.outcome import Outcome, duration_over, other_stop, program_ended

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

_EPSILON = _sim.TIME_TOLERANCE  # s; clock readings this close to the deadline have reached it
_WATCH_PERIOD = 0.05  # real s between two looks of the background watcher
OVERRUN_GRACE = 2.0  # real s a stopped program may go on before on_overrun is called
STALL_LIMIT = 5.0  # real s the simulated clock may stand still in fast time before on_stall is called
_OWN_FILES = os.path.dirname(__file__) + os.sep  # tarvik.sim's own frames, never where a program waits

__all__ = ["CLOCK_QUANTUM", "OVERRUN_GRACE", "READ_QUANTUM", "Outcome", "real_perf_counter", "real_sleep", "run_timed"]

# What ends robot code at the end of its time: raised by the patched clocks
# and sleep, and by device reads.
_STOPS = (DurationReached, _sim.RunStopped)


def run_timed(
    code: Callable[[], Any],
    *,
    fast: bool,
    duration: float | None = None,
    on_time: Callable[[float], None] | None = None,
    check: Callable[[], BaseException | None] | None = None,
    on_overrun: Callable[[], None] | None = None,
    on_stall: Callable[[str], None] | None = None,
) -> Outcome:
    """Runs ``code()`` in fast or real time until it returns or ``duration``
    simulated seconds have passed; exceptions of ``code`` propagate.

    Returns the :class:`~tarvik.sim.outcome.Outcome`, with the simulated
    and real seconds the run took: status ``"ended"`` with what ``code``
    returned as its ``value``, ``"duration"``, or ``"error"`` for a stop
    the world was told before the duration (its stop zone).

    Fast time needs the manual clock in use (``use_manual_clock``); real
    time runs on the clock in use and steps the world in the background,
    and ends at ``duration`` by the alarm signal (SIGALRM), so only on the
    main thread.
    ``on_time(now)`` is called with the clock reading after every sleep in
    fast time and from a background thread a few times a second, to pick
    up what the world recorded. ``check()`` is called from that thread too:
    an exception it returns is raised in the robot code (on the main
    thread), which then ends as at the duration, and that exception
    propagates. ``on_overrun()`` is called from that thread, once, if the
    robot code still runs :data:`OVERRUN_GRACE` real seconds after it was
    told to stop. ``on_stall(where)`` is called from that thread, once each
    time the simulated clock of a fast run has stood still
    :data:`STALL_LIMIT` real seconds, with where the robot code waits
    (``"file:line (function)"``). Everything changed for the run (the time functions, the
    read quantum, the stepper, the alarm signal, the device reads' stop
    time) is restored before this returns.
    """
    if duration is not None and not (math.isfinite(duration) and duration > 0):
        raise ValueError(f"duration must be a positive number of seconds, got {duration!r}")
    if fast and not _sim.using_manual_clock():
        raise RuntimeError("fast time needs the manual clock (tarvik.sim.use_manual_clock())")
    if not fast and duration is not None and threading.current_thread() is not threading.main_thread():
        raise RuntimeError("a real-time run with a duration must run on the main thread (it uses SIGALRM)")
    start = _sim.now()
    deadline = None if duration is None else start + duration
    stopper = _Stopper(deadline, on_time, fast, check, on_overrun, on_stall if fast else None)
    clock = FastClock(deadline, on_time) if fast else _RealTimeGuard(stopper)
    real_start = real_perf_counter()
    value, stopped, error = None, False, None
    try:
        stopper.start()
        if deadline is not None:
            _sim.set_stop_time(deadline)
        if not fast:
            _sim.real_time(True)
        clock.install()
        value = code()
    except _STOPS:
        stopped = True
    except BaseException as raised:  # the robot code's own, or an interruption
        error = raised
    # The alarm may still strike while this cleans up; every step can be
    # repeated, so go on until all of them are done.
    while True:
        try:
            stopper.disarm()
            _sim.set_stop_time(None)
            if not fast:
                _sim.real_time(False)
            clock.restore()
            stopper.close()
            break
        except BaseException as late:
            if not isinstance(late, _STOPS) and late is not stopper.interruption:
                raise
    if stopper.interruption is not None:
        raise error if error is stopper.interruption else stopper.interruption
    if error is not None:
        raise error
    real = real_perf_counter() - real_start
    end = _sim.now()
    reached = deadline is not None and end >= deadline - _EPSILON
    if reached:
        end = deadline  # also when the code caught the stop and returned
    if on_time is not None:
        on_time(end)
    if reached:
        outcome = duration_over(duration)
    else:
        outcome = other_stop() if stopped else program_ended(value)
    return outcome.with_times(end - start, real)


class _RealTimeGuard:
    """In real time, once the run must stop, every sleep and clock read of
    the time module raises the stop again (the functions are only wrapped
    while the run goes on)."""

    def __init__(self, stopper: _Stopper) -> None:
        self._stopper = stopper
        self._saved: dict[str, Any] = {}

    def install(self) -> None:
        if not self._stopper.uses_signals:
            return
        stopper = self._stopper
        for name in PATCHED:
            real = getattr(time, name)

            def guarded(*args: Any, _real: Callable[..., Any] = real) -> Any:
                stopper.raise_if_stopping()
                return _real(*args)

            guarded.__name__, guarded.__doc__ = real.__name__, real.__doc__
            self._saved[name] = real
            setattr(time, name, guarded)

    def restore(self) -> None:
        for name, function in self._saved.items():
            setattr(time, name, function)
        self._saved = {}


class _Stopper:
    """Ends the run at the deadline also where no patched clock is looked at,
    and when ``check`` says so.

    In real time an interval timer raises the alarm signal at the deadline;
    in fast time a watcher thread raises it once a program that only reads
    devices has moved the clock past the deadline, and so it does for an
    interruption that ``check`` returns. The signal handler raises the stop
    in the main thread (also out of a blocking sleep), and again every 0.1 s
    while the robot code swallows it; a stop that robot code was told
    otherwise (its clock, a device read) counts as raised when the handler
    first finds the code unwinding from it, so its finally blocks get those
    0.1 s too. The watcher also calls ``on_time`` a
    few times a second, and ``on_overrun`` once if the robot code has not
    ended :data:`OVERRUN_GRACE` s after the stop. Signals are used only when
    the run is on the main thread; elsewhere the patched clock alone ends
    fast runs.
    """

    _REPEAT = 0.1  # real s between two raises of the stop exception

    def __init__(
        self,
        deadline: float | None,
        on_time: Callable[[float], None] | None,
        fast: bool,
        check: Callable[[], BaseException | None] | None,
        on_overrun: Callable[[], None] | None,
        on_stall: Callable[[str], None] | None = None,
    ) -> None:
        self._deadline = deadline
        self._on_time = on_time
        self._fast = fast
        self._check = check
        self._on_overrun = on_overrun
        self._on_stall = on_stall
        self._code_thread = threading.get_ident()
        self._armed = False
        self._last_raise = -math.inf
        self._stopping_since: float | None = None  # real time the run was first told to stop
        self.interruption: BaseException | None = None  # what check returned
        self._done = threading.Event()
        self._watcher: threading.Thread | None = None
        self._saved_handler: Any = None
        self._handler_installed = False
        on_main = threading.current_thread() is threading.main_thread()
        self.uses_signals = on_main and (deadline is not None or check is not None)

    def start(self) -> None:
        if self.uses_signals:
            self._saved_handler = signal.signal(signal.SIGALRM, self._alarm)
            self._handler_installed = True
            self._armed = True
            if not self._fast and self._deadline is not None:
                remaining = max(self._deadline - _sim.now(), 1e-6)
                signal.setitimer(signal.ITIMER_REAL, remaining, self._REPEAT)
        if self._on_time is not None or self.uses_signals or self._on_stall is not None:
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

    def _stopping(self) -> bool:
        if self.interruption is not None:
            return True
        return self._deadline is not None and _sim.now() >= self._deadline - _EPSILON

    def raise_if_stopping(self) -> None:
        """Raises the stop in robot code that goes on after it was told to stop."""
        if self._armed and self._stopping():
            if self._stopping_since is None:
                self._stopping_since = real_perf_counter()
            raise self.interruption if self.interruption is not None else DurationReached()

    def _handling_stop(self) -> bool:
        """Whether the robot code is unwinding from this run's stop (in an
        ``except`` or ``finally`` of it) that its own clock, a device read or
        a look at ``check`` raised, not this handler."""
        handled = sys.exc_info()[1]
        if handled is None:
            return False
        return isinstance(handled, _STOPS) or (
            self.interruption is not None and type(handled) is type(self.interruption)
        )

    def _alarm(self, _signum: int, _frame: object) -> None:
        now = real_perf_counter()
        if self._armed and self._last_raise == -math.inf and self._stopping() and self._handling_stop():
            # Told already: its finally blocks get the time a raise gives.
            self._last_raise = now
        if self._armed and now - self._last_raise >= self._REPEAT and self._stopping():
            self._last_raise = now
            if self._stopping_since is None:
                self._stopping_since = now
            raise self.interruption if self.interruption is not None else DurationReached()

    def _waits_in(self) -> str | None:
        """Where the robot code is: its innermost frame outside tarvik.sim."""
        frame = sys._current_frames().get(self._code_thread)
        while frame is not None and frame.f_code.co_filename.startswith(_OWN_FILES):
            frame = frame.f_back
        if frame is None:
            return None
        return f"{frame.f_code.co_filename}:{frame.f_lineno} ({frame.f_code.co_name})"

    def _watch(self) -> None:
        main = threading.main_thread().ident
        overrun_told = False
        last_clock, still_since, stall_told = _sim.now(), real_perf_counter(), False
        while not self._done.wait(_WATCH_PERIOD):
            clock = _sim.now()
            if self._on_time is not None:
                self._on_time(clock)
            if self._check is not None and self.interruption is None:
                self.interruption = self._check()
            if clock != last_clock:
                last_clock, still_since, stall_told = clock, real_perf_counter(), False
            elif self._on_stall is not None and not stall_told and real_perf_counter() - still_since >= STALL_LIMIT:
                stall_told = True
                if not self._stopping() and (where := self._waits_in()) is not None:
                    self._on_stall(where)
            if not (self._armed and self.uses_signals and self._stopping()):
                continue
            if self._stopping_since is None:
                self._stopping_since = real_perf_counter()
            if self._fast or self.interruption is not None:
                signal.pthread_kill(main, signal.SIGALRM)
            if (
                self._on_overrun is not None
                and not overrun_told
                and real_perf_counter() - self._stopping_since >= OVERRUN_GRACE
            ):
                overrun_told = True
                self._on_overrun()
