"""python -m tarvik.sim: running unchanged robot programs in fast and real time."""

import importlib.util
import math
import signal
import subprocess
import sys
import time

import pytest
from runner_support import EXAMPLES, WORLDS, open_world, read_trace, run_sim, summary, write_program

# --- the program runs as it would on the robot ---


def test_program_runs_as_main_with_its_own_argv_and_folder_on_the_path(tmp_path):
    (tmp_path / "helper.py").write_text("GREETING = 'hello from the program folder'\n")
    program = write_program(
        tmp_path,
        """
        import sys
        import helper
        print(__name__, sys.argv[1:], helper.GREETING)
    """,
    )
    # --robot among the program's own arguments is the program's, not a match's.
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--", "--speed", "40", "--robot", "red", "-v")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "__main__ ['--speed', '40', '--robot', 'red', '-v'] hello from the program folder\n"
    assert summary(done.stderr).ended == "the program ended"


@pytest.mark.parametrize(
    "ending, status, stderr_has",
    [
        ("sys.exit()", 0, None),
        ("sys.exit(0)", 0, None),
        ("sys.exit(3)", 3, None),
        ("raise SystemExit(42)", 42, None),
        ("sys.exit('cannot find the line')", 1, "cannot find the line"),
    ],
)
def test_exit_status_is_the_programs(tmp_path, ending, status, stderr_has):
    program = write_program(tmp_path, f"import sys\n{ending}\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast")
    assert done.returncode == status, done.stderr
    assert f"exited with status {status}" in summary(done.stderr).ended
    if stderr_has:
        assert stderr_has in done.stderr


