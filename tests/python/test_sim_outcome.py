"""The outcome of a run for scripts: --summary FILE.json, and pictures drawn
after the fact from a trace file."""

from __future__ import annotations

import json
import resource
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
from runner_support import open_world, read_trace, run_sim, summary, write_program

DRIVE = (
    "import sys, time\nfrom tarvik import hal\nmotors = [hal.Motor(0), hal.Motor(1)]\n"
    "for m in motors:\n    m.set_speed(40)\ntime.sleep(1.0)\n"
)


@pytest.mark.parametrize(
    "ending, options, status, exit_code, error",
    [
        ("pass", [], "ended", 0, None),
        ("sys.exit(0)", [], "ended", 0, None),
        ("sys.exit(4)", [], "exit", 4, None),
        ("raise KeyError('no line')", [], "raised", 1, "KeyError: 'no line'"),
        ("time.sleep(60)", ["--duration", "2"], "duration", 0, None),
    ],
    ids=["ended", "exit-0", "exit-4", "raised", "duration"],
)
def test_the_summary_file_says_how_the_run_ended(tmp_path, ending, options, status, exit_code, error):
    program = write_program(tmp_path, DRIVE + ending + "\n")
    out = tmp_path / "outcome.json"
    trace = tmp_path / "run.csv"
    done = run_sim(
        program,
        "--world",
        open_world(tmp_path),
        "--fast",
        "--seed",
        "7",
        "--summary",
        out,
        "--trace",
        trace,
        *options,
        "--",
        "--gain",
        "2",
    )
    assert done.returncode == exit_code, done.stderr
    result = json.loads(out.read_text())
    human = summary(done.stderr)
    rows = read_trace(trace)
    assert result["status"] == status and result["exit_code"] == exit_code and result["error"] == error
    assert (result["program"], result["seed"], result["args"]) == (str(program), 7, ["--gain", "2"])
    assert result["world"] == str(open_world(tmp_path))
    assert result["ticks"] == human.ticks == len(rows)
    assert result["simulated_s"] == pytest.approx(human.simulated, abs=0.006)
    assert result["simulated_s"] == pytest.approx(float(rows[-1]["time"]), abs=1e-4)
    assert result["distance_cm"] == pytest.approx(human.driven, abs=0.06)
    assert result["final_pose"] == pytest.approx([float(rows[-1][k]) for k in ("x", "y", "heading")], abs=1e-3)
    assert (result["contacts"], result["contact_s"], result["zones"]) == (0, 0.0, {})
    assert set(result) == {
        "program",
        "world",
        "seed",
        "args",
        "status",
        "exit_code",
        "simulated_s",
        "real_s",
        "ticks",
        "distance_cm",
        "final_pose",
        "contacts",
        "contact_s",
        "zones",
        "error",
    }


def test_the_summary_file_of_a_run_a_signal_ended(tmp_path):
    program = write_program(tmp_path, DRIVE + "print('ready', flush=True)\nwhile True:\n    time.sleep(0.05)\n")
    out = tmp_path / "outcome.json"
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", str(program), "--world", str(open_world(tmp_path)), "--summary", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert runner.stdout.readline() == "ready\n"
    runner.send_signal(signal.SIGTERM)
    runner.communicate(timeout=30)
    assert runner.returncode == -signal.SIGTERM
    result = json.loads(out.read_text())
    assert (result["status"], result["exit_code"], result["seed"]) == ("signal", -signal.SIGTERM, None)
    assert result["simulated_s"] >= 1.0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_the_program_sends_itself_as_it_ends_is_the_runs_end(tmp_path, sig):
    # The program ends at once after the signal, before the stop has had
    # time to notice it: the summary and the process still agree.
    program = write_program(tmp_path, DRIVE + f"import os\nos.kill(os.getpid(), {int(sig)})\n")
    out = tmp_path / "outcome.json"
    for _ in range(3):
        out.unlink(missing_ok=True)
        done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--summary", out)
        result = json.loads(out.read_text())
        assert (done.returncode, result["status"], result["exit_code"]) == (-sig, "signal", -sig), done.stderr
        assert summary(done.stderr).ended == f"stopped by {sig.name}"


def test_a_summary_file_that_cannot_be_written_gives_status_2(tmp_path):
    program = write_program(tmp_path, "pass\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--summary", "/dev/full")
    assert done.returncode == 2
    assert (
        done.stderr.splitlines()[-1]
        == "python -m tarvik.sim: --summary: cannot write /dev/full: No space left on device"
    )


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (6000, 6000))


