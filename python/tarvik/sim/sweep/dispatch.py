"""Handing a sweep's runs to an executor and taking their rows back as
they finish, in whatever order that is."""

from __future__ import annotations

import concurrent.futures as cf
import os
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from tarvik.sim.sweep import worker
from tarvik.sim.sweep.plan import Plan
from tarvik.sim.sweep.table import make_row

_POLL = 0.25  # s between two looks at the stop flag while runs go


@dataclass
class Ran:
    """What came back of a sweep's runs: the rows of those that ended, and
    why the executor gave nothing for the others it lost."""

    rows: dict[int, dict] = field(default_factory=dict)  # index: row
    lost: dict[int, str] = field(default_factory=dict)  # index: what the executor said

    def lost_line(self, total: int) -> str:
        """The loss in one line: how many of ``total`` runs, and why."""
        first = self.lost[min(self.lost)]
        return f"the executor lost {len(self.lost)} of {total} runs ({first})"


def execute(
    plan: Plan,
    indices: Sequence[int],
    executor: cf.Executor,
    *,
    traces: str | None = None,
    paths: bool = False,
    on_row: Callable[[int, dict, dict], None] | None = None,
    on_poll: Callable[[], None] | None = None,
    stop: threading.Event | None = None,
) -> Ran:
    """Runs the plan's runs ``indices`` on ``executor``, and returns the
    rows of those that ended. ``on_row(index, row, outcome)`` is called on
    this thread as each run ends, ``on_poll()`` at least every quarter of a
    second while runs go. A run whose future the executor failed or
    cancelled (a lost scheduler or worker pool) ended nowhere: it gets no
    row, only its place in ``lost``, and the other runs go on. Once
    ``stop`` is set, runs not started are cancelled, runs of this machine
    are killed, and the rows so far are returned."""
    from tarvik.sim.sweep.plan import trace_names

    points = plan.points
    names = trace_names(plan) if traces is not None else None
    pending: dict[cf.Future, int] = {}
    for index in indices:
        trace = os.path.join(traces, names[index]) if names is not None else None
        job = plan.job(index, points[index], trace=trace, path=paths)
        pending[executor.submit(worker.run_one, job)] = index
    ran = Ran()
    try:
        while pending:
            done, _ = cf.wait(pending, timeout=_POLL, return_when=cf.FIRST_COMPLETED)
            # A future cancelled without notice (as an executor shut down
            # with cancel_futures leaves it) is never among the done.
            done |= {future for future in pending if future.cancelled()}
            for future in done:
                index = pending.pop(future)
                lost = _lost(future)
                if lost is not None:
                    ran.lost[index] = lost
                    continue
                outcome = future.result()
                ran.rows[index] = row = make_row(plan, points[index], outcome)
                if on_row is not None:
                    on_row(index, row, outcome)
            if on_poll is not None:
                on_poll()
            if stop is not None and stop.is_set():
                break
    finally:
        if pending:  # stopped, or on_row raised: nothing more is started
            for future in pending:
                future.cancel()
            worker.kill_running()
    return ran


def _lost(future: cf.Future) -> str | None:
    """Why the executor gave no outcome for a done future, or None: the
    run ended (:func:`worker.run_one` returns however the run went, so
    whatever it raises is the executor's failure)."""
    if future.cancelled():
        return "cancelled"
    error = future.exception()
    if error is None:
        return None
    return (f"{type(error).__name__}: {error}".splitlines() or [type(error).__name__])[0]