def test_a_program_that_raises_shows_its_own_traceback_and_exits_1(tmp_path):
    program = write_program(
        tmp_path,
        """
        from tarvik import hal

        def steer():
            raise ValueError("no line in sight")

        hal.Motor(0).set_speed(50)
        steer()
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "60")
    assert done.returncode == 1
    trace = done.stderr.split("--- tarvik.sim summary ---")[0]
    assert trace.startswith("Traceback (most recent call last):")
    assert f'File "{program}", line 8, in <module>' in trace
    assert f'File "{program}", line 5, in steer' in trace
    assert "ValueError: no line in sight" in trace
    assert "runpy" not in trace and "runner.py" not in trace and "session.py" not in trace
    assert "lifecycle.py" not in trace and "program.py" not in trace
    assert summary(done.stderr).ended == "the program raised ValueError"


def test_a_syntax_error_is_shown_as_python_shows_it(tmp_path):
    program = write_program(tmp_path, "print('unclosed'\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast")
    assert done.returncode == 1
    assert "SyntaxError" in done.stderr and str(program) in done.stderr
    assert "runpy" not in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.py", "--world", "{world}"], "program not found: missing.py"),
        (["{program}", "--world", "missing.toml"], "world file not found: missing.toml"),
        (["{program}", "--world", "{broken}"], "broken.toml: unknown key 'colour'"),
        (["{program}", "--world", "{not_toml}"], "not_toml.toml: not valid TOML"),
        (["{program}", "--world", "{world}", "--trace", "no/such/folder/run.csv"], "--trace: cannot write"),
    ],
)
def test_runner_faults_are_one_line_and_status_2(tmp_path, args, message):
    files = {
        "world": open_world(tmp_path),
        "program": write_program(tmp_path, "print('ran')\n"),
        "broken": tmp_path / "broken.toml",
        "not_toml": tmp_path / "not_toml.toml",
    }
    files["broken"].write_text("colour = 'red'\n")
    files["not_toml"].write_text("table = [1, \n")
    done = run_sim(*(a.format(**files) for a in args), cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("python -m tarvik.sim: ") and message in lines[0]


@pytest.mark.parametrize(
    "option, value",
    [
        ("--duration", "0"),
        ("--duration", "nan"),
        ("--duration", "soon"),
        ("--seed", "-1"),
        ("--seed", "4294967296"),
        ("--seed", "1.5"),
        ("--timeout", "0"),
        ("--timeout", "-1"),
    ],
)
def test_bad_option_values_are_refused_with_status_2(tmp_path, option, value):
    program = write_program(tmp_path, "print('ran')\n")
    done = run_sim(program, "--world", open_world(tmp_path), option, value)
    assert done.returncode == 2
    assert option in done.stderr and "ran" not in done.stdout


def test_help_explains_every_option():
    done = run_sim("--help")
    assert done.returncode == 0
    for option in ("PROGRAM.py", "--world", "--fast", "--duration", "--seed", "--svg", "--html", "--trace", " -- "):
        assert option in done.stdout
    assert "simulated" in done.stdout and "exit" in done.stdout.lower()


# --- fast time ---


def test_fast_time_clocks_and_sleep_follow_the_simulation(tmp_path):
    program = write_program(
        tmp_path,
        """
        import time
        from time import sleep  # taken after the runner set up fast time

        clocks = (time.monotonic, time.perf_counter, time.time)
        ns_clocks = (time.monotonic_ns, time.perf_counter_ns, time.time_ns)
        before = [c() for c in clocks]
        before_ns = [c() for c in ns_clocks]
        sleep(100.0)
        time.sleep(20)
        after = [c() for c in clocks]
        after_ns = [c() for c in ns_clocks]
        print(*(round(a - b, 3) for a, b in zip(after, before)))
        print(*(round((a - b) / 1e9, 3) for a, b in zip(after_ns, before_ns)))
        print(abs(time.time() - (1767225600 + 120)) < 0.01)  # 2026-01-01T00:00:00Z, 120 s on
        end = time.monotonic() + 5.0
        while time.monotonic() < end:  # waiting on the clock alone ends too
            pass
        for bad in (-1, float("nan"), "1"):
            try:
                time.sleep(bad)
            except (ValueError, TypeError) as error:
                print(type(error).__name__)
    """.replace("{wall}", repr(time.time())),
    )
    started = time.monotonic()
    done = run_sim(program, "--world", open_world(tmp_path), "--fast")
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 30  # 125 simulated seconds
    lines = done.stdout.splitlines()
    assert lines[:3] == ["120.0 120.0 120.0", "120.0 120.0 120.0", "True"]
    assert lines[3:] == ["ValueError", "ValueError", "TypeError"]
    assert summary(done.stderr).simulated == pytest.approx(125.0, abs=0.01)


@pytest.mark.parametrize(
    "loop",
    [
        "while True:\n    time.sleep(0.02)",  # sleeps
        "while True:\n    front.read()",  # polls a sensor without sleeping
        "while True:\n    left.get_position()",  # polls an encoder
        "while True:\n    time.monotonic()",  # polls the clock
        "while True:\n    try:\n        time.sleep(0.1)\n    except Exception:\n        pass",  # catches everything
    ],
)
def test_fast_runs_stop_at_the_duration_however_the_program_waits(tmp_path, loop):
    program = write_program(
        tmp_path,
        "import time\nfrom tarvik import hal\n"
        "left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(2)\n"
        "left.set_speed(30)\nright.set_speed(30)\n" + loop + "\n",
    )
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "3", "--trace", trace)
    assert done.returncode == 0, done.stderr
    result = summary(done.stderr)
    assert result.ended == "stopped at --duration 3 s"
    assert result.simulated == pytest.approx(3.0, abs=1e-3)
    rows = read_trace(trace)
    assert rows[-1]["time"] == "3.0000"  # the tick that ends at the duration is the run's last
    assert len(rows) == result.ticks
    # 30 % of 15 rad/s on 3 cm wheels for 3 s, less the first 0.1 s of lag.
    assert result.driven == pytest.approx(0.3 * 15 * 3 * (3 - 0.1), rel=0.02)


def test_a_finally_block_runs_when_the_duration_ends_the_program(tmp_path):
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal, sim
        motor = hal.Motor(0)
        try:
            motor.set_speed(80)
            time.sleep(60)
        finally:
            motor.off()
            print("motor off at", round(sim.now(), 3), sim.motor_register(0))
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "2.5")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "motor off at 2.5 (0, 0)\n"


# Steers by a noisy input (an analog port with nothing on it) and the gyro.
STEERS_BY_SENSOR_NOISE = """
    import time
    from tarvik import hal
    left, right, noisy, imu = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(4), hal.IMU()
    while True:
        turn = round((noisy.read() - 511.5) * 20 + imu.get_yaw_rate())
        left.set_speed(40 - turn)
        right.set_speed(40 + turn)
        time.sleep(0.01)
"""

# Steers by the world's own noise alone: the left wheel's BEMF.
STEERS_BY_BEMF_NOISE = """
    import time
    from tarvik import hal
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(40)
    while True:
        right.set_speed(max(-100, min(100, round(left.get_bemf() / 20))))
        time.sleep(0.01)
"""


@pytest.mark.parametrize(
    "program, bemf_noise, seeds, same",
    [
        (STEERS_BY_SENSOR_NOISE, 0.0, (5, 5), True),
        (STEERS_BY_SENSOR_NOISE, 0.0, (0, 0), True),  # 0 is a seed like any other
        (STEERS_BY_SENSOR_NOISE, 0.0, (5, 6), False),
        (STEERS_BY_BEMF_NOISE, 40.0, (5, 6), False),  # the world's own noise follows --seed
        (STEERS_BY_BEMF_NOISE, 40.0, (0, 0), True),
    ],
    ids=["sensor-same", "sensor-zero", "sensor-other", "world-other", "world-zero"],
)
def test_same_seed_gives_byte_identical_traces_and_another_seed_another_run(tmp_path, program, bemf_noise, seeds, same):
    world = open_world(tmp_path)
    world.write_text(f"bemf_noise = {bemf_noise}\n" + world.read_text())
    program = write_program(tmp_path, program)
    traces = []
    for run, seed in enumerate(seeds):
        trace = tmp_path / f"run{run}.csv"
        done = run_sim(program, "--world", world, "--fast", "--duration", "5", "--seed", seed, "--trace", trace)
        assert done.returncode == 0, done.stderr
        traces.append(trace.read_bytes())
    assert (traces[0] == traces[1]) == same


def test_trace_has_a_row_per_tick_with_the_documented_columns(tmp_path):
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(50)
        right.set_velocity(-300)
        time.sleep(2.0)
    """,
    )
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--trace", trace)
    assert done.returncode == 0, done.stderr
    header = trace.read_text().splitlines()[0].split(",")
    assert header == [
        "time",
        "x",
        "y",
        "heading",
        "wheel0",
        "wheel1",
        "m0_mode",
        "m0_duty",
        "m1_mode",
        "m1_duty",
        "m2_mode",
        "m2_duty",
        "m3_mode",
        "m3_duty",
        "a0",
        "a2_front",
        "contact",
    ]
    rows = read_trace(trace)
    result = summary(done.stderr)
    assert len(rows) == result.ticks
    times = [float(r["time"]) for r in rows]
    assert times == sorted(times) and times[-1] == pytest.approx(2.0, abs=1e-3)
    last = rows[-1]
    assert (float(last["x"]), float(last["y"]), float(last["heading"])) == pytest.approx(result.pose, abs=0.06)
    driving = rows[-2]
    assert (driving["m0_mode"], driving["m0_duty"], driving["m1_mode"], driving["m1_duty"]) == ("2", "200", "1", "300")
    # The program's motors brake as its objects go at its end: the last row says so.
    assert (last["m0_mode"], last["m0_duty"], last["m1_mode"], last["m1_duty"]) == ("0", "0", "0", "0")
    assert float(last["wheel0"]) == pytest.approx(7.5, abs=0.01)  # 50 % of 15 rad/s
    assert last["a0"] == "1023" and int(last["a2_front"]) in range(0, 1024)
    assert {r["contact"] for r in rows} == {"0"}


