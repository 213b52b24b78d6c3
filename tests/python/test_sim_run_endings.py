"""How a run of python -m tarvik.sim ends: whatever the program does, the
run ends as the user asked, says why, keeps what it recorded, and leaves
every motor off."""

from __future__ import annotations

import json
import resource
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import log_lines
from runner_support import open_world, read_trace, run_sim, summary, write_program

DRIVE = """
import time
from tarvik import hal
left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(2)
left.set_speed(30)
right.set_speed(30)
"""


def drive_program(folder: Path, code: str) -> Path:
    """A program that drives both motors at 30 %, then does `code`."""
    return write_program(folder, DRIVE + textwrap.dedent(code))


def start_sim(*args) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def wait_for_rows(trace: Path, rows: int, runner: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not trace.exists() or trace.read_text().count("\n") <= rows):
        assert runner.poll() is None, runner.communicate()
        time.sleep(0.02)


# --- the duration ends every program ---


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_after_the_duration_every_sleep_clock_read_and_device_read_stops_the_program_again(tmp_path, fast):
    program = drive_program(
        tmp_path,
        """
        try:
            time.sleep(60)
        except BaseException as stop:
            print("first stop", flush=True)
        for name, probe in (("sleep", lambda: time.sleep(0.01)), ("monotonic", time.monotonic),
                            ("perf_counter", time.perf_counter), ("read", front.read),
                            ("encoder", left.get_position)):
            try:
                probe()
                print(name, "went on", flush=True)
            except BaseException:
                print(name, "stopped again", flush=True)
        left.off()
        right.off()
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--duration", "1", *(["--fast"] if fast else []))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["first stop"] + [
        f"{name} stopped again" for name in ("sleep", "monotonic", "perf_counter", "read", "encoder")
    ]
    assert summary(done.stderr).ended == "stopped at --duration 1 s"


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_a_program_that_swallows_every_stop_is_ended_by_the_runner(tmp_path, fast):
    # With the alarm signal ignored the stop can only come where it is
    # caught: from the sleep and the read. (Blocking the signal in this
    # thread alone is not enough: another thread takes it, and Python runs
    # the handler here all the same, between two statements of the loop.)
    program = drive_program(
        tmp_path,
        """
        import signal
        signal.signal(signal.SIGALRM, signal.SIG_IGN)
        while True:
            try:
                front.read()
                time.sleep(0.05)
            except:  # noqa: E722 (the program under test catches everything)
                pass
    """,
    )
    trace = tmp_path / "run.csv"
    done = run_sim(
        program,
        "--world",
        open_world(tmp_path),
        "--duration",
        "1",
        "--trace",
        trace,
        *(["--fast"] if fast else []),
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    result = summary(done.stderr)
    assert result.ended == "stopped at --duration 1 s; it went on after the stop and was ended"
    assert result.simulated == pytest.approx(1.0, abs=0.06)
    last = read_trace(trace)[-1]
    assert (last["m0_mode"], last["m1_mode"]) == ("0", "0")


def test_a_finally_that_takes_real_time_after_the_duration_runs_to_its_end(tmp_path):
    # The sleep tells the program of the stop; the run's watcher, looking
    # every 50 ms, then finds it unwinding in a finally that waits 60 ms of
    # real time, and must leave it the time a raise of its own would.
    program = drive_program(
        tmp_path,
        """
        import select
        try:
            time.sleep(60)
        finally:
            print("finally begins", flush=True)
            select.select([], [], [], 0.06)
            left.off()
            right.off()
            print("finally ends", flush=True)
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--duration", "1", "--fast")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["finally begins", "finally ends"]
    assert summary(done.stderr).ended == "stopped at --duration 1 s"


def test_a_finally_that_sleeps_after_the_stop_zone_does_not_move_the_end_of_the_run(tmp_path):
    # The run is over on the tick that entered the zone: the second the
    # finally then sleeps (and the clock moves on) is not the run's.
    world = tmp_path / "zone.toml"
    world.write_text(
        "table = [300.0, 300.0]\nstart = [50.0, 150.0, 0.0]\n"
        '[[zones]]\nname = "goal"\nx1 = 80.0\ny1 = 100.0\nx2 = 120.0\ny2 = 200.0\n'
    )
    program = drive_program(
        tmp_path,
        """
        try:
            time.sleep(600)
        finally:
            left.off()
            right.off()
            time.sleep(1)
    """,
    )
    out, trace = tmp_path / "outcome.json", tmp_path / "run.csv"
    done = run_sim(program, "--world", world, "--fast", "--stop-on-zone", "goal", "--summary", out, "--trace", trace)
    assert done.returncode == 0, done.stderr
    result = json.loads(out.read_text())
    entered = result["zones"]["goal"]
    assert result["status"] == "zone" and entered > 1.0
    assert float(read_trace(trace)[-1]["time"]) == pytest.approx(entered, abs=1e-4)
    assert result["simulated_s"] == pytest.approx(entered, abs=1e-4)
    assert summary(done.stderr).simulated == pytest.approx(entered, abs=0.01)


# --- files the runner cannot write ---


def test_a_trace_to_a_full_device_is_refused_before_the_program_starts(tmp_path):
    program = write_program(tmp_path, "print('ran')\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--trace", "/dev/full")
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        "python -m tarvik.sim: --trace: cannot write /dev/full: No space left on device"
    ]


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (6000, 6000))


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_a_trace_that_hits_the_file_size_limit_stops_the_run_with_status_2(tmp_path, fast):
    # The motors are off before the program is stopped: its finally sees them so.
    program = drive_program(
        tmp_path,
        """
        from tarvik import sim
        try:
            while True:
                time.sleep(0.05)
        except OSError as error:
            print("the program saw", error, flush=True)
        finally:
            print("motors", sim.motor_register(0), sim.motor_register(1), flush=True)
    """,
    )
    trace = tmp_path / "run.csv"
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "tarvik.sim",
            str(program),
            "--world",
            str(open_world(tmp_path)),
            "--trace",
            str(trace),
            "--duration",
            "60",
            *(["--fast"] if fast else []),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=_limit_file_size,
    )
    assert done.returncode == 2, done.stderr
    assert "the program saw" not in done.stdout
    assert done.stdout == "motors (0, 0) (0, 0)\n"
    assert "Traceback" not in done.stderr
    assert summary(done.stderr).ended == "stopped: a file could not be written"
    assert done.stderr.splitlines()[-1] == f"python -m tarvik.sim: --trace: cannot write {trace}: File too large"
    assert trace.stat().st_size <= 6000


