"""python -m tarvik.sim.sweep and tarvik.sim.sweep.run: the result table
whatever runs it (one job, two, a Dask cluster), runs that crash or hang,
--resume, the pictures, and input refused before any run."""

from __future__ import annotations

import csv
import io
import itertools
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from sweep_support import run_sweep, without_real_s, write_files

from tarvik.sim import sweep
from tarvik.sim.sweep.cli import main as sweep_main

SPEEDS = ("30", "70")
SEEDS = (0, 1, 2)
SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("sweep"))


def sweep_args(files, out, *extra) -> list:
    """2 worlds x 2 speeds x 3 seeds, stopped on the goal zone or at 5 s."""
    return [
        files["program"],
        "--world",
        files["a"],
        "--world",
        files["b"],
        "--seeds",
        "3",
        "--param",
        "speed=" + ",".join(SPEEDS),
        "--duration",
        "5",
        "--stop-on-zone",
        "goal",
        "--out",
        out,
        *extra,
    ]


@pytest.fixture(scope="module")
def reference(files):
    """The table of the sweep with one job."""
    out = files["program"].parent / "one-job.csv"
    done = run_sweep(*sweep_args(files, out, "--jobs", "1"))
    assert done.returncode == 0, done.stderr
    return out.read_text()


@pytest.fixture(scope="module")
def two_jobs(files):
    """The same sweep with two jobs, keeping traces and drawing pictures."""
    folder = files["program"].parent
    out = folder / "two-jobs.csv"
    done = run_sweep(
        *sweep_args(files, out, "--jobs", "2", "--traces", folder / "traces", "--pictures", folder / "pictures")
    )
    assert done.returncode == 0, done.stderr
    return {"csv": out.read_text(), "stderr": done.stderr, "traces": folder / "traces", "pictures": folder / "pictures"}


@pytest.fixture(scope="module")
def dask_cluster():
    """A Dask scheduler with two worker processes, over TCP on this machine."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, protocol="tcp", dashboard_address=None
    ) as cluster:
        yield cluster


def rows_of(text: str) -> list[dict]:
    return list(csv.DictReader(io.StringIO(text)))


def test_columns_and_row_order(files, reference):
    rows = rows_of(reference)
    assert list(rows[0]) == [
        "world",
        "speed",
        "seed",
        "status",
        "exit_code",
        "simulated_s",
        "ticks",
        "distance_cm",
        "final_x",
        "final_y",
        "final_heading",
        "contacts",
        "contact_s",
        "zone_goal_s",
        "zone_mid_s",
        "error",
        "real_s",
    ]
    worlds = (str(files["a"]), str(files["b"]))
    assert [(r["world"], r["speed"], int(r["seed"])) for r in rows] == list(itertools.product(worlds, SPEEDS, SEEDS))
    # The runs differ by seed, so a row in the wrong place shows.
    assert len({(r["final_x"], r["final_y"]) for r in rows}) == len(rows)
    # Fast runs reach the goal and stop there (unless the seed turns them
    # well away); slow ones end on their own.
    assert "zone" in {r["status"] for r in rows if r["speed"] == "70"} <= {"zone", "ended"}
    assert {r["status"] for r in rows if r["speed"] == "30"} == {"ended"}
    assert all(r["zone_mid_s"] == "" for r in rows if r["world"] == worlds[0])
    assert all(r["zone_mid_s"] != "" for r in rows if r["world"] == worlds[1])


def run_on_dask_address(files, tmp_path, cluster) -> str:
    out = tmp_path / "dask.csv"
    done = run_sweep(*sweep_args(files, out, "--executor", f"dask:{cluster.scheduler_address}"))
    assert done.returncode == 0, done.stderr
    return out.read_text()


def run_on_dask_executor(files, tmp_path, cluster) -> str:
    """From Python, with a Dask client's concurrent.futures executor."""
    from dask.distributed import Client

    with Client(cluster) as client:
        rows = sweep.run(
            files["program"],
            [files["a"], files["b"]],
            3,
            params={"speed": [30, 70]},
            duration=5,
            stop_on_zone="goal",
            executor=client.get_executor(),
        )
    out = tmp_path / "from-python.csv"
    sweep.write_csv(rows, out)
    return out.read_text()


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_the_table_gets_the_permissions_of_a_new_file(tmp_path, umask):
    old = os.umask(umask)
    try:
        sweep.write_csv([{"world": "a.toml", "seed": 1}], tmp_path / "t.csv")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "t.csv").stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("how", ["two jobs", "dask address", "dask executor"])
