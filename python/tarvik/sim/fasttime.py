"""Fast time: the time module's clocks and sleep follow the simulated clock.

``time.sleep(s)`` advances the manual clock by ``s`` instead of sleeping,
and ``time.monotonic``, ``time.perf_counter``, ``time.time`` and their
``_ns`` forms follow it. Every device read takes :data:`READ_QUANTUM` of
simulated time and every clock read :data:`CLOCK_QUANTUM`, as they take a
little real time on the robot, so a program that polls without sleeping
still moves on.

Ticks: time that passes in the program (a sleep, a clock read, a device
read) moves the clock on with ``_sim.pass_time``, which steps the world as
a device read does: once at least 1 ms has passed since its last tick, in
ticks of at most 0.05 s. A clock read alone therefore never makes a tick,
a read sees the world at most 1 ms old, and a loop that polls every 10 ms
makes about 100 ticks per simulated second. Only the end of the run's
duration is stepped to exactly (``_sim.advance``), so the run ends on a
tick at its duration.

Clocks: ``time.monotonic`` and ``time.perf_counter`` read the simulated
clock itself (the runner starts it at 0, so they read the same seconds as
the trace's ``time`` column), and ``time.time`` reads :data:`EPOCH` at the
start of the run plus the simulated seconds since. Nothing the program
reads depends on the host's clocks, so the same seed prints the same text.

Threads: while the program runs on one thread, ``sleep`` advances the
clock at once, as above. As soon as a second thread takes part (one started
during the run, or one that sleeps in fast time), the sleeps go through a
small scheduler, :class:`_Sleepers`, so that sleeping threads overlap in
simulated time as they would on the robot:

- a thread that sleeps records its wake time (now + s) and waits;
- while every thread taking part is asleep, the clock moves on to the
  earliest wake time (with ``_sim.pass_time``, so the world is stepped and
  no time is dropped) and that thread alone runs until it sleeps again or ends.
  Threads due at the same time run one after the other, in the order they
  went to sleep, so a run of threads that only compute and sleep repeats
  exactly;
- a clock read of a thread taking part is such a sleep too (of
  :data:`CLOCK_QUANTUM`), so a loop that waits for the clock lets the
  others run at their times;
- a thread taking part that neither sleeps nor ends is looked at every
  :data:`GRACE` real seconds. Once it is seen blocked (on I/O, a lock, a
  queue, ``join``, an ``Event``: off the CPU and using no CPU time), or busy
  (:data:`BUSY_CPU` of CPU time used without sleeping, e.g. polling a
  device), it is no longer waited for until it next sleeps, so it cannot
  freeze the others. A thread that waits for a CPU on a loaded host is
  still waited for (Linux tells the two apart; elsewhere a thread is
  waited for 20 ms of real time at most).

What cannot be exact: the work a thread does while it is no longer waited
for (it computes or polls devices without sleeping, or goes on after a
lock, I/O or a queue let it go) runs while the others move the clock on,
so the simulated time it sees and takes depends on the host's speed and
load, and such runs need not repeat exactly. Device reads are not sleeps:
a thread that polls a device without sleeping or reading the clock is busy
in this sense. Waits other than ``time.sleep`` (``Event.wait``,
``queue.get`` with a timeout, ``Timer``, ``select``) take real time, not
simulated time.

Threads taking part: the one that runs the program, every thread started
with ``threading.Thread.start`` during the run (from its start, so that it
reaches its first sleep before the others move the clock on), and any
other thread once it sleeps in fast time.

The end of the run: with a duration, a sleep or clock read that reaches it
raises :class:`DurationReached`, in every thread; a thread started during
the run ends quietly by it (no traceback). :meth:`FastClock.restore` wakes
every thread still asleep: it returns from its sleep (raises
:class:`DurationReached` if the duration was reached), and functions taken
from ``time`` during the run act as the time module's own again.
"""

from __future__ import annotations

import heapq
import math
import numbers
import threading
import time
from collections.abc import Callable
from typing import Any

from tarvik import _sim

