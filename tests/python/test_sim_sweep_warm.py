"""A sweep's runs started from the warm process: each run sees the fresh
state a cold start gives it, runs fall back to the cold start where no warm
one can be had, and killing the sweep kills its warm runs."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys

import pytest
from sweep_support import WORLD_A, gone, pids_in, wait_until, without_real_s, write_files

from tarvik.sim import sweep
from tarvik.sim.sweep import warm

# What a run finds at its start, written to RECORDS/SEED.json: its own
# module's global, the modules imported, a draw of random, the
# hardware's registers, the emergency stop (fresh: this call is the one that
# stops), the process's threads, descriptors, signals, command line and
# paths; and whether its parent is a warm server's guard.
RECORDER = """\
import json, os, random, signal, sys, threading, time
import helper
from tarvik import _sim, hal, sim

status = dict(line.split(":", 1) for line in open("/proc/self/status").read().splitlines())
with open("/proc/self/cmdline", "rb") as cmdline:
    words = [word.decode() for word in cmdline.read().rstrip(b"\\0").split(b"\\0")]
with open(f"/proc/{os.getppid()}/cmdline", "rb") as parent:
    started_warm = b"warmstart.py" in parent.read()
record = {
    "helper": helper.COUNT,
    "modules": sorted(sys.modules),
    "gettext": sys.modules["gettext"].__file__,
    "random": random.getrandbits(64),
    "registers": [sim.motor_register(port) for port in range(4)],
    "tasks": len(os.listdir("/proc/self/task")),
    "threads": [threading.active_count(), threading.main_thread() is threading.current_thread()],
    "fds": sorted(os.listdir("/proc/self/fd")),
    # The standard signals (glibc's spawn leaves its own, 32, ignored in a cold start).
    "signals": [int(status[key], 16) & 0x7FFFFFFF for key in ("SigBlk", "SigIgn", "SigCgt")] + [status["Umask"]],
    "handlers": [repr(signal.getsignal(s)) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGCHLD)],
    "group": [os.getpgid(0) == os.getpid(), os.getsid(0) == os.getppid()],
    "argv": sys.argv,
    "orig_argv": sys.orig_argv,
    "cmdline": words,
    "path": sys.path,
    "cwd": os.getcwd(),
    "flags": repr(sys.flags),
    "stdio": [[s.fileno(), s.line_buffering, s.encoding, s.errors] for s in (sys.stdin, sys.stdout, sys.stderr)],
    "environ": dict(os.environ),
    "warm": started_warm,
}
helper.COUNT += 1
hal.Motor(0).set_speed(50)
time.sleep(0.2)
record["stopped_fresh"] = _sim.stop_motors_once()
seed = sys.orig_argv[sys.orig_argv.index("--seed") + 1]
with open(os.path.join(sys.argv[1], seed + ".json"), "w") as out:
    json.dump(record, out)
"""


@pytest.fixture
def recorder(tmp_path):
    (tmp_path / "helper.py").write_text("COUNT = 0\n")
    (tmp_path / "recorder.py").write_text(RECORDER)
    (tmp_path / "a.toml").write_text(WORLD_A)
    return tmp_path


def records(folder, seeds, *args, **options) -> list[dict]:
    """The records of a sweep of ``seeds`` with one job, each made
    comparable: the seed and the summary's temporary file named alike."""
    out = folder / f"records-{len(list(folder.iterdir()))}"
    out.mkdir()
    rows = sweep.run(folder / "recorder.py", folder / "a.toml", seeds, jobs=1, args=[str(out), *args], **options)
    assert [row["status"] for row in rows] == ["ended"] * len(rows), rows
    found = []
    for seed in range(seeds):
        record = json.loads((out / f"{seed}.json").read_text())
        for key in ("argv", "orig_argv", "cmdline"):
            words = record[key]
            for i, word in enumerate(words):
                if word == str(out):
                    words[i] = "RECORDS"
                elif i and words[i - 1] in ("--seed", "--summary"):
                    words[i] = words[i - 1].upper()
        found.append(record)
    return found


def cold(monkeypatch) -> None:
    monkeypatch.setenv(warm.COLD, "1")