@pytest.mark.parametrize("flag", ["--svg", "--html"])
def test_a_picture_that_cannot_be_written_gives_status_2(tmp_path, flag):
    program = drive_program(tmp_path, "time.sleep(1)\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", flag, "/dev/full")
    assert done.returncode == 2
    assert summary(done.stderr).ended == "the program ended"
    assert (
        done.stderr.splitlines()[-1] == f"python -m tarvik.sim: {flag}: cannot write /dev/full: No space left on device"
    )


# --- signals: motors off first, then the summary and the pictures ---


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_gives_the_summary_and_the_pictures_then_ends_the_process_by_it(tmp_path, sig):
    program = drive_program(
        tmp_path,
        """
        try:
            while True:
                time.sleep(0.05)
        finally:
            print("finally ran", flush=True)
    """,
    )
    trace, svg, html = tmp_path / "run.csv", tmp_path / "run.svg", tmp_path / "run.html"
    runner = start_sim(program, "--world", open_world(tmp_path), "--trace", trace, "--svg", svg, "--html", html)
    wait_for_rows(trace, 5, runner)
    runner.send_signal(sig)
    out, err = runner.communicate(timeout=30)
    assert runner.returncode == -sig
    assert summary(err).ended == f"stopped by {signal.Signals(sig).name}"
    assert f"picture: {svg}" in err and f"replay: {html}" in err
    assert svg.read_text().lstrip().startswith(("<svg", "<?xml")) and "<html" in html.read_text().lower()
    assert "finally ran" in out
    rows = read_trace(trace)
    assert (rows[-1]["m0_mode"], rows[-1]["m1_mode"]) == ("0", "0")


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_a_second_ctrl_c_while_the_program_is_being_stopped_ends_the_process_at_once(tmp_path, fast):
    # The program's finally never ends: only the second Ctrl-C, not the
    # runner (seconds later, with a summary), ends the process here. The
    # motor registers are written to standard output as it ends.
    program = drive_program(
        tmp_path,
        """
        from tarvik import _sim
        _sim.report_registers_at_signal_exit(1)
        try:
            while True:
                time.sleep(0.05)
        finally:
            print("in finally", flush=True)
            while True:
                try:
                    time.sleep(0.05)
                except BaseException:
                    pass
    """,
    )
    trace = tmp_path / "run.csv"
    runner = start_sim(program, "--world", open_world(tmp_path), "--trace", trace, *(["--fast"] if fast else []))
    wait_for_rows(trace, 5, runner)
    runner.send_signal(signal.SIGINT)
    assert runner.stdout.readline() == "in finally\n"
    runner.send_signal(signal.SIGINT)
    out, err = runner.communicate(timeout=30)
    assert runner.returncode == -signal.SIGINT
    assert "--- tarvik.sim summary ---" not in err, err
    assert out.splitlines() == [f"{port} 0 0" for port in range(4)]  # every motor off at the end


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_a_long_native_call_keeps_every_tick_in_the_trace(tmp_path, sig):
    # advance() holds the interpreter: Python cannot answer, the process
    # ends by the signal a second later, and the trace still gets every tick.
    program = drive_program(
        tmp_path,
        """
        from tarvik import sim
        time.sleep(0.5)
        sim.advance(1e6)
        print("advance returned", flush=True)
    """,
    )
    trace = tmp_path / "run.csv"
    runner = start_sim(program, "--world", open_world(tmp_path), "--fast", "--trace", trace)
    wait_for_rows(trace, 2000, runner)
    runner.send_signal(sig)
    out, err = runner.communicate(timeout=30)
    assert runner.returncode == -sig, err
    assert "advance returned" not in out
    times = [float(r["time"]) for r in read_trace(trace)]
    assert len(times) > 2000
    # No tick is missing: the rows run on in steps of one tick to the end.
    steps = {round(b - a, 4) for a, b in zip(times[10:], times[11:])}
    assert steps == {0.05}, sorted(steps)[:5]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_in_fast_time_the_simulated_clock_stands_still_from_the_signal_on(tmp_path, sig):
    # The signal comes at 1.0 s; the program goes on as if it had not
    # noticed (sleeps, clock and device reads, motor commands) until the
    # runner stops it, which takes real time that would be seconds here.
    program = drive_program(
        tmp_path,
        f"""
        import os
        for _ in range(100):
            time.sleep(0.01)
        os.kill(os.getpid(), {int(sig)})
        while True:
            left.set_speed(30)
            right.set_speed(30)
            front.read()
            time.monotonic()
            time.sleep(0.01)
    """,
    )
    trace = tmp_path / "run.csv"
    result = run_sim(program, "--world", open_world(tmp_path), "--fast", "--trace", trace)
    assert result.returncode == -sig, result.stderr
    assert summary(result.stderr).ended == f"stopped by {signal.Signals(sig).name}"
    assert summary(result.stderr).simulated == 1.0
    rows = read_trace(trace)
    assert rows[-1]["time"] == "1.0000"
    assert (rows[-1]["m0_mode"], rows[-1]["m1_mode"]) == ("0", "0")