READ_QUANTUM = 1e-4  # s of simulated time a device read takes in fast time
CLOCK_QUANTUM = 1e-5  # s of simulated time a clock read takes in fast time
EPOCH = 1767225600.0  # time.time() at the start of a fast run: 2026-01-01T00:00:00Z
GRACE = 0.005  # real s between two looks at a thread taking part that neither sleeps nor ends
BUSY_CPU = 0.02  # s of CPU time such a thread may use before the others go on without it
_BLIND_GRACE = 0.02  # real s such a thread is waited for where the kernel does not tell what it does
_PATIENCE = 1.0  # real s after which such a thread is not waited for, whatever it does
_EPSILON = _sim.TIME_TOLERANCE  # s; clock readings this close to the deadline have reached it
# s; a sleep or clock read that would end closer than this before the
# deadline ends at the deadline: the simulation's shortest closing tick, so
# the run's last tick is always at its duration.
_CLOSEST_END = _sim.MIN_END_STEP

# The real clock, for the simulation's own threads and timings.
real_sleep = time.sleep
real_perf_counter = time.perf_counter

# The time module's functions a run replaces.
PATCHED = ("sleep", "monotonic", "monotonic_ns", "perf_counter", "perf_counter_ns", "time", "time_ns")


class DurationReached(BaseException):
    """Ends robot code when the run's duration is over (not an Exception,
    so the robot code's ``except Exception`` does not swallow it)."""


# What ends robot code at the end of the run, in the program's thread and in
# the others: the patched functions raise DurationReached; device reads may
# raise the native layer's own stop.
_ENDS = (DurationReached,) + tuple(stop for stop in (getattr(_sim, "RunStopped", None),) if isinstance(stop, type))


def _activity(thread: threading.Thread) -> tuple[bool, int] | None:
    """Whether ``thread`` is on a CPU or waiting for one, and the CPU time it
    has used (ns), as Linux tells in /proc; None where that is not known."""
    native = thread.native_id
    if native is None:
        return None
    try:
        with open(f"/proc/self/task/{native}/stat", "rb") as file:
            stat = file.read()
        with open(f"/proc/self/task/{native}/schedstat", "rb") as file:
            used = int(file.read().split()[0])
        name_end = stat.rindex(b")")
        return stat[name_end + 2 : name_end + 3] == b"R", used
    except (OSError, ValueError, IndexError):
        return None


