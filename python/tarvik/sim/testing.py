"""pytest plugin: test robot programs against the simulation.

Installed with tarvik (entry point ``pytest11``), it offers the
``robot_sim`` fixture::

    def test_stops_before_the_wall(robot_sim):
        robot_sim.attach("worlds/wall.toml")     # or a tarvik.sim.World
        result = robot_sim.run(my_robot.main, duration=20)
        x, y, heading = robot_sim.pose()
        assert not result.stopped and 130 < x < 140

    def test_reaches_the_goal(robot_sim):
        robot_sim.attach("worlds/arena.toml")
        result = robot_sim.run_script("my_robot.py", "--speed", "40", duration=60, stop_on_zone="goal")
        assert result.status == "zone"

Relative paths of world files and scripts are taken from the folder of the
test file, wherever pytest was started.

The fixture switches to the manual clock at 0 s and seeds the noise (seed 0,
or :meth:`RobotSim.seed`). :meth:`RobotSim.run` runs robot code in fast time
as ``python -m tarvik.sim --fast`` does: ``time.sleep`` advances the
simulation, the time module's clocks follow it. On teardown the world is
detached, background stepping and the read quantum are off, the steady clock
is back and every motor is commanded off, so the next test starts clean.

Threads the test starts (outside a run) sleep in simulated time: a
``time.sleep`` of theirs ends once the simulated clock has moved on by as
much (by :meth:`RobotSim.advance` or during a run). A thread asleep so when
a run begins takes part in the run from its start, as a thread the program
started would, so it wakes at its simulated time even while the program
runs faster than real time; any other thread takes part once it sleeps
during the run. A thread that takes part ends quietly when the run's
duration or zone ends it. Their other waits (``Event.wait`` and the like)
follow the simulated clock only during a run, once they take part.

pytest loads the fixture through the small module ``tarvik._pytest_plugin``,
which imports nothing of tarvik until a test asks for the fixture, so test
sessions that do not use it keep their own Ctrl-C handling. Once a test has
used it, Ctrl-C (or SIGTERM) stops every motor at once, as on the robot, and
then reaches pytest as a KeyboardInterrupt, so the session reports the
interruption as usual. The interrupt comes at the test's next Python
instruction (a test blocked in a native wait sees it when that returns); a
second Ctrl-C, or a session that does not answer within a second, ends the
process by the signal.
"""

from __future__ import annotations

import ctypes
import inspect
import math
import numbers
import os
import sys
import threading
import time
import weakref
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

_signal_taker = None

# Real seconds between two looks at the simulated clock (and at the start
# of a run) by a test's thread that sleeps outside a run.
_LOOK = 0.002


def _take_signals() -> None:
    """Hands the emergency stop's signals to the test session (once per process)."""
    global _signal_taker
    if _signal_taker is None:
        from tarvik.sim.signals import SignalTaker

        _signal_taker = SignalTaker(lambda _signum: _interrupt_main(), limit=None)


def _interrupt_main() -> None:
    """KeyboardInterrupt in the main thread at its next Python instruction
    (the emergency stop owns SIGINT, so Python's own way is closed)."""
    main = threading.main_thread().ident
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main), ctypes.py_object(KeyboardInterrupt))


class _ZoneEntered(BaseException):
    """Ends robot code once the robot has entered the run's stop zone."""


@dataclass(frozen=True)
class _WhatRan:
    """What a run ran, as the ``--summary`` record names it."""

    program: str
    world: str | None
    seed: int | None
    program_args: list[str]


def _program_name(code: Callable[..., Any]) -> str:
    """``sys.argv[0]`` for robot code run as a callable: the file it is written in."""
    try:
        path = inspect.getsourcefile(inspect.unwrap(code))
    except TypeError:
        path = None
    return path or getattr(code, "__qualname__", type(code).__name__)


def _argv(argv: Sequence[str] | None, program: str) -> list[str]:
    if argv is None:
        return [program]
    if isinstance(argv, str) or not all(isinstance(word, str) for word in argv):
        raise TypeError(f"argv must be a list of strings, as sys.argv (the program's name first), got {argv!r}")
    return list(argv)


