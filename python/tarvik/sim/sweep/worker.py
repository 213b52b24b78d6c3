"""One run of a sweep: the runner in a process of its own, on whichever
machine the executor picked.

:func:`run_one` takes and returns plain data, so that any executor (a
thread pool, Dask, Ray) can carry it, and it is a top-level function of an
installed module, so that their workers can import it.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from tarvik.sim import outcome as endings
from tarvik.sim.sweep import warm

# How a runner process is started: the worker's own Python, so that a
# cluster's workers use the tarvik installed beside them.
RUNNER = ("-m", "tarvik.sim")
# What starts it and holds its process group (see guard.py).
GUARD = (sys.executable, "-I", "-S", os.path.join(os.path.dirname(os.path.abspath(__file__)), "guard.py"))
_TAIL = 4096  # bytes of a failed run's standard error kept for its message
PATH_POINTS = 1500  # most points of a run's path handed back for the pictures
PATH_TOLERANCE = 0.1  # cm the thinned path may stray from the driven one

_live: set[subprocess.Popen | warm.Run] = set()
_live_lock = threading.Lock()


def command(job: dict, summary: str, trace: str | None) -> list[str]:
    """The runner's command line for ``job``."""
    if job.get("robots"):
        return _match_command(job, summary, trace)
    cmd = [
        sys.executable,
        *RUNNER,
        job["program"],
        "--world",
        job["world"],
        "--fast",
        "--seed",
        str(job["seed"]),
        "--summary",
        summary,
    ]
    if job.get("duration") is not None:
        cmd += ["--duration", repr(float(job["duration"]))]
    if job.get("stop_on_zone") is not None:
        cmd += ["--stop-on-zone", job["stop_on_zone"]]
    for text in job.get("inputs", ()):
        cmd += ["--input", text]
    if trace is not None:
        cmd += ["--trace", trace]
    return cmd + ["--", *job.get("args", [])]


def _match_command(job: dict, summary: str, trace: str | None) -> list[str]:
    """The runner's command line for a match's ``job``: every robot's
    program, and its arguments."""
    import shlex

    cmd = [sys.executable, *RUNNER, "--world", job["world"], "--fast", "--seed", str(job["seed"]), "--summary", summary]
    for name, program in job["robots"].items():
        cmd += ["--robot", f"{name}={program}"]
        if job["robot_args"].get(name):
            cmd += ["--args", f"{name}={shlex.join(job['robot_args'][name])}"]
    if job.get("duration") is not None:
        cmd += ["--duration", repr(float(job["duration"]))]
    if job.get("stop_on_zone") is not None:
        cmd += ["--stop-on-zone", job["stop_on_zone"]]
    if trace is not None:
        cmd += ["--trace", trace]
    return cmd


def run_one(job: dict) -> dict:
    """Runs ``python -m tarvik.sim`` once, as ``job`` (made by
    :meth:`tarvik.sim.sweep.plan.Plan.job`) says, and returns the outcome:
    the keys of the runner's ``--summary``, or, for a process that died
    without writing it, status ``"crashed"`` (a native abort, a signal) or
    ``"timeout"`` (still running after ``job["timeout"]`` real seconds: it
    is killed). ``real_s`` is the process's real time, start-up included.
    With ``job["path"]``, ``"path"`` holds the driven path, thinned, as
    ``[[x_cm, y_cm], ...]``; the trace it is read from is kept when
    ``job["trace"]`` names a file."""
    folder = tempfile.mkdtemp(prefix="tarvik-sweep-")
    summary = os.path.join(folder, "summary.json")
    trace = job.get("trace") or (os.path.join(folder, "trace.csv") if job.get("path") else None)
    cwd = job.get("cwd")
    try:
        with open(os.path.join(folder, "stderr"), "w+b") as err:
            started = time.perf_counter()
            cmd, cwd = command(job, summary, trace), cwd if cwd and os.path.isdir(cwd) else None
            # Forked from a pre-imported process where one can start, as
            # a fresh interpreter all the same (see warm.py).
            process, holder = warm.start(cmd, cwd, err.fileno()), None
            if process is None:
                process, holder = _start_cold(cmd, cwd, err)
            with _live_lock:
                _live.add(process)
            try:
                timed_out = _wait(process, job.get("timeout"))
            finally:
                with _live_lock:
                    _live.discard(process)
                if holder is not None:
                    os.close(holder)
            elapsed = time.perf_counter() - started
            err.seek(max(0, err.seek(0, os.SEEK_END) - _TAIL))
            tail = err.read().decode(errors="replace")
        outcome = _outcome(job, summary, process.returncode, timed_out, elapsed, tail)
        if job.get("path") and job.get("robots"):
            outcome["paths"] = {name: robot_path(trace, name) for name in job["robots"]}
        elif job.get("path"):
            outcome["path"] = _path(trace)
        return outcome
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def _start_cold(cmd: list[str], cwd: str | None, err) -> tuple[subprocess.Popen, int]:
    """Starts the runner in a fresh interpreter: the process and the
    descriptor whose closing ends the run."""
    # The guard makes the run a process group of its own that dies whole
    # at its end, at its timeout, and with this process: it holds the read
    # end of a pipe whose write end only this process has.
    held, holder = os.pipe()
    try:
        process = subprocess.Popen(
            [*GUARD, str(held), *cmd],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=err,
            cwd=cwd,
            start_new_session=True,
            pass_fds=(held,),
        )
    except BaseException:
        os.close(holder)
        raise
    finally:
        os.close(held)
    return process, holder


