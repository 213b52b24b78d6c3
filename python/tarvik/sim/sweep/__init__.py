"""Many runs of one robot program: every world × parameter combination ×
seed, each run in fast time in a process of its own, one result row each.

From the command line, ``python -m tarvik.sim.sweep`` (see
:mod:`tarvik.sim.sweep.cli`); from Python::

    from tarvik.sim import sweep

    rows = sweep.run("robot.py", ["a.toml", "b.toml"], seeds=20,
                     params={"speed": [30, 40, 50]}, duration=60, stop_on_zone="goal")
    sweep.write_csv(rows, "results.csv")

Each run is ``python -m tarvik.sim PROGRAM --world W --fast --seed S
--summary F [--duration D] [--stop-on-zone Z] [--input I ...] [--trace T] -- ARGS --NAME
value ...``; its row holds the summary's outcome flattened (see
:mod:`tarvik.sim.sweep.table`). Rows come in a fixed order (world, then
parameters, then seed) whatever the executor: the local thread pool, any
``concurrent.futures.Executor`` (a Dask client's ``get_executor()``), or
``"dask:tcp://HOST:PORT"`` / ``"ray"`` / ``"ray:ADDRESS"``.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
from collections.abc import Iterable, Mapping, Sequence

from tarvik.sim.sweep.plan import SweepError, make_plan, parse_param, parse_seeds
from tarvik.sim.sweep.table import read_csv
from tarvik.sim.sweep.table import write_csv as _write_table
from tarvik.sim.sweep.worker import run_one

__all__ = ["SweepError", "parse_param", "parse_seeds", "read_csv", "run", "run_one", "write_csv"]


def run(
    program: str | os.PathLike,
    worlds: str | os.PathLike | Sequence[str | os.PathLike],
    seeds: int | str | Iterable[int],
    *,
    params: Mapping[str, object] | None = None,
    duration: float | None = None,
    stop_on_zone: str | None = None,
    inputs: Sequence[str] = (),
    args: Sequence[str] = (),
    executor: str | cf.Executor | None = None,
    jobs: int | None = None,
    timeout: float | None = None,
    traces: str | os.PathLike | None = None,
) -> list[dict]:
    """Runs ``program`` once per world × parameter combination × seed and
    returns one row (a dict) per run, in the order world, parameters, seed.

    ``worlds``: a world file or a list of them. ``seeds``: a count N (seeds
    0..N-1), a text as ``--seeds`` takes it (``"3..7"``, ``"1,5,9"``) or the
    seeds. ``params``: ``{name: values}``; each run gets ``--name value``
    after ``args``, and every combination is run. ``duration``,
    ``stop_on_zone`` and ``inputs`` (texts as ``--input`` takes them,
    ``"9=1@0.5"``) go to the runner; a run still going after ``timeout``
    real seconds is killed (status ``"timeout"``), one that dies without a
    summary is status ``"crashed"``. ``executor``: None or ``"local"`` (a
    pool of ``jobs`` threads, default one per core, each waiting on one run),
    ``"dask:tcp://HOST:PORT"``, ``"ray"``, ``"ray:ADDRESS"``, or any
    ``concurrent.futures.Executor`` (left open). ``traces``: a folder that
    keeps each run's trace, named after its world, parameters and seed.

    Bad input (a missing program or world file, a broken world file, bad
    seeds or parameters, an unknown executor, a scheduler that does not
    answer) raises :class:`SweepError` (a ValueError) before any run starts.
    Runs the executor lost (its scheduler or its worker pool gone, their
    futures failed or cancelled) have no row: once every other run has
    ended, a :class:`SweepError` says so, and its ``rows`` are those of the
    runs that ended.
    """
    from tarvik.sim.sweep.dispatch import execute
    from tarvik.sim.sweep.executors import check_executor, opened

    plan = make_plan(
        program,
        worlds,
        seeds,
        params=params,
        duration=duration,
        stop_on_zone=stop_on_zone,
        inputs=inputs,
        args=args,
        timeout=timeout,
    )
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
        raise SweepError(f"jobs must be a whole number of at least 1, got {jobs!r}")
    if not isinstance(executor, cf.Executor):
        check_executor(executor)
    count = len(plan.points)
    with opened(executor, jobs) as pool:
        if traces is not None:
            traces = os.fspath(traces)
            os.makedirs(traces, exist_ok=True)
        ran = execute(plan, range(count), pool, traces=traces)
    rows = [ran.rows[i] for i in sorted(ran.rows)]
    if ran.lost:
        raise SweepError(f"{ran.lost_line(count)}; the error's rows are those of the {len(rows)} that ended", rows)
    return rows


def write_csv(rows: Sequence[dict], path: str | os.PathLike) -> None:
    """Writes the rows of :func:`run` to ``path`` as CSV: a header line of
    the rows' columns, then one line per row; numbers as their shortest
    exact text, None as an empty cell. The file is replaced whole."""
    _write_table(rows, path)