def test_ctrl_c_in_a_test_session_stops_the_motors_and_pytest_reports_it(tmp_path):
    (tmp_path / "test_drive.py").write_text("""
from tarvik import _sim, hal, sim

def test_drives_for_ever(robot_sim):
    motor = hal.Motor(0)
    motor.set_speed(60)
    print("ready", flush=True)
    try:
        while True:
            robot_sim.advance(0.01)
    finally:
        print("motor", sim.motor_register(0), "latched", _sim.motors_latched(), flush=True)
""")
    session = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "test_drive.py"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    out = ""
    while "ready" not in out:
        line = session.stdout.readline()
        assert line, out
        out += line
    session.send_signal(signal.SIGINT)
    out += session.communicate(timeout=30)[0]
    assert session.returncode == 2  # pytest's own status for an interrupted session
    assert "KeyboardInterrupt" in out
    assert "motor (0, 0) latched True" in out


# --- the trace ends on the program's last command ---


@pytest.mark.parametrize(
    "ending, options",
    [
        ("time.sleep(60)", ["--fast", "--duration", "2"]),
        ("time.sleep(60)", ["--duration", "1"]),
        ("time.sleep(1.5)\nraise RuntimeError('lost the line')", ["--fast"]),
        ("time.sleep(1.5)\nsys.exit(3)", ["--fast"]),
        ("time.sleep(1.5)", ["--fast"]),
    ],
    ids=["fast-duration", "real-duration", "raise", "exit", "end"],
)
def test_the_trace_ends_with_the_motors_the_programs_finally_turned_off(tmp_path, ending, options):
    body = "\n".join("    " + line for line in ending.splitlines())
    program = write_program(
        tmp_path,
        "import sys, time\nfrom tarvik import hal\nkeep = [hal.Motor(0), hal.Motor(1)]\n"
        "try:\n    keep[0].set_speed(50)\n    keep[1].set_velocity(-300)\n"
        f"{body}\nfinally:\n    keep[0].off()\n    keep[1].off()\n",
    )
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", open_world(tmp_path), "--trace", trace, *options)
    rows = read_trace(trace)
    assert (rows[-2]["m0_mode"], rows[-2]["m1_mode"], rows[-2]["m1_duty"]) == ("2", "1", "300"), done.stderr
    assert (rows[-1]["m0_mode"], rows[-1]["m1_mode"], rows[-1]["m1_duty"]) == ("0", "0", "0")
    assert len(rows) == summary(done.stderr).ticks
    times = [r["time"] for r in rows]
    assert len(set(times)) == len(times)


# --- the stop line, once ---


@pytest.mark.parametrize("ending", ["pass", "sys.exit(3)", "raise ValueError('x')", "time.sleep(60)"])
def test_the_runner_writes_the_stop_line_once_however_the_run_ends(tmp_path, ending):
    program = write_program(
        tmp_path,
        f"import sys, time\nfrom tarvik import hal, sim\nsim.enable_logging()\nhal.Motor(0).set_speed(40)\n{ending}\n",
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "1")
    messages = [message for _level, message in log_lines(done.stdout)]
    assert messages.count("Mock Motor disableAll executed") == 1, done.stdout


# --- small things ---


def test_a_folder_given_as_the_world_is_called_a_folder(tmp_path):
    program = write_program(tmp_path, "print('ran')\n")
    done = run_sim(program, "--world", tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [f"python -m tarvik.sim: the world file is a folder: {tmp_path}"]


def test_a_run_that_takes_no_simulated_time_gives_no_speed_up(tmp_path):
    program = write_program(tmp_path, "pass\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast")
    assert done.returncode == 0
    timing = next(line for line in done.stderr.splitlines() if line.startswith("time:"))
    assert timing.startswith("time:          0.00 s simulated in ") and timing.endswith(" s real (fast time)")