def _wait(process: subprocess.Popen | warm.Run, timeout: float | None) -> bool:
    """Waits for the run; True if it had to be killed at ``timeout``."""
    try:
        process.wait(timeout)
        return False
    except subprocess.TimeoutExpired:
        _kill(process)
        process.wait()
        return True


def _kill(process: subprocess.Popen | warm.Run) -> None:
    """Has the guard kill the run's group (it then ends too)."""
    process.terminate()


def kill_running() -> None:
    """Kills every run this process has going (an interrupted sweep)."""
    with _live_lock:
        running = list(_live)
    for process in running:
        _kill(process)


def _outcome(job: dict, summary: str, returncode: int, timed_out: bool, elapsed: float, tail: str) -> dict:
    outcome = {
        "status": None,
        "exit_code": None,
        "simulated_s": None,
        "real_s": None,
        "ticks": None,
        "distance_cm": None,
        "final_pose": None,
        "contacts": None,
        "contact_s": None,
        "zones": {},
        "pieces": {},
        "robots": {},
        "error": None,
    }
    written = None if timed_out else _read_summary(summary)
    if written is not None:
        outcome.update({key: value for key, value in written.items() if key in outcome})
    else:
        ended = endings.timed_out(job["timeout"]) if timed_out else endings.crashed(returncode, tail)
        outcome.update(status=ended.status, exit_code=ended.exit_code, error=ended.error)
    outcome["real_s"] = round(elapsed, 3)
    return outcome


def _read_summary(path: str) -> dict | None:
    try:
        with open(path, encoding="utf-8") as file:
            value = json.load(file)
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) and "status" in value else None


def robot_path(trace: str | None, robot: str) -> list[list[float]]:
    """The driven path of robot ``robot`` in a match's trace (as far as it
    was written), thinned."""
    import csv

    from tarvik.sim.drawing import thin_path

    points: list[tuple[float, float]] = []
    if trace is None:
        return []
    try:
        with open(trace, newline="", encoding="utf-8") as file:
            rows = csv.reader(file)
            header = next(rows, [])
            if f"{robot}_x" not in header or f"{robot}_y" not in header:
                return []
            ix, iy = header.index(f"{robot}_x"), header.index(f"{robot}_y")
            for row in rows:
                if len(row) == len(header) and row[ix] and row[iy]:  # empty before the robot's first tick
                    point = (float(row[ix]), float(row[iy]))
                    if not points or points[-1] != point:
                        points.append(point)
    except (OSError, ValueError):
        pass  # not a trace, or a row cut short by the end of a process: the points before it
    keep = thin_path(points, PATH_TOLERANCE, PATH_POINTS)
    return [[round(points[i][0], 2), round(points[i][1], 2)] for i in keep]


def _path(trace: str | None) -> list[list[float]]:
    """The driven path of a trace (as far as it was written), thinned."""
    from tarvik.sim.drawing import thin_path
    from tarvik.sim.trace import iter_path

    points: list[tuple[float, float]] = []
    if trace is None:
        return points
    try:
        points.extend(iter_path(trace))
    except OSError:
        return []
    except ValueError:
        pass  # not a trace (no points), or a row cut short by the end of the process
    keep = thin_path(points, PATH_TOLERANCE, PATH_POINTS)
    return [[round(points[i][0], 2), round(points[i][1], 2)] for i in keep]