class _Sleepers:
    """Who sleeps until when, and whose turn it is (threads in fast time).

    ``running`` holds the threads taking part that are awake and waited
    for; ``asleep`` is a heap of ``(wake time, order, thread)``. The clock
    moves on only while ``running`` is empty: then the earliest sleeper is
    given its turn (``turn``) and moved to ``running``; it advances the
    clock to its wake time itself. ``solo`` is the ident of the one thread
    taking part while no other does: it sleeps without any of this.

    A thread in ``running`` that neither sleeps nor ends is looked at every
    :data:`GRACE` real seconds by the threads waiting for it. It is no longer
    waited for (until it sleeps again) once it is seen blocked (not on a CPU
    nor waiting for one, and no CPU time used since the last look: it waits
    on a lock, I/O, ``join``, ...) or busy (:data:`BUSY_CPU` of CPU time used
    since the first look). Telling a blocked thread from one that waits for
    a CPU on a loaded host keeps the run repeatable there too.
    """

    def __init__(
        self, program: threading.Thread, deadline: float | None, on_time: Callable[[float], None] | None
    ) -> None:
        self.program = program
        self.deadline = deadline
        self.on_time = on_time
        self.changed = threading.Condition(threading.Lock())
        self.running: set[threading.Thread] = {program}
        self.asleep: list[tuple[float, int, threading.Thread]] = []
        self.turn: threading.Thread | None = None
        self.order = 0
        self.moved = real_perf_counter()  # real time of the last change
        self.looks: dict[threading.Thread, tuple[int, int, float]] = {}  # first, last CPU ns; real time
        self.closed = False
        self.solo: int | None = program.ident

    # All of the following run with ``changed`` held.

    def _reached(self) -> bool:
        return self.deadline is not None and _sim.now() >= self.deadline - _EPSILON

    def _update(self) -> None:
        """After any change: the grace's start, the next turn, the lone thread."""
        self.moved = real_perf_counter()
        if not self.running and self.asleep:
            _wake, _order, thread = heapq.heappop(self.asleep)
            self.turn = thread
            self.running.add(thread)
            self.looks.pop(thread, None)
            self.changed.notify_all()
        if len(self.running) == 1 and not self.asleep and not self.closed:
            self.solo = next(iter(self.running)).ident
        else:
            self.solo = None

    def _forget(self, thread: threading.Thread, entry: tuple[float, int, threading.Thread]) -> None:
        try:
            self.asleep.remove(entry)
        except ValueError:
            pass
        else:
            heapq.heapify(self.asleep)
        if self.turn is thread:
            self.turn = None

    def _look_at_the_running(self) -> None:
        """Stops waiting for the threads taking part that are blocked, busy,
        or ended (see the class)."""
        now = real_perf_counter()
        quiet = now - self.moved
        stuck = []
        for thread in self.running:
            if thread is self.turn:
                continue  # given its turn, it has yet to take it
            if thread.ident is not None and not thread.is_alive():
                stuck.append(thread)  # ended (not one started during the run)
                continue
            activity = _activity(thread) if quiet < _PATIENCE else None
            if activity is None:
                if quiet >= _PATIENCE or (thread.native_id is not None and quiet >= _BLIND_GRACE):
                    stuck.append(thread)
                continue
            on_cpu, used = activity
            look = self.looks.get(thread)
            if look is None:
                self.looks[thread] = (used, used, now)
                continue
            first, last, when = look
            if now - when < GRACE:
                continue
            if used - first >= BUSY_CPU * 1e9 or (not on_cpu and used == last):
                stuck.append(thread)
            else:
                self.looks[thread] = (first, used, now)
        if stuck:
            for thread in stuck:
                self.running.discard(thread)
                self.looks.pop(thread, None)
            self._update()

    # Called by the patched functions.

    def admit(self, thread: threading.Thread) -> None:
        """A thread started during the run takes part from its start."""
        with self.changed:
            if not self.closed:
                self.running.add(thread)
                self._update()

    def leave(self, thread: threading.Thread) -> None:
        """A thread taking part ended."""
        with self.changed:
            self.running.discard(thread)
            self.looks.pop(thread, None)
            if self.turn is thread:
                self.turn = None
            self._update()

    def close(self) -> None:
        with self.changed:
            self.closed = True
            self.running.clear()
            self.asleep.clear()
            self.looks.clear()
            self.turn = None
            self.solo = None
            self.changed.notify_all()

    def sleep(self, seconds: float) -> None:
        """Sleeps ``seconds`` of simulated time among the other threads."""
        with self.changed:
            if self.closed:
                return time.sleep(seconds)  # the run is over: whatever sleep is now
            self._pass(threading.current_thread(), seconds, True)
        return None

    def tick(self, seconds: float) -> None:
        """A clock read: ``seconds`` pass, as a short sleep for a thread taking part."""
        me = threading.current_thread()
        with self.changed:
            if self.closed or me not in self.running:
                _sim.pass_time(seconds)
            else:
                self._pass(me, seconds, False)

    def _pass(self, me: threading.Thread, seconds: float, report: bool) -> None:
        """Waits for this thread's turn at now + ``seconds``, then moves the
        clock there."""
        changed = self.changed
        if self._reached():
            raise DurationReached
        self.order += 1
        entry = (_sim.now() + seconds, self.order, me)
        self.running.discard(me)
        self.looks.pop(me, None)
        heapq.heappush(self.asleep, entry)
        try:
            self._update()
            while self.turn is not me:
                if self.closed:
                    if self._reached():
                        raise DurationReached
                    return
                if self._reached():
                    self._forget(me, entry)
                    raise DurationReached
                moved = self.moved
                changed.wait(GRACE)
                if self.moved == moved and self.turn is not me and not self.closed:
                    self._look_at_the_running()
        except BaseException as error:
            # Stopped while waiting (the run's end, the alarm, Ctrl-C): the
            # sleep is over; the program's thread runs on (its finally
            # blocks), another thread stopped by the end leaves.
            if not self.closed:
                self._forget(me, entry)
                if me is self.program or not isinstance(error, DurationReached):
                    self.running.add(me)
                else:
                    self.running.discard(me)
                self._update()
            raise
        # This thread's turn: it moves the clock on to its wake time.
        self.turn = None
        wake, deadline = entry[0], self.deadline
        now = _sim.now()
        if deadline is not None and wake > deadline - _CLOSEST_END + _EPSILON:
            if deadline > now:
                _sim.advance(deadline - now)
            if report and self.on_time is not None:
                self.on_time(_sim.now())
            if me is not self.program:
                self.running.discard(me)
                self._update()
            changed.notify_all()  # the others see the end too
            raise DurationReached
        if wake > now:
            _sim.pass_time(wake - now)
        if report and self.on_time is not None:
            self.on_time(_sim.now())
        self._update()


