"""tarvik.sim.testing: the robot_sim pytest fixture, tried in pytest sessions of its own."""

import textwrap

pytest_plugins = ["pytester"]

# A robot program as a test suite would import it: ordinary hal code that
# sleeps between commands.
ROBOT = """
import time
from tarvik import hal

def drive(seconds, speed=50):
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(speed)
    right.set_speed(speed)
    started = time.monotonic()
    time.sleep(seconds)
    left.off()
    right.off()
    return time.monotonic() - started

def forever():
    left = hal.Motor(0)
    while True:
        left.set_speed(40)
        time.sleep(0.05)
"""


def test_robot_code_runs_in_fast_time_and_stops_at_the_duration(pytester):
    pytester.makepyfile(robot=ROBOT)
    pytester.makefile(".toml", arena="table = [300.0, 200.0]\nstart = [50.0, 100.0, 0.0]\n")
    pytester.makepyfile(
        test_robot=textwrap.dedent("""
        import time
        import pytest
        from tarvik import sim
        import robot

        REAL_SLEEP = time.sleep

        def test_drive_returns_and_moves_the_robot(robot_sim):
            robot_sim.attach(sim.World(table=(300.0, 200.0), start=(50.0, 100.0, 0.0)))
            outcome = robot_sim.run(robot.drive, 30.0, speed=50)
            assert not outcome.stopped
            assert outcome.value == pytest.approx(30.0, abs=0.01)  # the program's own clock
            assert outcome.simulated == pytest.approx(30.0, abs=0.01) and outcome.real < 10
            assert robot_sim.now() == pytest.approx(30.0, abs=0.01)
            x, y, heading = robot_sim.pose()
            assert x == pytest.approx(300.0 - 10.0, abs=0.5)  # its front stopped by the far border
            assert time.sleep is REAL_SLEEP  # the time module is itself again

        def test_duration_ends_code_that_never_returns(robot_sim):
            robot_sim.attach("arena.toml")
            assert robot_sim.world.table == (300.0, 200.0)
            outcome = robot_sim.run(robot.forever, duration=2.0)
            assert outcome.stopped and outcome.value is None
            assert robot_sim.now() == pytest.approx(2.0, abs=1e-6)
            assert len(robot_sim.ticks()) >= 40

        def test_advance_moves_time_without_robot_code(robot_sim):
            robot_sim.attach("arena.toml")
            robot_sim.advance(1.5)
            assert robot_sim.now() == pytest.approx(1.5)
            assert robot_sim.pose() == pytest.approx((50.0, 100.0, 0.0))

        def test_exceptions_of_robot_code_reach_the_test(robot_sim):
            robot_sim.attach("arena.toml")
            def broken():
                raise KeyError("port")
            with pytest.raises(KeyError):
                robot_sim.run(broken, duration=1.0)
            assert time.sleep is REAL_SLEEP
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=4)


def test_the_fixture_says_how_a_run_ended_in_the_runners_words(pytester):
    # The statuses of the runner's --summary file, and its exit status.
    pytester.makepyfile(robot=ROBOT)
    pytester.makepyfile(
        test_statuses=textwrap.dedent("""
        from tarvik import sim
        import robot

        def test_statuses(robot_sim):
            robot_sim.attach(sim.World())
            ended = robot_sim.run(robot.drive, 1.0)
            stopped = robot_sim.run(robot.forever, duration=1.0)
            assert (ended.status, ended.exit_code, ended.error) == ("ended", 0, None)
            assert (stopped.status, stopped.exit_code, stopped.error) == ("duration", 0, None)
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1)


def test_teardown_leaves_the_next_test_a_clean_simulation(pytester):
    pytester.makepyfile(
        test_order=textwrap.dedent("""
        from tarvik import hal, sim

        def test_leaves_everything_running(robot_sim):
            robot_sim.attach(sim.World())
            motor = hal.Motor(2)
            motor.set_speed(70)
            sim.real_time(True)
            sim.set_read_quantum(0.01)
            assert sim.motor_register(2) == (2, 280)
            raise AssertionError("a failing test is cleaned up too")

        def test_next_one_starts_clean():
            assert not sim.attached()
            assert not sim.is_real_time()
            assert not sim._sim.using_manual_clock()
            assert [sim.motor_register(p) for p in range(4)] == [(0, 0)] * 4
            before = sim.now()
            hal.AnalogSensor(0).read()
            assert sim.now() - before < 0.01  # reads no longer move a clock forward
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*a failing test is cleaned up too*"])


def test_every_test_starts_with_the_noise_seeded_alike(pytester):
    # Two tests read a port with nothing on it (512 plus noise): the fixture
    # seeds the noise for each, so both read the same, and a seed of the
    # test's own reads otherwise.
    pytester.makepyfile(
        test_noise=textwrap.dedent("""
        from tarvik import hal

        readings = {}

        def read_noise():
            sensor = hal.AnalogSensor(4)
            return [sensor.read() for _ in range(40)]

        def test_first(robot_sim):
            readings["first"] = read_noise()

        def test_second(robot_sim):
            readings["second"] = read_noise()
            assert readings["second"] == readings["first"]

        def test_own_seed(robot_sim):
            robot_sim.seed(7)
            assert read_noise() != readings["first"]
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=3)


def test_the_plugin_and_the_testing_module_import_in_one_direction(pytester):
    # The plugin takes RobotSim from tarvik.sim.testing when a test asks for
    # the fixture; tarvik.sim.testing needs nothing from the plugin.
    pytester.makepyfile(
        test_imports=textwrap.dedent("""
        import sys

        def test_testing_alone():
            sys.modules.pop("tarvik._pytest_plugin", None)
            import tarvik.sim.testing
            assert "tarvik._pytest_plugin" not in sys.modules
            assert tarvik.sim.testing.RobotSim
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider", "-p", "no:tarvik")
    result.assert_outcomes(passed=1)


def test_plugin_comes_with_the_package_and_loads_nothing_until_used(pytester):
    pytester.makepyfile(
        test_plain=textwrap.dedent("""
        import signal
        import sys

        def test_a_session_without_the_fixture_keeps_its_own_ctrl_c(pytestconfig):
            assert pytestconfig.pluginmanager.has_plugin("tarvik")
            assert "tarvik.hal" not in sys.modules
            assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1)


# A program as users write them: it parses its command line and drives to a
# goal zone at the speed it is given.
PROGRAM = """
import argparse
import sys
import time
from tarvik import hal

parser = argparse.ArgumentParser()
parser.add_argument("--speed", type=int, default=30)
parser.add_argument("--exit", type=int, default=0)

def main():
    args = parser.parse_args()
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(args.speed)
    right.set_speed(args.speed)
    try:
        time.sleep(20.0)
    finally:
        left.off()
        right.off()
    print("argv", sys.argv[1:])
    sys.exit(args.exit)

if __name__ == "__main__":
    main()
"""

ARENA = """\
table = [2000.0, 200.0]
start = [50.0, 100.0, 0.0]
[[zones]]
name = "goal"
x1 = 150.0
y1 = 50.0
x2 = 200.0
y2 = 150.0
"""


def test_programs_run_with_their_own_command_line_and_end_as_the_runner_says(pytester):
    # The test file and its world and program lie in a folder of their own;
    # pytest starts elsewhere, so relative paths are the test file's.
    pytester.mkdir("robot")
    (pytester.path / "robot" / "drive.py").write_text(PROGRAM)
    (pytester.path / "robot" / "arena.toml").write_text(ARENA)
    (pytester.path / "robot" / "test_drive.py").write_text(
        textwrap.dedent("""
        import sys
        import pytest
        import drive

        @pytest.mark.parametrize("argv, status, exit_code, speed", [
            (None, "ended", 0, 30),
            (["drive", "--speed", "60", "--exit", "3"], "exit", 3, 60),
            (["drive", "--unknown"], "exit", 2, None),
        ])
        def test_run_sets_sys_argv(robot_sim, argv, status, exit_code, speed):
            saved = list(sys.argv)
            robot_sim.attach("arena.toml")
            outcome = robot_sim.run(drive.main, argv=argv)
            assert sys.argv == saved
            assert (outcome.status, outcome.exit_code) == (status, exit_code)
            if speed is not None:
                # 20 s at `speed` % of 15 rad/s on 3 cm wheels, less the motors' lag
                assert outcome.summary["distance_cm"] == pytest.approx(20 * speed * 0.15 * 3.0, rel=0.02)

        @pytest.mark.parametrize("args, duration, zone, status, simulated", [
            ((), None, None, "ended", 20.0),
            (("--speed", "40"), 5.0, None, "duration", 5.0),
            (("--speed", "40"), None, "goal", "zone", 5.68),
        ])
        def test_run_script_runs_a_file_as_main(robot_sim, capsys, args, duration, zone, status, simulated):
            robot_sim.attach("arena.toml")
            outcome = robot_sim.run_script("drive.py", *args, duration=duration, stop_on_zone=zone)
            assert outcome.status == status and outcome.stopped == (status != "ended")
            assert outcome.simulated == pytest.approx(simulated, abs=0.06)
            assert outcome.summary["simulated_s"] == pytest.approx(outcome.simulated)
            assert outcome.summary["args"] == list(args)
            reached = outcome.summary["zones"]["goal"]
            assert (reached is not None) == (status != "duration")
            if status == "ended":
                assert capsys.readouterr().out == "argv []\\n"

        def test_an_unknown_zone_is_refused(robot_sim):
            robot_sim.attach("arena.toml")
            with pytest.raises(ValueError, match="no zone 'home' \\\\(its zones: goal\\\\)"):
                robot_sim.run_script("drive.py", stop_on_zone="home")
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider", "robot")
    result.assert_outcomes(passed=7)


def test_the_fixtures_summary_is_the_runners(pytester):
    # The same program, world and seed: the fixture's record and the
    # runner's --summary file agree but for what was run and the real time.
    import json
    import subprocess
    import sys

    pytester.makepyfile(drive=PROGRAM)
    pytester.makefile(".toml", arena=ARENA)
    done = subprocess.run(
        [sys.executable, "-m", "tarvik.sim", "drive.py", "--world", "arena.toml", "--fast", "--seed", "0"]
        + ["--duration", "8", "--summary", "runner.json", "--", "--speed", "40"],
        cwd=pytester.path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    pytester.makepyfile(
        test_same=textwrap.dedent("""
        import json

        def test_same(robot_sim):
            robot_sim.attach("arena.toml")
            record = robot_sim.run_script("drive.py", "--speed", "40", duration=8).summary
            with open("fixture.json", "w") as out:
                json.dump(record, out)
    """)
    )
    pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider").assert_outcomes(passed=1)
    runner = json.loads((pytester.path / "runner.json").read_text())
    fixture = json.loads((pytester.path / "fixture.json").read_text())
    for record in (runner, fixture):
        del record["real_s"], record["program"], record["world"]
    assert fixture == runner


def test_threads_the_test_starts_follow_fast_time(pytester):
    # A helper that presses a button 1.5 s into the run, started before it:
    # the program, which gives up after 10 s of simulated time, sees it at
    # 1.5 s however fast it runs. Before the run the helper's sleeps wait for
    # the simulated clock (advance).
    pytester.makepyfile(
        test_button=textwrap.dedent("""
        import threading
        import time
        import pytest
        from tarvik import hal, sim

        def wait_for_button():
            button = hal.DigitalSensor(3)
            started = time.monotonic()
            while time.monotonic() - started < 10.0:
                if button.read():
                    return time.monotonic()
                time.sleep(0.01)
            return None

        @pytest.mark.parametrize("before", [0.0, 0.5])
        def test_a_presser_started_before_the_run(robot_sim, before):
            robot_sim.attach(sim.World())
            sim.set_digital(3, 0)
            woke = []

            def presser():
                time.sleep(1.5)
                woke.append(sim.now())
                sim.set_digital(3, 1)

            helper = threading.Thread(target=presser, daemon=True)
            helper.start()
            if before:
                robot_sim.advance(before)
            outcome = robot_sim.run(wait_for_button, duration=30)
            helper.join(5)
            assert woke == [pytest.approx(1.5, abs=1e-6)]
            assert outcome.value == pytest.approx(1.5, abs=0.011)

        def test_a_thread_asleep_past_the_duration_ends_with_the_run(robot_sim):
            robot_sim.attach(sim.World())
            after = []

            def late():
                time.sleep(5.0)
                after.append(sim.now())

            helper = threading.Thread(target=late)
            helper.start()
            outcome = robot_sim.run(lambda: time.sleep(60), duration=2)
            helper.join(5)
            assert outcome.status == "duration" and not helper.is_alive() and after == []
            assert time.sleep(0) is None  # the test's own thread sleeps as ever
    """)
    )
    result = pytester.runpytest_subprocess("-q", "-p", "no:cacheprovider", "-W", "error")
    result.assert_outcomes(passed=3)