@pytest.mark.parametrize(
    "ending, options, limit, status, error",
    [
        ("pass", ["--svg", "/dev/full"], False, "ended", "--svg: cannot write /dev/full: No space left on device"),
        ("raise KeyError('no line')", ["--html", "/dev/full"], False, "raised", "KeyError: 'no line'"),
        (
            "while True:\n    time.sleep(0.05)",
            ["--trace", "{trace}", "--duration", "60"],
            True,
            "error",
            "--trace: cannot write {trace}: File too large",
        ),
    ],
    ids=["picture", "picture-and-raised", "trace"],
)
def test_the_summary_file_of_a_run_that_could_not_write_a_file(tmp_path, ending, options, limit, status, error):
    # The run keeps its status, its exit status is the runner's 2, and the
    # error is what the program raised, else the file that failed.
    program = write_program(tmp_path, DRIVE + ending + "\n")
    out, trace = tmp_path / "outcome.json", tmp_path / "run.csv"
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "tarvik.sim",
            str(program),
            "--world",
            str(open_world(tmp_path)),
            "--fast",
            "--summary",
            str(out),
            *(o.format(trace=trace) for o in options),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=_limit_file_size if limit else None,
    )
    assert done.returncode == 2, done.stderr
    result = json.loads(out.read_text())
    assert (result["status"], result["exit_code"], result["error"]) == (status, 2, error.format(trace=trace))


def test_a_signal_ends_the_process_by_it_also_when_a_picture_could_not_be_written(tmp_path):
    program = write_program(tmp_path, DRIVE + "print('ready', flush=True)\nwhile True:\n    time.sleep(0.05)\n")
    out = tmp_path / "outcome.json"
    runner = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tarvik.sim",
            str(program),
            "--world",
            str(open_world(tmp_path)),
            "--svg",
            "/dev/full",
            "--summary",
            str(out),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert runner.stdout.readline() == "ready\n"
    runner.send_signal(signal.SIGTERM)
    _out, err = runner.communicate(timeout=30)
    assert runner.returncode == -signal.SIGTERM
    failure = "--svg: cannot write /dev/full: No space left on device"
    assert err.splitlines()[-1] == f"python -m tarvik.sim: {failure}"
    result = json.loads(out.read_text())
    assert (result["status"], result["exit_code"], result["error"]) == ("signal", -signal.SIGTERM, failure)


@pytest.mark.parametrize(
    "returncode, stderr_tail, error",
    [
        (-6, "", "ended by SIGABRT without a summary"),
        (-99, "", "ended by signal 99 without a summary"),
        (
            3,
            "Traceback (most recent call last):\n  File 'x.py'\nValueError: bad\n\n",
            "exited with status 3 without a summary: ValueError: bad",
        ),
        (1, "\n  \n", "exited with status 1 without a summary: no message"),
    ],
    ids=["signal", "unknown-signal", "status", "silent"],
)
def test_a_sweep_run_without_a_summary_says_how_its_process_ended(returncode, stderr_tail, error):
    from tarvik.sim import outcome

    ended = outcome.crashed(returncode, stderr_tail)
    assert (ended.status, ended.exit_code, ended.error) == ("crashed", returncode, error)


def _polyline(svg: str) -> list[float]:
    """The coordinates of the driven path, x and y in turn."""
    path = next(e for e in ET.fromstring(svg).iter() if e.get("id") == "path")
    return [float(c) for point in path.get("points").split() for c in point.split(",")]


def _final_robot(svg: str) -> list[float]:
    robot = next(e for e in ET.fromstring(svg).iter() if e.get("id") == "robot")
    return [float(robot.get(f"data-{key}")) for key in ("x", "y", "heading")]