def test_the_table_is_the_same_whoever_runs_it(how, files, reference, two_jobs, tmp_path, request):
    if how == "two jobs":
        table = two_jobs["csv"]
    else:
        cluster = request.getfixturevalue("dask_cluster")
        table = (run_on_dask_address if how == "dask address" else run_on_dask_executor)(files, tmp_path, cluster)
    assert without_real_s(table) == without_real_s(reference)


def test_pictures_draw_every_run_of_a_world(two_jobs):
    rows = rows_of(two_jobs["csv"])
    pictures = sorted(p.name for p in two_jobs["pictures"].iterdir())
    assert pictures == ["a.svg", "b.svg"]
    for name in pictures:
        root = ET.parse(two_jobs["pictures"] / name).getroot()
        runs = root.findall(f".//{SVG}path[@class='run']")
        world_rows = [r for r in rows if Path(r["world"]).stem == name[:-4]]
        assert sorted(p.get("data-status") for p in runs) == sorted(r["status"] for r in world_rows)
        # Every path leaves the start.
        assert all("L" in p.get("d") for p in runs)
        assert root.find(f".//{SVG}g[@id='zones']") is not None


def test_traces_are_kept_under_names_of_their_runs(two_jobs):
    names = sorted(p.name for p in two_jobs["traces"].iterdir())
    expected = sorted(f"{w}_speed={s}_seed={seed}.csv" for w in "ab" for s in SPEEDS for seed in SEEDS)
    assert names == expected
    rows = {(Path(r["world"]).stem, r["speed"], r["seed"]): r for r in rows_of(two_jobs["csv"])}
    trace = (two_jobs["traces"] / "b_speed=70_seed=1.csv").read_text().splitlines()
    assert trace[0].startswith("time,x,y,heading,") and trace[0].endswith(",in_mid,in_goal")
    assert len(trace) - 1 == int(rows["b", "70", "1"]["ticks"])


def test_a_run_that_aborts_or_hangs_is_a_row_and_the_sweep_goes_on(files, tmp_path):
    out, pid_file = tmp_path / "faults.csv", tmp_path / "hang.pid"
    done = run_sweep(
        files["program"],
        "--world",
        files["a"],
        "--seeds",
        "0..3",
        "--timeout",
        "5",
        "--out",
        out,
        "--pictures",
        tmp_path / "pictures",
        "--",
        "--abort-seed",
        "1",
        "--hang-seed",
        "2",
        "--pid-file",
        pid_file,
    )
    assert done.returncode == 0, done.stderr
    rows = rows_of(out.read_text())
    assert [r["status"] for r in rows] == ["ended", "crashed", "timeout", "ended"]
    crashed, timeout = rows[1], rows[2]
    assert crashed["exit_code"] == "-6" and "SIGABRT" in crashed["error"]
    assert crashed["simulated_s"] == crashed["ticks"] == ""
    assert "after 5 s" in timeout["error"]
    with pytest.raises(ProcessLookupError):  # the hung run was killed
        os.kill(int(pid_file.read_text()), 0)
    assert "(ended 2, crashed 1, timeout 1)" in done.stderr
    picture = ET.parse(tmp_path / "pictures" / "a.svg").getroot()
    assert sorted(p.get("data-status") for p in picture.iter(f"{SVG}path") if p.get("class") == "run") == [
        "crashed",
        "ended",
        "ended",
        "timeout",
    ]


@pytest.mark.parametrize("jobs", [1, 2])
def test_no_more_runs_go_at_once_than_jobs(jobs, files, tmp_path):
    spans = tmp_path / "spans"
    done = run_sweep(
        files["program"], "--world", files["a"], "--seeds", "6", "--jobs", jobs, "--out", tmp_path / "out.csv",
        "--", "--spans", spans,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    going, most = 0, 0
    for line in spans.read_text().splitlines():
        going += 1 if line.startswith("+") else -1
        most = max(most, going)
    assert going == 0 and most <= jobs


def test_error_cells_name_the_last_line_and_are_the_same_in_every_sweep(files, tmp_path):
    """Seed 1 writes 500 lines on standard error and exits without a
    summary; seed 2 raises with an object's memory address in its message."""
    errors = []
    for name in ("first.csv", "second.csv"):
        done = run_sweep(
            files["program"], "--world", files["a"], "--seeds", "3", "--jobs", "2", "--out", tmp_path / name,
            "--", "--noisy-exit-seed", "1", "--raise-object-seed", "2",
        )  # fmt: skip
        assert done.returncode == 0, done.stderr
        errors.append([row["error"] for row in rows_of((tmp_path / name).read_text())])
    assert errors[0] == errors[1]
    _, exited, raised = errors[0]
    assert exited == "exited with status 3 without a summary: the last word"
    assert "<object object at 0x...>" in raised and not re.search(r"0x[0-9A-Fa-f]", raised), raised


def test_ctrl_c_kills_the_runs_going_and_keeps_the_rows_so_far(files, tmp_path):
    out, pid_file = tmp_path / "stopped.csv", tmp_path / "hang.pid"
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tarvik.sim.sweep",
            files["program"],
            "--world",
            files["a"],
            "--seeds",
            "3",
            "--jobs",
            "2",
            "--out",
            out,
            "--",
            "--hang-seed",
            "0",
            "--pid-file",
            pid_file,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Seeds 1 and 2 end at once and reach the table while seed 0 hangs.
        deadline = time.monotonic() + 120
        while not (pid_file.exists() and out.exists() and len(out.read_text().splitlines()) == 3):
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.1)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == -signal.SIGINT, err
    assert "interrupted after 2 of 3 runs" in err
    assert [row["seed"] for row in rows_of(out.read_text())] == ["1", "2"]
    with pytest.raises(ProcessLookupError):  # the hung run was killed
        os.kill(int(pid_file.read_text()), 0)