def test_trace_counts_wall_contacts(tmp_path):
    world = tmp_path / "box.toml"
    world.write_text("table = [100.0, 100.0]\nstart = [50.0, 50.0, 0.0]\n")
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal
        left, right = hal.Motor(0), hal.Motor(1)
        for _ in range(2):  # drive into the border, back off, and again
            left.set_speed(60); right.set_speed(60); time.sleep(3)
            left.set_speed(-60); right.set_speed(-60); time.sleep(0.5)
    """,
    )
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", world, "--fast", "--trace", trace)
    assert done.returncode == 0, done.stderr
    assert summary(done.stderr).contacts == 2
    rows = read_trace(trace)
    touching = [r for r in rows if r["contact"] == "1"]
    assert touching and all(float(r["x"]) == pytest.approx(90.0, abs=0.1) for r in touching)


# --- real time ---


def _wheel_travel(seconds: float, speed: float = 7.5, lag: float = 0.1) -> float:
    """rad a wheel turns in `seconds` after a step command to `speed` rad/s, through its first-order lag."""
    seconds = max(seconds, 0.0)
    return speed * (seconds - lag * (1 - math.exp(-seconds / lag)))


def test_real_time_moves_the_robot_for_a_program_that_only_reads_encoders(tmp_path):
    # The expected travel follows the simulated time that passed between the
    # command and the read (each bracketed by clock readings), however long a
    # loaded host took over the sleep or between the calls.
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal, sim
        motor = hal.Motor(0)
        commanded = [sim.now()]
        motor.set_speed(50)
        commanded.append(sim.now())
        time.sleep(1.0)
        read = [sim.now()]
        ticks = motor.get_position()
        read.append(sim.now())
        print(ticks, motor.get_bemf(), read[0] - commanded[1], read[1] - commanded[0])
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path))
    assert done.returncode == 0, done.stderr
    ticks, bemf, shortest, longest = map(float, done.stdout.split())
    assert shortest >= 1.0
    ticks_per_rad = 1440 / (2 * math.pi)
    # Within 0.1 s of full speed: the world takes a command at its next tick,
    # which starts up to a tick (0.05 s) before it, and steps the lag tick by tick.
    slack = 0.1 * 7.5 * ticks_per_rad
    assert _wheel_travel(shortest) * ticks_per_rad - slack <= ticks <= _wheel_travel(longest) * ticks_per_rad + slack
    assert bemf == pytest.approx(7.5 * ticks_per_rad, rel=0.05)
    assert "real time" in done.stderr


def test_real_time_duration_ends_a_sleeping_program(tmp_path):
    program = write_program(tmp_path, "import time\nprint('start', flush=True)\ntime.sleep(60)\nprint('woke')\n")
    started = time.monotonic()
    done = run_sim(program, "--world", open_world(tmp_path), "--duration", "1")
    assert time.monotonic() - started < 20
    assert done.returncode == 0, done.stderr
    assert done.stdout == "start\n"
    result = summary(done.stderr)
    assert result.ended == "stopped at --duration 1 s"
    assert result.simulated == pytest.approx(1.0, abs=0.01)


def test_ctrl_c_stops_the_motors_and_keeps_the_trace_written_so_far(tmp_path):
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal, sim
        motor = hal.Motor(0)
        motor.set_speed(70)
        while True:
            print(f"{sim.now():.4f}", flush=True)
            time.sleep(0.05)
    """,
    )
    trace = tmp_path / "run.csv"
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", str(program), "--world", str(open_world(tmp_path)), "--trace", str(trace)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # The program says how far its run has come; the rows reach the file
    # as the run goes (a few times a second), not when a buffer fills.
    while float(line := runner.stdout.readline() or "inf") < 1.5:
        pass
    assert line != "inf", runner.communicate()
    on_disk = read_trace(trace)
    assert on_disk and float(on_disk[-1]["time"]) >= float(line) - 0.5
    while float(line := runner.stdout.readline() or "inf") < 2.0:
        pass
    runner.send_signal(signal.SIGINT)
    _out, err = runner.communicate(timeout=20)
    assert runner.returncode == -signal.SIGINT  # the robot's stop: motors off, then the default action
    assert "Traceback" not in err
    rows = read_trace(trace)
    assert float(rows[-1]["time"]) >= float(line)  # up to the interrupt
    # From the program's command (a loaded machine may tick before it) to
    # the stop, which ends the trace (a late background step may show it on
    # two rows).
    first = next(i for i, r in enumerate(rows) if r["m0_mode"] == "2")
    stop = next(i for i in range(first, len(rows)) if rows[i]["m0_mode"] != "2")
    assert stop - first >= 4
    assert all(r["m0_mode"] == "2" and r["m0_duty"] == "280" for r in rows[first:stop])
    assert all((r["m0_mode"], r["m0_duty"]) == ("0", "0") for r in rows[stop:])
    assert summary(err).ended == "stopped by SIGINT"


