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
in this sense.

Other waits: ``threading.Condition.wait`` with a timeout, in a thread
taking part, is such a sleep that a notify ends early, so ``Event.wait``,
``Condition.wait_for``, ``Semaphore.acquire``, ``Barrier.wait``,
``queue.Queue.get`` and ``put`` with a timeout, and ``threading.Timer``
follow the simulated clock; the thread a notify wakes runs on at the
notifier's simulated time. An event loop (asyncio's) made during the run
reads the simulated clock as ``loop.time()`` and its selector's timeout is
a sleep: the loop sleeps until its next timer, and I/O that becomes ready
meanwhile is seen then. Waits without a timeout, and I/O (terminal input,
sockets, ``select`` itself, ``Thread.join``), take real time; fast time
cannot move on while the program waits in one.

Threads taking part: the one that runs the program, every thread that a
thread taking part starts with ``threading.Thread.start`` (from its start,
so that it reaches its first sleep before the others move the clock on),
and any other thread once it sleeps in fast time. Threads that others
start (a live view's server) keep real time.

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
import queue
import selectors
import sys
import threading
import time
from _thread import allocate_lock as _allocate_lock
from collections.abc import Callable

from tarvik import _sim

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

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
# time.monotonic as the standard library's timed waits took it at their
# import (Condition.wait_for, Semaphore.acquire, Queue.get and put).
_WAIT_CLOCKS = ((threading, "_time"), (queue, "time"))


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


class _OwnCondition(threading.Condition):
    """The scheduler's own Condition: its waits are real time, whatever
    fast time does to threading.Condition."""

    wait = threading.Condition.wait
    notify = threading.Condition.notify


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
        self.changed = _OwnCondition(threading.Lock())
        # Each thread waits on a condition of its own over the same lock,
        # so that giving one its turn wakes that one only.
        self.wakers: dict[threading.Thread, _OwnCondition] = {}
        self.running: set[threading.Thread] = {program}
        self.asleep: list[tuple[float, int, threading.Thread]] = []
        self.turn: threading.Thread | None = None
        self.order = 0
        self.moved = real_perf_counter()  # real time of the last change
        self.looks: dict[threading.Thread, tuple[int, int, float]] = {}  # first, last CPU ns; real time
        self.members: set[int] = {program.ident}  # idents of the threads taking part, asleep or not
        self.waiting: dict[Any, tuple[float, int, threading.Thread]] = {}  # a Condition's waiter lock: its entry
        self.woken: set[tuple[float, int, threading.Thread]] = set()  # entries of waits a notify ended
        self.closed = False
        self.solo: int | None = program.ident

    # All of the following run with ``changed`` held.

    def _waker(self, thread: threading.Thread) -> _OwnCondition:
        waker = self.wakers.get(thread)
        if waker is None:
            waker = self.wakers[thread] = _OwnCondition(self.changed._lock)
        return waker

    def _wake_all(self) -> None:
        for waker in self.wakers.values():
            waker.notify_all()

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
            self._waker(thread).notify()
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

    def takes_part(self) -> bool:
        """Whether the calling thread takes part in fast time (the run goes on)."""
        return not self.closed and threading.get_ident() in self.members

    def admit(self, thread: threading.Thread) -> None:
        """A thread started during the run takes part from its start."""
        with self.changed:
            if not self.closed:
                self.running.add(thread)
                self._update()

    def joined(self, thread: threading.Thread) -> None:
        """``thread`` (admitted) has started: its ident is known."""
        with self.changed:
            self.members.add(thread.ident)

    def wait(self, waiter: Any, seconds: float) -> bool | None:
        """A Condition's wait of ``seconds`` of simulated time for ``waiter``
        (its lock, released by a notify): True once notified, False at the
        timeout; None if the run is over first (the caller waits on in real
        time)."""
        with self.changed:
            if self.closed:
                return None
            if waiter.acquire(False):
                return True  # notified before this thread went to sleep
            return self._pass(threading.current_thread(), seconds, True, waiter)

    def notified(self, waiters: list[Any]) -> None:
        """A notify released ``waiters``: their threads run on from now."""
        if not any(waiter in self.waiting for waiter in waiters):
            return  # none waits in fast time (and a notify made under ``changed`` is never one of those)
        with self.changed:
            woken = False
            for waiter in waiters:
                entry = self.waiting.pop(waiter, None)
                if entry is None or self.turn is entry[2]:
                    continue  # not in fast time, or timed out already
                self._forget(entry[2], entry)
                self.running.add(entry[2])
                self.woken.add(entry)
                woken = True
            if woken:
                self._update()
                self._wake_all()

    def leave(self, thread: threading.Thread) -> None:
        """A thread taking part ended."""
        with self.changed:
            self.running.discard(thread)
            self.looks.pop(thread, None)
            self.wakers.pop(thread, None)
            if self.turn is thread:
                self.turn = None
            self._update()

    def close(self) -> None:
        with self.changed:
            self.closed = True
            self.running.clear()
            self.asleep.clear()
            self.looks.clear()
            self.waiting.clear()
            self.woken.clear()
            self.turn = None
            self.solo = None
            self._wake_all()

    def sleep(self, seconds: float) -> None:
        """Sleeps ``seconds`` of simulated time among the other threads."""
        with self.changed:
            if self.closed:
                return time.sleep(seconds)  # the run is over: whatever sleep is now
            me = threading.current_thread()
            self.members.add(me.ident)
            self._pass(me, seconds, True)
        return None

    def tick(self, seconds: float) -> None:
        """A clock read: ``seconds`` pass, as a short sleep for a thread taking part."""
        me = threading.current_thread()
        with self.changed:
            if self.closed or me not in self.running:
                _sim.pass_time(seconds)
            else:
                self._pass(me, seconds, False)

    def _pass(self, me: threading.Thread, seconds: float, report: bool, waiter: Any = None) -> bool | None:
        """Waits for this thread's turn at now + ``seconds``, then moves the
        clock there. With a Condition's ``waiter``, a notify ends the wait
        first: True then, False at its turn, None if the run ends first."""
        waker = self._waker(me)
        if self._reached():
            raise DurationReached
        self.order += 1
        entry = (_sim.now() + seconds, self.order, me)
        self.running.discard(me)
        self.looks.pop(me, None)
        heapq.heappush(self.asleep, entry)
        if waiter is not None:
            self.waiting[waiter] = entry
        try:
            self._update()
            while self.turn is not me:
                if entry in self.woken:
                    self.woken.discard(entry)
                    return True  # notified: running already
                if self.closed:
                    if self._reached():
                        raise DurationReached
                    return None
                if self._reached():
                    self._forget(me, entry)
                    raise DurationReached
                moved = self.moved
                waker.wait(GRACE)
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
        finally:
            if waiter is not None:
                self.waiting.pop(waiter, None)
                self.woken.discard(entry)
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
            self._wake_all()  # the others see the end too
            raise DurationReached
        if wake > now:
            _sim.pass_time(wake - now)
        if report and self.on_time is not None:
            self.on_time(_sim.now())
        self._update()
        return False


class FastClock:
    """The time module's clocks and sleep, following the manual clock."""

    _current: FastClock | None = None  # the clock of the run going on

    def __init__(self, deadline: float | None, on_time: Callable[[float], None] | None) -> None:
        self._deadline = deadline
        self._on_time = on_time
        self._saved: dict[str, Any] = {}
        self._saved_start: Any = None
        self._saved_condition: tuple[Any, Any] = (None, None)
        self._saved_clocks: list[tuple[Any, str, Any]] = []
        self._saved_selector: Any = None
        self.loop_time: Any = None  # asyncio's own BaseEventLoop.time, once a loop took a FastSelector
        self._sleepers: _Sleepers | None = None

    def install(self) -> None:
        if FastClock._current is not None:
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
                clock = pass_time(CLOCK_QUANTUM)
            else:
                sleepers.tick(CLOCK_QUANTUM)
                clock = now()
            if reached(clock):
                raise DurationReached
            return clock

        def checked(seconds: object) -> float:
            import numbers

            if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
                raise TypeError(f"'{type(seconds).__name__}' object cannot be interpreted as a number of seconds")
            seconds = float(seconds)
            if math.isnan(seconds):
                raise ValueError("Invalid value NaN (not a number)")
            if seconds < 0:
                raise ValueError("sleep length must be non-negative")
            return seconds

        # The constants the sleep below reads, as its own names: it runs on
        # every poll of the program.
        read_quantum, closest_end, epsilon = READ_QUANTUM, _CLOSEST_END, _EPSILON

        def sleep(seconds: float) -> None:
            """Advances the simulated clock by ``seconds`` (fast time)."""
            if seconds.__class__ is not float or not seconds >= 0.0:
                seconds = checked(seconds)
            if seconds < read_quantum:  # even sleep(0) lets time pass
                seconds = read_quantum
            if sleepers.solo != get_ident():  # other threads take part, or the run is over
                return sleepers.sleep(seconds)
            if deadline is not None:
                left = deadline - now()
                if seconds > left - closest_end + epsilon:
                    advance(left if left > 0.0 else 0.0)
                    if on_time is not None:
                        on_time(now())
                    raise DurationReached
            clock = pass_time(seconds)
            if on_time is not None:
                on_time(clock)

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
            """threading.Thread.start: a thread that a thread taking part starts takes part in fast time."""
            if not sleepers.takes_part():
                return original_start(thread)  # the simulation's own (a live view's server), or after the run
            sleepers.admit(thread)
            run = thread.run

            def run_in_fast_time() -> None:
                sleepers.joined(thread)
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
            return None

        original_wait, original_notify = threading.Condition.wait, threading.Condition.notify

        def wait(condition: threading.Condition, timeout: float | None = None) -> bool:
            """threading.Condition.wait: a timeout of a thread taking part is simulated time.

            As the Condition's own wait, with its waiter lock; the waiter
            sleeps among the others and a notify wakes it at the notifier's
            time."""
            if timeout is None or not timeout > 0 or not sleepers.takes_part():
                return original_wait(condition, timeout)
            if not condition._is_owned():
                raise RuntimeError("cannot wait on un-acquired lock")
            waiter = _allocate_lock()
            waiter.acquire()
            condition._waiters.append(waiter)
            saved = condition._release_save()
            notified = False
            try:
                wake = now() + timeout
                notified = sleepers.wait(waiter, timeout)
                if notified is None:  # the run ended first: the rest of the wait is real time
                    notified = waiter.acquire(True, max(wake - time.monotonic(), 0.0))
                return notified
            finally:
                condition._acquire_restore(saved)
                if not notified:
                    try:
                        condition._waiters.remove(waiter)
                    except ValueError:
                        pass

        def notify(condition: threading.Condition, n: int = 1) -> None:
            """threading.Condition.notify: the waiters it wakes run on at once in fast time."""
            waiters = list(condition._waiters)
            original_notify(condition, n)
            if len(condition._waiters) != len(waiters):
                left = set(map(id, condition._waiters))
                sleepers.notified([waiter for waiter in waiters if id(waiter) not in left])

        fast_clock = self

        def loop_time(loop: Any) -> float:
            """asyncio's loop.time(): the simulated clock."""
            return fast_clock.loop_time(loop) if sleepers.closed else now()

        class FastSelector(selectors.DefaultSelector):  # type: ignore[misc,valid-type]
            """selectors.DefaultSelector, whose timeout in a thread taking
            part is simulated time: an event loop (asyncio's) that waits for
            its next timer sleeps until then in fast time. What becomes
            ready meanwhile is seen at the timeout; a select without a
            timeout waits in real time."""

            def __init__(self) -> None:
                super().__init__()
                base_events = sys.modules.get("asyncio.base_events")
                if base_events is not None and fast_clock.loop_time is None and not sleepers.closed:
                    # An event loop takes this selector: from now on loops
                    # read the simulated clock as it is, so their own reads
                    # take no time and never end the run, and at the end a
                    # loop still cancels its tasks (their finally blocks run).
                    fast_clock.loop_time = base_events.BaseEventLoop.time
                    base_events.BaseEventLoop.time = loop_time

            def select(self, timeout: float | None = None) -> list:
                if timeout is None or not timeout > 0 or not sleepers.takes_part():
                    return super().select(timeout)
                ready = super().select(0)
                if ready:
                    return ready
                time.sleep(timeout)
                return super().select(0)

        FastSelector.__name__ = FastSelector.__qualname__ = selectors.DefaultSelector.__name__
        self._saved_selector = selectors.DefaultSelector
        selectors.DefaultSelector = FastSelector  # the one a new event loop takes
        wait.__name__, wait.__qualname__ = "wait", "Condition.wait"
        notify.__name__, notify.__qualname__ = "notify", "Condition.notify"
        # The clocks the standard library's timed waits measure their
        # timeouts with, taken from time at their import.
        self._saved_clocks = [(module, name, getattr(module, name)) for module, name in _WAIT_CLOCKS]
        self._saved_condition = (original_wait, original_notify)
        threading.Condition.wait, threading.Condition.notify = wait, notify  # type: ignore[method-assign]
        for module, name, _real in self._saved_clocks:
            setattr(module, name, monotonic)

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
        FastClock._current = self

    @classmethod
    def current(cls) -> FastClock | None:
        """The clock of the run going on, if any."""
        return cls._current

    def adopt(self, thread: threading.Thread) -> None:
        """``thread``, started before the run, takes part in it from now on,
        as one the program started (it is waited for until it sleeps)."""
        sleepers = self._sleepers
        if sleepers is not None:
            sleepers.admit(thread)
            sleepers.joined(thread)

    def sleep_until(self, wake: float) -> None:
        """Sleeps the calling thread (one taking part) until clock reading
        ``wake`` among the others, as ``time.sleep`` does; returns at once
        once the run is over."""
        sleepers = self._sleepers
        if sleepers is None:
            return
        with sleepers.changed:
            if sleepers.closed:
                return
            me = threading.current_thread()
            sleepers.members.add(me.ident)
            sleepers._pass(me, max(wake - _sim.now(), 0.0), True)

    def restore(self) -> None:
        """Puts the time module back and wakes every thread still asleep."""
        if not self._saved:
            return
        for name, function in self._saved.items():
            setattr(time, name, function)
        threading.Thread.start = self._saved_start
        threading.Condition.wait, threading.Condition.notify = self._saved_condition  # type: ignore[method-assign]
        selectors.DefaultSelector = self._saved_selector
        if self.loop_time is not None:
            sys.modules["asyncio.base_events"].BaseEventLoop.time = self.loop_time
            self.loop_time = None
        for module, name, real in self._saved_clocks:
            setattr(module, name, real)
        _sim.set_read_quantum(0.0)
        FastClock._current = None
        self._saved = {}
        if self._sleepers is not None:
            self._sleepers.close()
