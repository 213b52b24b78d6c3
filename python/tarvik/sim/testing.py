"""pytest plugin: test robot programs against the simulation.

Installed with tarvik (entry point ``pytest11``), it offers the
``robot_sim`` fixture::

    def test_stops_before_the_wall(robot_sim):
        robot_sim.attach("worlds/wall.toml")     # or a tarvik.sim.World
        result = robot_sim.run(my_robot.main, duration=20)
        x, y, heading = robot_sim.pose()
        assert not result.stopped and 130 < x < 140

The fixture switches to the manual clock at 0 s and seeds the noise (seed 0,
or :meth:`RobotSim.seed`). :meth:`RobotSim.run` runs robot code in fast time
as ``python -m tarvik.sim --fast`` does: ``time.sleep`` advances the
simulation, the time module's clocks follow it. On teardown the world is
detached, background stepping and the read quantum are off, the steady clock
is back and every motor is commanded off, so the next test starts clean.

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
import os
import threading
from collections.abc import Callable
from typing import Any

_signal_taker = None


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


class RobotSim:
    """The simulation as a test drives it (the ``robot_sim`` fixture)."""

    def __init__(self) -> None:
        from tarvik import sim

        self._sim = sim
        self.world = None  # the World attached last
        _take_signals()
        sim.use_manual_clock(0.0)
        sim.seed_noise(0)

    def seed(self, seed: int) -> None:
        """Reseeds the sensor noise (the fixture seeds it with 0)."""
        self._sim.seed_noise(seed)

    def attach(self, world: Any, stepping: bool = True):
        """Attaches a :class:`~tarvik.sim.World` or the world file at a path;
        returns the World."""
        if isinstance(world, (str, os.PathLike)):
            world = self._sim.load_world(world)
        self._sim.attach(world, stepping)
        self.world = world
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

    def run(self, code: Callable[..., Any], *args: Any, duration: float | None = None, **kwargs: Any):
        """Runs ``code(*args, **kwargs)`` in fast time until it returns or
        ``duration`` simulated seconds have passed.

        Returns the :class:`~tarvik.sim.outcome.Outcome`, as the runner
        says how a run ended: ``status`` (``"ended"`` or ``"duration"``),
        ``stopped`` (the duration ended it), ``value`` (what the code
        returned), ``simulated`` and ``real`` seconds. Exceptions of the
        code propagate.
        """
        from tarvik.sim.session import run_timed

        return run_timed(lambda: code(*args, **kwargs), fast=True, duration=duration)

    def close(self) -> None:
        from tarvik import hal

        sim = self._sim
        steps = (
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