def test_a_warm_run_starts_as_fresh_as_a_cold_one(recorder, monkeypatch):
    warm_runs = records(recorder, 2)
    with monkeypatch.context() as patch:
        cold(patch)
        (cold_run,) = records(recorder, 1)
    del cold_run["environ"][warm.COLD]
    assert [run.pop("warm") for run in warm_runs] == [True, True]
    assert cold_run.pop("warm") is False
    assert len({run.pop("random") for run in [*warm_runs, cold_run]}) == 3  # each run seeded afresh
    for run in warm_runs:
        assert {key: (value, cold_run[key]) for key, value in run.items() if value != cold_run[key]} == {}
    assert cold_run["helper"] == 0 and cold_run["stopped_fresh"] is True
    assert cold_run["cmdline"] == cold_run["orig_argv"]


# A module of the name of one the runner imports before the program starts
# (argparse's), which a cold start in its folder imports instead.
GETTEXT = """\
def gettext(message):
    return message


def ngettext(singular, plural, n):
    return singular if n == 1 else plural
"""


def test_a_run_starts_cold_where_it_cannot_start_warm(recorder, monkeypatch, tmp_path):
    """A command line longer than the warm process's room, a folder with a
    module that stands in for one the warm process imported, and a warm
    process that cannot start."""
    (long_run,) = records(recorder, 1, "x" * warm.ROOM)
    assert long_run["warm"] is False and long_run["orig_argv"][-1] == "x" * warm.ROOM
    shadowing = tmp_path / "shadowing"
    shadowing.mkdir()
    (shadowing / "gettext.py").write_text(GETTEXT)
    with monkeypatch.context() as patch:
        patch.chdir(shadowing)
        (shadowed,) = records(recorder, 1)
    assert shadowed["warm"] is False and shadowed["gettext"] == str(shadowing / "gettext.py")
    (unshadowed,) = records(recorder, 1)  # the warm process serves on
    assert unshadowed["warm"] is True
    monkeypatch.setattr(warm, "SCRIPT", str(tmp_path / "missing.py"))
    monkeypatch.setattr(warm, "_broken", False)
    monkeypatch.setattr(warm, "_server", None)
    runs = records(recorder, 2)
    assert [run["warm"] for run in runs] == [False, False]
    assert warm._broken


def test_warm_runs_give_the_rows_and_traces_of_cold_ones(tmp_path):
    """Two worlds, two speeds, three seeds (one of which exits early with
    a long standard error): the same table and the same traces, byte for
    byte, whichever way the runs started."""
    write_files(tmp_path)
    found = {}
    for start, environ in (("warm", {}), ("cold", {warm.COLD: "1"})):
        done = subprocess.run(
            [sys.executable, "-m", "tarvik.sim.sweep", "robot.py", "--world", "a.toml", "--world", "b.toml"]
            + ["--seeds", "3", "--param", "speed=30,70", "--duration", "5", "--stop-on-zone", "goal", "--jobs", "2"]
            + ["--out", f"{start}.csv", "--traces", start, "--", "--noisy-exit-seed", "2"],
            cwd=tmp_path,
            env={**os.environ, **environ},
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        traces = sorted((tmp_path / start).iterdir())
        found[start] = (
            without_real_s((tmp_path / f"{start}.csv").read_text()),
            [(trace.name, trace.read_bytes()) for trace in traces],
        )
    rows, traces = found["warm"]
    assert len(rows) == 1 + 12 and len(traces) == 12
    assert found["warm"] == found["cold"]


def _parent(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rpartition(")")[2].split()[1])


def test_a_killed_sweep_takes_its_warm_runs_and_their_server_with_it(tmp_path):
    files = write_files(tmp_path)
    children, pid_file = tmp_path / "children.pid", tmp_path / "hang.pid"
    process = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim.sweep", str(files["program"]), "--world", str(files["a"])]
        + ["--seeds", "2", "--jobs", "2", "--timeout", "600", "--out", str(tmp_path / "out.csv")]
        + ["--", "--child-file", str(children), "--hang-seed", "0", "--hang-seed", "1", "--pid-file", str(pid_file)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_until(lambda: len(pids_in(pid_file)) == 2, "both runs to hang")
        runs = pids_in(pid_file)
        guards = [_parent(pid) for pid in runs]
        (server,) = {_parent(pid) for pid in guards}
        with open(f"/proc/{server}/cmdline", "rb") as cmdline:
            assert warm.SCRIPT.encode() in cmdline.read()
        process.send_signal(signal.SIGKILL)
        process.wait()
        left = [*runs, *pids_in(children), *guards, server]
        wait_until(lambda: all(map(gone, left)), "the warm runs, their children, guards and server to end")
    finally:
        process.kill()
        for pid in pids_in(pid_file) + pids_in(children):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