class _TestThreads:
    """The threads a test starts outside runs, and their sleeps.

    While the fixture is in use, ``threading.Thread.start`` notes the
    threads that the test's own thread (or one of these) starts outside a
    run; once there is one, ``time.sleep`` makes such a thread sleep in
    simulated time, and hands a thread asleep when a run begins over to the
    run's fast time. Every other thread's sleep is the real one.
    """

    def __init__(self, sim: Any) -> None:
        from tarvik.sim.fasttime import _ENDS, _OwnCondition

        self._sim = sim
        self._test = threading.current_thread()
        self._threads: weakref.WeakSet[threading.Thread] = weakref.WeakSet()
        self._sleeping: set[threading.Thread] = set()
        self._changed = _OwnCondition(threading.Lock())  # real-time waits, also during a run
        self._clock: Any = None  # the FastClock of the run going on
        self.in_run = False
        self._closed = False
        self._real_start = real_start = threading.Thread.start
        self._real_sleep: Any = None  # time.sleep before this took it over
        self._own_sleep: Any = None
        notes = self

        def start(thread: threading.Thread) -> None:
            starter = threading.current_thread()
            if not notes._closed and not notes.in_run and (starter is notes._test or starter in notes._threads):
                notes._threads.add(thread)
                notes._take_sleep()
                run = thread.run

                def run_quietly() -> None:
                    try:
                        run()
                    except _ENDS:
                        pass  # a run's duration or zone ended it, as it ends the program

                thread.run = run_quietly  # type: ignore[method-assign]
            return real_start(thread)

        start.__name__, start.__qualname__ = "start", "Thread.start"
        threading.Thread.start = start  # type: ignore[method-assign]
        self._own_start = start

    def _take_sleep(self) -> None:
        if self._own_sleep is not None:
            return
        real_sleep, now, notes = time.sleep, self._sim.now, self
        from tarvik import _sim

        tolerance = _sim.TIME_TOLERANCE

        def sleep(seconds: float) -> None:
            """time.sleep; in a thread the test started, simulated time (the robot_sim fixture)."""
            me = threading.current_thread()
            if notes._closed or me not in notes._threads:
                return real_sleep(seconds)
            if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
                raise TypeError(f"'{type(seconds).__name__}' object cannot be interpreted as a number of seconds")
            if math.isnan(seconds) or seconds < 0:
                raise ValueError("sleep length must be non-negative")
            wake = now() + float(seconds)
            while True:
                with notes._changed:
                    notes._sleeping.add(me)
                    try:
                        while not notes._closed and notes._clock is None and now() < wake - tolerance:
                            notes._changed.wait(_LOOK)
                        clock = notes._clock
                    finally:
                        notes._sleeping.discard(me)
                if clock is None or now() >= wake - tolerance:
                    return None  # slept, or the test is over
                clock.sleep_until(wake)  # in the run's fast time, among its threads
                if now() >= wake - tolerance:
                    return None
                with notes._changed:  # the run ended first: on until the next
                    while notes._clock is clock and not notes._closed:
                        notes._changed.wait(_LOOK)

        self._real_sleep, self._own_sleep = real_sleep, sleep
        time.sleep = sleep

    def within_run(self, body: Callable[[], Any]) -> Any:
        """Runs ``body`` (in the run, on the program's thread), the test's
        threads asleep now taking part in the run from its start."""
        from tarvik.sim.fasttime import FastClock

        if self._own_sleep is None:
            return body()  # no thread of the test's to hand over
        clock = FastClock.current()
        with self._changed:
            self._clock = clock
            for thread in self._sleeping:
                clock.adopt(thread)
            self._changed.notify_all()
        try:
            return body()
        finally:
            with self._changed:
                self._clock = None
                self._changed.notify_all()

    def close(self) -> None:
        """Threading and the time module as they were; sleeping threads wake
        (at their next look: the lock is not taken here, so that a Ctrl-C
        that struck the test's thread while it held it cannot hang the
        teardown)."""
        self._closed = True
        if threading.Thread.start is self._own_start:
            threading.Thread.start = self._real_start  # type: ignore[method-assign]
        if self._own_sleep is not None and time.sleep is self._own_sleep:
            time.sleep = self._real_sleep