# --- the examples ---


def _distance_to_lines(x, y, lines):
    best = math.inf
    for x1, y1, x2, y2, _width in lines:
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - (x1 + t * dx), y - (y1 + t * dy)))
    return best


def test_line_follower_keeps_to_the_oval_for_two_laps(tmp_path):
    from tarvik import sim

    trace = tmp_path / "run.csv"
    done = run_sim(
        EXAMPLES / "line_follower.py",
        "--world",
        WORLDS / "oval.toml",
        "--fast",
        "--duration",
        "60",
        "--seed",
        "1",
        "--trace",
        trace,
    )
    assert done.returncode == 0, done.stderr
    result = summary(done.stderr)
    track = sim.load_world(WORLDS / "oval.toml").lines
    lap = 2 * 100 + 2 * math.pi * 40
    assert result.driven > 2 * lap
    assert result.contacts == 0
    rows = read_trace(trace)
    # The pose point runs 10 cm behind the sensors, so it cuts the bends a little.
    assert max(_distance_to_lines(float(r["x"]), float(r["y"]), track) for r in rows) < 5.0


def test_line_follower_ends_by_itself_after_the_seconds_it_is_given(tmp_path):
    done = run_sim(EXAMPLES / "line_follower.py", "--world", WORLDS / "oval.toml", "--fast", "--", "12.5")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "followed the line for 12.5 s\n"
    assert summary(done.stderr).simulated == pytest.approx(12.5, abs=0.02)