def test_a_picture_drawn_from_the_trace_matches_the_runners(tmp_path):
    program = write_program(
        tmp_path,
        "import time\nfrom tarvik import hal\nl, r = hal.Motor(0), hal.Motor(1)\n"
        "l.set_speed(60)\nr.set_speed(30)\ntime.sleep(4)\n",
    )
    world = open_world(tmp_path)
    trace, live_svg = tmp_path / "run.csv", tmp_path / "live.svg"
    done = run_sim(program, "--world", world, "--fast", "--trace", trace, "--svg", live_svg)
    assert done.returncode == 0, done.stderr
    later_svg, later_html = tmp_path / "later.svg", tmp_path / "later.html"
    for flag, path in (("--svg", later_svg), ("--html", later_html)):
        drawn = subprocess.run(
            [sys.executable, "-m", "tarvik.sim.picture", str(trace), "--world", str(world), flag, str(path)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert drawn.returncode == 0, drawn.stderr
    live, later = _polyline(live_svg.read_text()), _polyline(later_svg.read_text())
    # The trace rounds the pose to 0.001 cm, which may move a thinned-out
    # point of the path; its ends and the final robot are the same.
    assert abs(len(live) - len(later)) <= 4 and len(live) > 10
    assert later[:2] + later[-2:] == pytest.approx(live[:2] + live[-2:], abs=0.01)
    assert _final_robot(later_svg.read_text()) == pytest.approx(_final_robot(live_svg.read_text()), abs=0.01)
    assert "<html" in later_html.read_text().lower()


@pytest.mark.parametrize(
    "trace_text, message",
    [
        ("not,a,trace\n1,2,3\n", "not a trace of a run"),
        ("time,x,y,heading,contact\n0.05,1,2,zero,0\n", "line 2: not a row of the trace"),
    ],
)
def test_a_picture_from_a_file_that_is_not_a_trace_is_refused_in_one_line(tmp_path, trace_text, message):
    trace = tmp_path / "run.csv"
    trace.write_text(trace_text)
    drawn = subprocess.run(
        [
            sys.executable,
            "-m",
            "tarvik.sim.picture",
            str(trace),
            "--world",
            str(open_world(tmp_path)),
            "--svg",
            str(tmp_path / "out.svg"),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert drawn.returncode == 2
    assert len(drawn.stderr.splitlines()) == 1 and message in drawn.stderr
    assert not (tmp_path / "out.svg").exists()


ZONE_WORLD = """
name = "goal ahead"
table = [300.0, 300.0]
start = [50.0, 150.0, 0.0]
[[zones]]
name = "goal"
x1 = 200.0
y1 = 100.0
x2 = 260.0
y2 = 200.0
[[zones]]
name = "behind"
x1 = 0.0
y1 = 0.0
x2 = 20.0
y2 = 20.0
"""


def test_stop_on_zone_ends_the_run_on_the_tick_that_enters_it(tmp_path):
    world = tmp_path / "zone.toml"
    world.write_text(ZONE_WORLD)
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal
        motors = [hal.Motor(0), hal.Motor(1)]
        try:
            for m in motors:
                m.set_speed(50)
            time.sleep(600)
        finally:
            for m in motors:
                m.off()
            print("finally ran", flush=True)
    """,
    )
    out, trace = tmp_path / "outcome.json", tmp_path / "run.csv"
    done = run_sim(program, "--world", world, "--fast", "--stop-on-zone", "goal", "--summary", out, "--trace", trace)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "finally ran\n"
    result = json.loads(out.read_text())
    rows = read_trace(trace)
    entered = next(r for r in rows if float(r["x"]) >= 200.0)  # the pose point crosses x = 200 into the goal
    assert rows[-1]["time"] == entered["time"] and rows[-1]["in_goal"] == "1"
    assert all(r["in_goal"] == "0" for r in rows[:-1])
    assert (rows[-1]["m0_mode"], rows[-1]["m1_mode"]) == ("0", "0")  # the finally's off, in the last row
    assert (result["status"], result["exit_code"]) == ("zone", 0)
    assert result["zones"] == {"goal": pytest.approx(float(entered["time"]), abs=1e-4), "behind": None}
    assert result["ticks"] == len(rows) and result["simulated_s"] == pytest.approx(float(entered["time"]), abs=1e-4)
    human = summary(done.stderr)
    assert human.ended == "stopped on entering zone goal"
    assert "zones entered: goal " in done.stderr and "behind -" in done.stderr


def test_stop_on_a_zone_the_world_does_not_have_is_refused_before_the_run(tmp_path):
    world = tmp_path / "zone.toml"
    world.write_text(ZONE_WORLD)
    program = write_program(tmp_path, "print('ran')\n")
    done = run_sim(program, "--world", world, "--fast", "--stop-on-zone", "gaol")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "python -m tarvik.sim: --stop-on-zone: the world has no zone 'gaol' (its zones: goal, behind)"
    ]