def test_resume_runs_only_the_missing_rows(files, tmp_path):
    out, log = tmp_path / "resume.csv", tmp_path / "runs.log"
    args = [
        files["program"],
        "--world",
        files["a"],
        "--seeds",
        "3",
        "--param",
        "speed=30,70",
        "--out",
        out,
        "--duration",
        "5",
    ]
    done = run_sweep(*args, "--", "--log", log)
    assert done.returncode == 0, done.stderr
    assert len(log.read_text().splitlines()) == 6
    full = out.read_text().splitlines()
    # Two runs lost: speed 30 seed 1 and speed 70 seed 2.
    out.write_text("\n".join(line for i, line in enumerate(full) if i not in (2, 6)) + "\n")
    log.unlink()

    done = run_sweep(*args, "--resume", "--", "--log", log)
    assert done.returncode == 0, done.stderr
    assert sorted(log.read_text().splitlines()) == ["a.toml 30 1", "a.toml 70 2"]
    resumed = out.read_text().splitlines()
    assert without_real_s(out.read_text()) == without_real_s("\n".join(full))
    # Kept rows are kept as they were, real_s included.
    assert [resumed[i] for i in (0, 1, 3, 4, 5)] == [full[i] for i in (0, 1, 3, 4, 5)]

    # A table of other parameters is not this sweep's: nothing runs, nothing changes.
    before = out.read_text()
    other = [a if a != "speed=30,70" else "turn=1,2" for a in args]
    done = run_sweep(*other, "--resume", "--", "--log", log)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert "--resume" in done.stderr and out.read_text() == before


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


BROKEN_WORLD = 'name = "broken"\ntable = [100.0, 100.0]\nstart = [50.0, 50.0, 0.0]\nwheel_radious = 0.03\n'