def test_wall_approach_stops_10_to_15_cm_before_the_wall(tmp_path):
    from tarvik import sim

    done = run_sim(EXAMPLES / "wall_approach.py", "--world", WORLDS / "wall.toml", "--fast")
    assert done.returncode == 0, done.stderr
    world = sim.load_world(WORLDS / "wall.toml")
    ((x1, _y1, _x2, _y2, width),) = world.walls
    sensor = next(s for s in world.sensors if s["kind"] == "range")
    x, y, heading = summary(done.stderr).pose
    gap = (x1 - width / 2) - (x + sensor["mount_x"])
    assert 10.0 <= gap <= 15.0
    assert heading == pytest.approx(0.0, abs=1e-3) and y == pytest.approx(world.start[1], abs=0.1)
    assert summary(done.stderr).contacts == 0


def test_mecanum_square_comes_back_to_its_start(tmp_path):
    trace = tmp_path / "run.csv"
    done = run_sim(EXAMPLES / "mecanum_square.py", "--world", WORLDS / "mecanum.toml", "--fast", "--trace", trace)
    assert done.returncode == 0, done.stderr
    result = summary(done.stderr)
    x, y, heading = result.pose
    assert (x, y) == pytest.approx((75.0, 75.0), abs=2.0)
    assert heading == pytest.approx(0.0, abs=0.01)  # it never turns
    rows = read_trace(trace)
    xs, ys = [float(r["x"]) for r in rows], [float(r["y"]) for r in rows]
    assert max(xs) == pytest.approx(125.0, abs=2.0) and max(ys) == pytest.approx(125.0, abs=2.0)
    assert min(xs) == pytest.approx(75.0, abs=2.0) and min(ys) == pytest.approx(75.0, abs=2.0)
    assert result.driven == pytest.approx(200.0, abs=8.0)


@pytest.mark.skipif(
    any(importlib.util.find_spec(f"tarvik.sim.{m}") is None for m in ("picture", "replay")),
    reason="pictures of a run are not in this build yet",
)
def test_pictures_of_the_run_are_written(tmp_path):
    svg, html = tmp_path / "run.svg", tmp_path / "run.html"
    done = run_sim(
        EXAMPLES / "wall_approach.py", "--world", WORLDS / "wall.toml", "--fast", "--svg", svg, "--html", html
    )
    assert done.returncode == 0, done.stderr
    assert svg.read_text().lstrip().startswith(("<svg", "<?xml"))
    assert "<html" in html.read_text().lower()
    assert f"picture: {svg}" in done.stderr and f"replay: {html}" in done.stderr


def test_the_summary_leaves_the_programs_standard_output_to_it(tmp_path):
    program = write_program(tmp_path, "print('only this')\n")
    done = run_sim(program, "--world", open_world(tmp_path), "--fast")
    assert done.stdout == "only this\n"
    assert "--- tarvik.sim summary ---" in done.stderr


def test_the_runner_hands_the_whole_run_to_the_picture_writers(tmp_path):
    """With stand-ins for the picture modules: each writer gets its path,
    the World and every tick of the run, and the summary says where."""
    program = write_program(
        tmp_path, "import time\nfrom tarvik import hal\nm = hal.Motor(0)\nm.set_speed(40)\ntime.sleep(3)\n"
    )
    driver = write_program(
        tmp_path,
        """
        import importlib.machinery, sys, types

        def stand_in(module, function):
            fake = types.ModuleType(f"tarvik.sim.{module}")
            fake.__spec__ = importlib.machinery.ModuleSpec(fake.__name__, None)
            def write(path, world, ticks, title=None):
                with open(path, "w") as out:
                    print(function, world.name, len(ticks), ticks[0].index, round(ticks[-1].time, 3), file=out)
            setattr(fake, function, write)
            sys.modules[fake.__name__] = fake

        stand_in("picture", "write_svg")
        stand_in("replay", "write_html")
        from tarvik.sim.runner import main
        sys.exit(main(sys.argv[1:]))
    """,
        name="driver.py",
    )
    svg, html = tmp_path / "run.svg", tmp_path / "run.html"
    done = subprocess.run(
        [
            sys.executable,
            str(driver),
            str(program),
            "--world",
            str(open_world(tmp_path)),
            "--fast",
            "--duration",
            "2",
            "--svg",
            str(svg),
            "--html",
            str(html),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    ticks = summary(done.stderr).ticks
    assert svg.read_text() == f"write_svg open {ticks} 0 2.0\n"
    assert html.read_text() == f"write_html open {ticks} 0 2.0\n"
    assert f"picture: {svg}" in done.stderr and f"replay: {html}" in done.stderr