class RobotSim:
    """The simulation as a test drives it (the ``robot_sim`` fixture).

    ``base``: the folder relative paths of world files and scripts are
    taken from (the fixture gives the test file's; default: the working
    folder)."""

    def __init__(self, base: str | os.PathLike | None = None) -> None:
        from tarvik import sim

        self._sim = sim
        self._base = None if base is None else os.fspath(base)
        self.world = None  # the World attached last
        self._world_path: str | None = None
        self._seed = 0
        self._attached_at = 0.0
        _take_signals()
        sim.use_manual_clock(0.0)
        sim.seed_noise(0)
        self._threads = _TestThreads(sim)

    def path(self, path: str | os.PathLike) -> str:
        """``path`` as the fixture finds it: a relative one in the test file's folder."""
        path = os.fspath(path)
        if self._base is None or os.path.isabs(path):
            return path
        return os.path.join(self._base, path)

    def seed(self, seed: int) -> None:
        """Reseeds the sensor noise (the fixture seeds it with 0)."""
        self._sim.seed_noise(seed)
        self._seed = seed

    def attach(self, world: Any, stepping: bool = True):
        """Attaches a :class:`~tarvik.sim.World` or the world file at a path
        (a relative one in the test file's folder); returns the World."""
        path = None
        if isinstance(world, (str, os.PathLike)):
            path = self.path(world)
            world = self._sim.load_world(path)
        self._sim.attach(world, stepping)
        self.world, self._world_path = world, path
        self._attached_at = self._sim.now()
        return world

    def advance(self, seconds: float) -> None:
        """Runs the simulation ``seconds`` further, at once."""
        self._sim.advance(seconds)

    def now(self) -> float:
        """The simulated clock, s (0 when the test started)."""
        return self._sim.now()

    def pose(self) -> tuple[float, float, float]:
        """The robot's (x cm, y cm, heading rad) on the table."""
        return self._sim.pose()

    def ticks(self):
        """Every tick recorded since the world was attached."""
        from tarvik.sim.record import ticks_since

        return ticks_since(0)

    def run(
        self,
        code: Callable[..., Any],
        *args: Any,
        argv: Sequence[str] | None = None,
        duration: float | None = None,
        stop_on_zone: str | None = None,
        **kwargs: Any,
    ):
        """Runs ``code(*args, **kwargs)`` in fast time until it returns,
        ``duration`` simulated seconds have passed or the robot enters the
        world's zone ``stop_on_zone``.

        ``sys.argv`` is ``argv`` meanwhile (default: just the program's
        name, the file ``code`` is written in), so a program that parses its
        command line sees none of pytest's; it is restored afterwards.

        Returns the :class:`~tarvik.sim.outcome.Outcome`, as the runner
        says how a run ended: ``status`` (``"ended"``, ``"exit"`` for a
        non-zero ``sys.exit``, ``"duration"`` or ``"zone"``), ``exit_code``,
        ``stopped`` (the run ended it), ``value`` (what the code returned),
        ``simulated`` and ``real`` seconds, and ``summary``: the record the
        runner's ``--summary`` file holds (distance, final pose, contacts,
        zones, ...). Other exceptions of the code reach the test.
        """
        program = _program_name(code)
        argv = _argv(argv, program)

        def call() -> Any:
            saved = sys.argv
            sys.argv = list(argv)
            try:
                return code(*args, **kwargs)
            finally:
                sys.argv = saved

        return self._run(call, _WhatRan(argv[0] if argv else program, None, None, argv[1:]), duration, stop_on_zone)

    def run_script(
        self, path: str | os.PathLike, *args: str, duration: float | None = None, stop_on_zone: str | None = None
    ):
        """Runs the program file at ``path`` (a relative one in the test
        file's folder) as ``python -m tarvik.sim`` does: as ``__main__``,
        with ``sys.argv`` ``[path, *args]`` and its folder first on the
        path, in fast time, until it ends, ``duration`` simulated seconds
        have passed or the robot enters the zone ``stop_on_zone``. Returns
        the outcome as :meth:`run` does (its ``value`` is None); what the
        program raises, other than ``SystemExit``, reaches the test."""
        from tarvik.sim.program import run_program

        path = self.path(path)
        if not all(isinstance(word, str) for word in args):
            raise TypeError(f"the program's arguments must be strings, got {args!r}")
        if not os.path.isfile(path):
            raise FileNotFoundError(f"program not found: {path}")
        return self._run(
            lambda: run_program(path, list(args)), _WhatRan(path, None, None, list(args)), duration, stop_on_zone
        )

    def match(
        self,
        programs: dict[str, str | os.PathLike],
        world: str | os.PathLike,
        duration: float,
        seed: int | None = None,
        args: dict[str, Sequence[str]] | None = None,
        hang: float | None = None,
        stop_on_zone: str | None = None,
    ) -> dict[str, Any]:
        """Runs a match as ``python -m tarvik.sim --world WORLD --robot
        NAME=PROGRAM ... --fast --duration DURATION`` does: each robot's
        program file (relative paths in the test file's folder) in a process
        of its own, in lock-step, on the world file ``world`` with its
        ``[[robots]]``. ``args`` gives a robot's program its arguments,
        ``hang`` the real seconds a program may take no part (default 5),
        ``stop_on_zone`` ends the match as ``--stop-on-zone`` does.
        Returns ``{name: outcome}``, each as :meth:`run_script` gives one
        (``status``, ``error``, ``simulated``, ``summary``: the robot's
        record); ValueError with the runner's message if the match cannot
        start. The attached world and the fixture's clock are left alone."""
        import json
        import subprocess
        import tempfile

        from tarvik.sim.outcome import Outcome

        if not isinstance(duration, numbers.Real) or not math.isfinite(duration) or duration <= 0:
            raise ValueError(f"duration must be a positive number of seconds, got {duration!r}")
        command = [sys.executable, "-m", "tarvik.sim", "--world", self.path(world), "--fast"]
        command += ["--duration", repr(float(duration))]
        for name, program in programs.items():
            command += ["--robot", f"{name}={self.path(program)}"]
        for name, words in (args or {}).items():
            import shlex

            command += ["--args", f"{name}={shlex.join(words)}"]
        if seed is not None:
            command += ["--seed", str(seed)]
        if hang is not None:
            command += ["--hang", repr(float(hang))]
        if stop_on_zone is not None:
            command += ["--stop-on-zone", stop_on_zone]
        with tempfile.TemporaryDirectory(prefix="tarvik-match-") as folder:
            summary = os.path.join(folder, "match.json")
            done = subprocess.run([*command, "--summary", summary], capture_output=True, text=True, check=False)
            if done.returncode != 0 or not os.path.isfile(summary):
                raise ValueError(done.stderr.strip() or f"the match ended with status {done.returncode}")
            with open(summary, encoding="utf-8") as file:
                robots = json.load(file)["robots"]
        return {
            name: Outcome(
                record["status"],
                record["error"] or record["status"],
                record["exit_code"],
                record["error"],
                simulated=record["simulated_s"],
                summary=record,
            )
            for name, record in robots.items()
        }

    def _run(self, body: Callable[[], Any], what: _WhatRan, duration: float | None, stop_on_zone: str | None):
        from tarvik import _sim
        from tarvik.sim import reports
        from tarvik.sim.outcome import zone_entered
        from tarvik.sim.program import ended_by
        from tarvik.sim.session import real_perf_counter, run_timed

        sim = self._sim
        zone = self._stop_zone(stop_on_zone)
        attached = sim.attached()
        start = sim.now()
        until = math.inf if duration is None else start + duration
        tally = _sim.RunTally(*sim.pose(), start) if attached else None
        main = threading.main_thread()

        def entered() -> BaseException | None:
            return _ZoneEntered() if zone is not None and _sim.stop_zone_reached() else None

        tallied = [-math.inf]
        tallying = threading.Lock()  # the run's watcher calls in too

        def on_time(now: float) -> None:
            if threading.current_thread() is main and (stop := entered()) is not None:
                raise stop
            if tally is not None and now - tallied[0] >= 60.0:  # often enough that the record drops nothing
                with tallying:
                    tallied[0] = now
                    tally.update(until)

        if zone is not None:
            _sim.set_stop_zone(zone)
        real_start = real_perf_counter()
        self._threads.in_run = True
        try:
            outcome = run_timed(
                lambda: self._threads.within_run(body), fast=True, duration=duration, on_time=on_time, check=entered
            )
        except _ZoneEntered:
            outcome = zone_entered(stop_on_zone)
        except SystemExit as error:
            outcome = ended_by(error, what.program)
        finally:
            self._threads.in_run = False
            if zone is not None:
                reached = _sim.stop_zone_reached()
                _sim.set_stop_zone(None)
        if zone is not None and reached:
            if outcome.stopped:
                outcome = zone_entered(stop_on_zone)
            until = min(until, self._attached_at + sim.zone_times()[stop_on_zone])
        end = min(sim.now(), until)
        outcome = outcome.with_times(end - start, real_perf_counter() - real_start)
        if tally is None:
            return outcome
        tally.update(until)
        zones = sim.zone_times() if self.world is not None and self.world.zones else {}
        world = self._world_path or (self.world.name if self.world is not None else None)
        what = _WhatRan(what.program, world, self._seed, what.program_args)
        return outcome._replace(summary=reports.summary_record(what, outcome, tally, zones))

    def _stop_zone(self, name: str | None) -> int | None:
        """The index of the attached world's zone ``name``; ValueError for one it lacks."""
        if name is None:
            return None
        if self.world is None or not self._sim.attached():
            raise RuntimeError("stop_on_zone needs a world attached (robot_sim.attach)")
        names = [zone.name for zone in self.world.zones]
        if name not in names:
            raise ValueError(f"stop_on_zone: the world has no zone {name!r} (its zones: {', '.join(names) or 'none'})")
        return names.index(name)

    def close(self) -> None:
        from tarvik import hal

        sim = self._sim
        steps = (
            self._threads.close,
            sim.detach,
            lambda: sim.real_time(False),
            lambda: sim.set_read_quantum(0.0),
            sim.use_steady_clock,
            hal.Motor.disable_all,
        )
        errors = []
        for step in steps:
            try:
                step()
            except Exception as error:  # every step runs; the first failure is reported
                errors.append(error)
        if errors:
            raise errors[0]