@pytest.mark.parametrize(
    "change, message",
    [
        ({"program": "missing.py"}, "program not found"),
        ({"program": "."}, "the program is a folder"),
        ({"world": "missing.toml"}, "world file not found"),
        ({"world": "broken.toml"}, "wheel_radious"),
        ({"world": "a.toml", "--world": "a.toml"}, "given twice"),
        ({"--seeds": "x"}, "--seeds 'x'"),
        ({"--seeds": "5..2"}, "ends before it starts"),
        ({"--seeds": "0"}, "at least 1"),
        ({"--seeds": "1,1"}, "seed 1 is given twice"),
        ({"--seeds": "4294967296"}, "beyond the largest seed"),
        ({"--seeds": "4294967295"}, "4,294,967,295 runs, more than the 1,000,000 a sweep takes"),
        ({"--seeds": "0..4294967295"}, "4,294,967,296 runs, more than the 1,000,000 a sweep takes"),
        ({"--seeds": "1000", "--param": "speed=" + ",".join(map(str, range(1001)))}, "1,001,000 runs, more than"),
        ({"--param": "speed"}, "NAME=V1,V2"),
        ({"--param": "speed=30,,40"}, "a value is empty"),
        ({"--param": "speed=30,30"}, "'30' is given twice"),
        ({"--param": "seed=1,2"}, "name of a column"),
        ({"--param": "2fast=1"}, "must start with a letter"),
        ({"--param": "speed=1", "--param2": "speed=2"}, "given twice"),
        ({"--stop-on-zone": "exit"}, "has no zone 'exit'"),
        ({"--duration": "-1"}, "--duration"),
        ({"--timeout": "soon"}, "--timeout"),
        ({"--jobs": "0"}, "--jobs"),
        ({"--out": "no-such-folder/out.csv"}, "no folder"),
        ({"--report": "no-such-folder/report.html"}, "no folder"),
        ({"--report": "."}, "--report: . is a folder"),
        ({"--report": "/proc/sweep-report.html"}, "--report: cannot write /proc/sweep-report.html"),
        ({"--executor": "spark"}, "unknown executor"),
        ({"--executor": "dask"}, "needs the scheduler's address"),
        ({"--executor": "dask:tcp://127.0.0.1:{port}"}, "dask:tcp://127.0.0.1:"),
        ({"--executor": "ray:127.0.0.1:{port}"}, "ray"),
        ({"--seeds": None}, "--seeds"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(change, message, files, tmp_path, capsys):
    (tmp_path / "broken.toml").write_text(BROKEN_WORLD)
    (tmp_path / "a.toml").write_text(files["a"].read_text())
    options = {
        "program": str(files["program"]),
        "world": str(files["a"]),
        "--seeds": "2",
        "--out": str(tmp_path / "out.csv"),
        "--traces": str(tmp_path / "traces"),
        "--pictures": str(tmp_path / "pictures"),
        **change,
    }
    argv = [options.pop("program")]
    for key, value in options.items():
        if value is not None:
            flag = {"world": "--world", "--param2": "--param"}.get(key, key)
            argv += [flag, value.format(port=_closed_port()) if "{port}" in value else value]
    before = sorted(os.listdir(tmp_path))
    cwd = os.getcwd()
    os.chdir(tmp_path)  # relative paths are the test folder's
    try:
        try:
            status = sweep_main(argv)
        except SystemExit as exit_:
            status = exit_.code
    finally:
        os.chdir(cwd)
    err = capsys.readouterr().err
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("python -m tarvik.sim.sweep: ") and message in err, err
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f, tmp: sweep.run(f["program"], tmp / "broken.toml", 2), "wheel_radious"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], 2, jobs=0), "jobs"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], [3, 3]), "given twice"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], 2, params={"speed": []}), "empty"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], 2, params=5), "params"),
        (lambda f, tmp: sweep.run(f["program"], 5, 2), "world"),
        (lambda f, tmp: sweep.run(5, f["a"], 2), "program"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], 2, args=5), "args"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], range(2**32)), "the 1,000,000 a sweep takes"),
        (lambda f, tmp: sweep.run(f["program"], f["a"], iter(range(2**32))), "the 1,000,000 a sweep takes"),
    ],
)
def test_run_refuses_bad_input_before_any_run(call, message, files, tmp_path):
    (tmp_path / "broken.toml").write_text(BROKEN_WORLD)
    with pytest.raises(sweep.SweepError, match=message):
        call(files, tmp_path)


@pytest.mark.parametrize(
    "given, seeds",
    [
        ("3", [0, 1, 2]),
        ("4..6", [4, 5, 6]),
        ("7..7", [7]),
        ("9,2,5", [9, 2, 5]),
        (" 1, 3 ", [1, 3]),
        ("4294967294..4294967295", [4294967294, 4294967295]),
        ("4294967295..4294967295", [4294967295]),
        ("4294967295,0", [4294967295, 0]),
    ],
)
def test_the_forms_of_seeds(given, seeds):
    assert list(sweep.parse_seeds(given)) == seeds


def test_a_comma_list_of_the_most_seeds_a_sweep_takes_is_read_at_once():
    # In a process of its own, so that a parse that would take hours fails
    # the test at its limit instead of holding up the suite.
    code = (
        "from tarvik.sim.sweep import plan\n"
        "seeds = plan.parse_seeds(','.join(map(str, reversed(range(plan.MAX_RUNS)))))\n"
        "assert len(seeds) == plan.MAX_RUNS and seeds[0] == plan.MAX_RUNS - 1\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_parameters_give_every_combination_in_order(files):
    from tarvik.sim.sweep.plan import make_plan

    plan = make_plan(
        files["program"], [files["a"]], "1,0", params={"speed": "30,70", "turn": [-5, 5]}, args=["--fixed"]
    )
    assert [(p.values, p.seed) for p in plan.points] == [
        (("30", "-5"), 1),
        (("30", "-5"), 0),
        (("30", "5"), 1),
        (("30", "5"), 0),
        (("70", "-5"), 1),
        (("70", "-5"), 0),
        (("70", "5"), 1),
        (("70", "5"), 0),
    ]
    assert plan.program_args(plan.points[2]) == ["--fixed", "--speed", "30", "--turn", "5"]
