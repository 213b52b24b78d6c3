"""Sweeps whose executor fails them: runs the executor loses (a killed Dask
scheduler, a broken process pool, cancelled futures) are no rows, and the
runs of a sweep leave no process behind."""

from __future__ import annotations

import concurrent.futures as cf
import csv
import io
import multiprocessing
import os
import signal
import subprocess
import sys
import threading

import pytest
from sweep_support import dask_cluster_process, gone, pids_in, run_sweep, wait_until, write_files

from tarvik.sim import sweep

LOST_STATUS = 3  # python -m tarvik.sim.sweep: the executor lost runs


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("sweep"))


def seeds_in(table) -> list[int]:
    return [int(row["seed"]) for row in csv.DictReader(io.StringIO(table.read_text()))]


def logged_seeds(log) -> list[int]:
    return sorted(int(line.split()[2]) for line in log.read_text().splitlines()) if log.exists() else []


def kill_all(pids) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_a_killed_scheduler_keeps_only_the_rows_of_runs_that_ended(files, tmp_path):
    pytest.importorskip("dask.distributed")
    out, log, pid_file = tmp_path / "lost.csv", tmp_path / "runs.log", tmp_path / "hang.pid"
    args = [files["program"], "--world", files["a"], "--seeds", "6", "--out", out]
    hang = ["--hang-seed", "2", "--hang-seed", "3", "--pid-file", pid_file]
    with dask_cluster_process() as (address, cluster):
        process = subprocess.Popen(
            [sys.executable, "-m", "tarvik.sim.sweep", *map(str, args), "--executor", f"dask:{address}"]
            + ["--", "--log", str(log), *map(str, hang)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            # Both workers hang in seeds 2 and 3 once the runs before them
            # have ended and reached the table; seeds 4 and 5 wait.
            def ready() -> bool:
                assert process.poll() is None, process.communicate()[1]
                return len(pids_in(pid_file)) == 2 and out.exists() and seeds_in(out) == ended()

            def ended() -> list[int]:
                return [s for s in logged_seeds(log) if s not in (2, 3)]

            wait_until(ready, "two hung runs and the table of the others")
            kept = ended()
            cluster.kill()
            _, err = process.communicate(timeout=120)
        finally:
            process.kill()
            kill_all(pids_in(pid_file))
    assert process.returncode == LOST_STATUS, err
    assert seeds_in(out) == kept
    lost = 6 - len(kept)
    assert f"the executor lost {lost} of 6 runs" in err and "--resume" in err, err

    log.unlink()
    done = run_sweep(*args, "--resume", "--", "--log", log)
    assert done.returncode == 0, done.stderr
    assert logged_seeds(log) == [s for s in range(6) if s not in kept]
    assert seeds_in(out) == list(range(6))


class _CancelsSeed1(cf.ThreadPoolExecutor):
    """A pool whose run of seed 1 is cancelled before it starts, as a pool
    shut down with cancel_futures=True leaves it."""

    def submit(self, fn, job):
        if job["seed"] != 1:
            return super().submit(fn, job)
        future = cf.Future()
        future.cancel()
        return future


def _broken_pool(pid_file):
    """A process pool whose one process is killed while it waits on the run
    of seed 1 (it hangs): that run and the next are lost."""
    pool = cf.ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("forkserver"))
    worker = pool.submit(os.getpid).result()

    def kill_when_hung() -> None:
        wait_until(lambda: pids_in(pid_file), "the hung run")
        os.kill(worker, signal.SIGKILL)

    threading.Thread(target=kill_when_hung, daemon=True).start()
    return pool


@pytest.mark.parametrize(
    "make_pool, lost",
    [(lambda pid_file: _CancelsSeed1(max_workers=1), [1]), (_broken_pool, [1, 2])],
    ids=["cancelled future", "broken process pool"],
)
def test_run_raises_with_the_rows_of_the_runs_that_ended(make_pool, lost, files, tmp_path):
    pid_file = tmp_path / "hang.pid"
    pool = make_pool(pid_file)
    raised: list[BaseException] = []

    def sweep_on_pool() -> None:
        try:
            sweep.run(
                files["program"],
                files["a"],
                3,
                executor=pool,
                args=["--hang-seed", "1", "--pid-file", str(pid_file)],
            )
        except BaseException as error:  # noqa: BLE001 (handed to the test's thread)
            raised.append(error)

    # On a thread, so that a sweep that waits for ever on a lost run fails.
    thread = threading.Thread(target=sweep_on_pool, daemon=True)
    try:
        thread.start()
        thread.join(120)
        assert not thread.is_alive(), "the sweep waits for ever on a lost run"
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
        kill_all(pids_in(pid_file))
    assert len(raised) == 1 and isinstance(raised[0], sweep.SweepError), raised
    error = raised[0]
    assert f"lost {len(lost)} of 3 runs" in str(error)
    assert [row["seed"] for row in error.rows] == [s for s in range(3) if s not in lost]
    assert all(row["status"] == "ended" for row in error.rows)


def test_what_runs_start_dies_with_them_however_they_end(files, tmp_path):
    """Seed 0 ends, seed 1 aborts, seed 2 hangs until --timeout; each leaves
    a child going."""
    out, children, pid_file = tmp_path / "ends.csv", tmp_path / "children.pid", tmp_path / "hang.pid"
    try:
        done = run_sweep(
            files["program"],
            "--world",
            files["a"],
            "--seeds",
            "3",
            "--timeout",
            "5",
            "--out",
            out,
            "--",
            "--child-file",
            children,
            "--abort-seed",
            "1",
            "--hang-seed",
            "2",
            "--pid-file",
            pid_file,
        )
        assert done.returncode == 0, done.stderr
        assert len(pids_in(children)) == 3
        wait_until(lambda: all(map(gone, pids_in(children))), "the runs' children to end")
    finally:
        kill_all(pids_in(children))


def test_a_killed_worker_takes_its_runs_with_it(files, tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    out, children, pid_file = tmp_path / "killed.csv", tmp_path / "children.pid", tmp_path / "hang.pid"
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, protocol="tcp", dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        process = subprocess.Popen(
            [sys.executable, "-m", "tarvik.sim.sweep", str(files["program"]), "--world", str(files["a"])]
            + ["--seeds", "2", "--timeout", "20", "--out", str(out), "--executor", f"dask:{cluster.scheduler_address}"]
            + [
                "--",
                "--child-file",
                str(children),
                "--hang-seed",
                "0",
                "--hang-seed",
                "1",
                "--pid-file",
                str(pid_file),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_until(lambda: len(pids_in(pid_file)) == 2, "both runs to hang")
            first = pids_in(pid_file) + pids_in(children)
            kill_all(client.run(os.getpid).values())
            # The workers' nannies start them again, and the runs again, on
            # them, until their timeout.
            _, err = process.communicate(timeout=180)
            assert process.returncode == 0, err
            assert seeds_in(out) == [0, 1]
            wait_until(lambda: all(map(gone, first)), "the killed workers' runs to end")
        finally:
            process.kill()
            kill_all(pids_in(pid_file) + pids_in(children))
