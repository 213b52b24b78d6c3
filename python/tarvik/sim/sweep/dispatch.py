"""Handing a sweep's runs to an executor and taking their rows back as
they finish, in whatever order that is."""

from __future__ import annotations

import concurrent.futures as cf
import os
import threading
from collections.abc import Callable, Sequence

from tarvik.sim.sweep import worker
from tarvik.sim.sweep.plan import Plan
from tarvik.sim.sweep.table import make_row

_POLL = 0.25  # s between two looks at the stop flag while runs go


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
) -> dict[int, dict]:
    """Runs the plan's runs ``indices`` on ``executor``; returns
    ``{index: row}``. ``on_row(index, row, outcome)`` is called on this
    thread as each run ends, ``on_poll()`` at least every quarter of a
    second while runs go. A run whose worker failed (the executor lost
    it) is a row with status ``"crashed"``. Once ``stop`` is set, runs not
    started are cancelled, runs of this machine are killed, and the rows
    so far are returned."""
    from tarvik.sim.sweep.plan import trace_names

    points = plan.points
    names = trace_names(plan) if traces is not None else None
    pending: dict[cf.Future, int] = {}
    for index in indices:
        trace = os.path.join(traces, names[index]) if names is not None else None
        job = plan.job(index, points[index], trace=trace, path=paths)
        pending[executor.submit(worker.run_one, job)] = index
    rows: dict[int, dict] = {}
    try:
        while pending:
            done, _ = cf.wait(pending, timeout=_POLL, return_when=cf.FIRST_COMPLETED)
            for future in done:
                index = pending.pop(future)
                outcome = _outcome(future)
                rows[index] = row = make_row(plan, points[index], outcome)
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
    return rows


def _outcome(future: cf.Future) -> dict:
    try:
        return future.result()
    except cf.CancelledError:
        error = "cancelled by the executor"
    except Exception as exc:  # noqa: BLE001 (the executor's own failure, kept in the row)
        error = f"{type(exc).__name__}: {exc}".splitlines()[0]
    return {"status": "crashed", "error": f"the worker failed: {error}", "zones": {}}
