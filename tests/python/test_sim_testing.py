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