class FastClock:
    """The time module's clocks and sleep, following the manual clock."""

    _active = False

    def __init__(self, deadline: float | None, on_time: Callable[[float], None] | None) -> None:
        self._deadline = deadline
        self._on_time = on_time
        self._saved: dict[str, Any] = {}
        self._saved_start: Any = None
        self._sleepers: _Sleepers | None = None

    def install(self) -> None:
        if FastClock._active:
            raise RuntimeError("robot code is already running in fast time")
        advance, pass_time, now, get_ident = _sim.advance, _sim.pass_time, _sim.now, threading.get_ident
        deadline, on_time = self._deadline, self._on_time
        start = now()
        epoch_ns = int(EPOCH) * 1_000_000_000
        sleepers = _Sleepers(threading.current_thread(), deadline, on_time)
        real = {name: getattr(time, name) for name in PATCHED}

        def reached(clock: float) -> bool:
            return deadline is not None and clock >= deadline - _EPSILON

        def reading() -> float:
            # A clock read takes a little time, as on the robot: a loop that
            # waits for the clock to pass a mark gets there. Among threads
            # it is a short sleep, so such a loop lets the others run. It
            # makes no tick of its own; the one that reaches the duration
            # ends the run on a tick there.
            if sleepers.solo == get_ident():
                if deadline is not None:
                    left = deadline - now()
                    if CLOCK_QUANTUM > left - _CLOSEST_END + _EPSILON:
                        advance(left if left > 0.0 else 0.0)
                        raise DurationReached
                pass_time(CLOCK_QUANTUM)
            else:
                sleepers.tick(CLOCK_QUANTUM)
            clock = now()
            if reached(clock):
                raise DurationReached
            return clock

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
            if sleepers.solo != get_ident():  # other threads take part, or the run is over
                return sleepers.sleep(seconds)
            if deadline is not None:
                left = deadline - now()
                if seconds > left - _CLOSEST_END + _EPSILON:
                    advance(left if left > 0.0 else 0.0)
                    if on_time is not None:
                        on_time(now())
                    raise DurationReached
            pass_time(seconds)
            if on_time is not None:
                on_time(now())

        def monotonic() -> float:
            return time.monotonic() if sleepers.closed else reading()

        def perf_counter() -> float:
            return time.perf_counter() if sleepers.closed else reading()

        def time_() -> float:
            return time.time() if sleepers.closed else EPOCH + (reading() - start)

        def monotonic_ns() -> int:
            return time.monotonic_ns() if sleepers.closed else round(reading() * 1e9)

        def perf_counter_ns() -> int:
            return time.perf_counter_ns() if sleepers.closed else round(reading() * 1e9)

        def time_ns() -> int:
            return time.time_ns() if sleepers.closed else epoch_ns + round((reading() - start) * 1e9)

        patched = {
            "sleep": sleep,
            "monotonic": monotonic,
            "perf_counter": perf_counter,
            "time": time_,
            "monotonic_ns": monotonic_ns,
            "perf_counter_ns": perf_counter_ns,
            "time_ns": time_ns,
        }
        original_start = threading.Thread.start

        def start_thread(thread: threading.Thread) -> None:
            """threading.Thread.start: the new thread takes part in fast time."""
            sleepers.admit(thread)
            run = thread.run

            def run_in_fast_time() -> None:
                try:
                    run()
                except _ENDS:
                    pass  # the run is over: the thread ends as the program does
                finally:
                    sleepers.leave(thread)

            thread.run = run_in_fast_time  # type: ignore[method-assign]
            try:
                original_start(thread)
            except BaseException:
                del thread.run
                sleepers.leave(thread)
                raise

        self._saved = real
        self._saved_start = original_start
        self._sleepers = sleepers
        start_thread.__name__, start_thread.__qualname__ = "start", "Thread.start"
        _sim.set_read_quantum(READ_QUANTUM)
        for name, function in patched.items():
            if name != "sleep":
                function.__name__ = name
                function.__qualname__ = name
                function.__doc__ = f"time.{name}, following the simulated clock (fast time)."
            setattr(time, name, function)
        threading.Thread.start = start_thread
        FastClock._active = True

    def restore(self) -> None:
        """Puts the time module back and wakes every thread still asleep."""
        if not self._saved:
            return
        for name, function in self._saved.items():
            setattr(time, name, function)
        threading.Thread.start = self._saved_start
        _sim.set_read_quantum(0.0)
        FastClock._active = False
        self._saved = {}
        if self._sleepers is not None:
            self._sleepers.close()
