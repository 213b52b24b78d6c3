"""The motor firmware's position moves in the simulator: move_to_position,
move_relative, is_done, reset_position_counter and IMU.get_heading, simulated
for a World(position_control=True) and doing nothing without it."""

from __future__ import annotations

import math
import textwrap

import pytest
from conftest import run_python
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from runner_support import EXAMPLES, WORLDS, run_sim, summary

from tarvik import foundation, hal, sim

TICKS_TO_RAD = 2 * math.pi / 1440
WHEEL_RADIUS_CM = 3.0
TOLERANCE = 2  # ticks
# A wheel at rest turns less than one tick in the longest tick (0.05 s).
AT_REST = TICKS_TO_RAD / 0.05  # rad/s


@pytest.fixture
def motors(manual_world):
    """Motors 0..3, kept alive for the test (a collected motor brakes)."""
    return [hal.Motor(port) for port in range(4)]


def attach(**fields) -> sim.World:
    fields = {"table": (600.0, 600.0), "start": (300.0, 300.0, 0.0), **fields}
    world = sim.World(position_control=True, **fields)
    sim.attach(world)
    return world


def start_moves(motors, moves: dict[int, tuple[str, int, int]]) -> dict[int, int]:
    """Starts each port's move; returns the goal of each on its count."""
    goals = {}
    for port, (kind, target, velocity) in moves.items():
        motor = motors[port]
        if kind == "relative":
            goals[port] = motor.get_position() + target
            motor.move_relative(target, velocity)
        else:
            goals[port] = target
            motor.move_to_position(target, velocity)
    return goals


def drive_until_done(motors, goals: dict[int, int], limit: float, step: float = 0.02) -> tuple[float, int]:
    """Advances until every move is done; returns the time it took and the
    largest distance any count went past its goal on the way. A move is
    done only once its wheel (the one on its port) is at rest."""
    starts = {port: motors[port].get_position() for port in goals}
    elapsed, overshoot = 0.0, 0
    done = set()
    while len(done) < len(goals):
        assert elapsed < limit, {port: (motors[port].get_position(), goal) for port, goal in goals.items()}
        sim.advance(step)
        elapsed += step
        for port, goal in goals.items():
            direction = 1 if goal >= starts[port] else -1
            overshoot = max(overshoot, (motors[port].get_position() - goal) * direction)
            if port not in done and motors[port].is_done():
                done.add(port)
                speed = sim.wheel_speeds()[port]
                assert abs(speed) < AT_REST, f"port {port} done at {speed / TICKS_TO_RAD:.1f} ticks/s"
    return elapsed, overshoot


def travelled_cm(before, after) -> float:
    return math.hypot(after[0] - before[0], after[1] - before[1])


# --- the moves -------------------------------------------------------------

FORWARD_MECANUM = {p: ("relative", 1000, 700) for p in range(4)}
MOVES = [
    pytest.param("differential", {0: ("relative", 1440, 800), 1: ("relative", 1440, 800)}, 1440, id="forward"),
    pytest.param("differential", {0: ("relative", -1440, 800), 1: ("relative", -1440, 800)}, 1440, id="backward"),
    pytest.param(
        "differential",
        {0: ("relative", 1440, -800), 1: ("relative", 1440, -800)},
        1440,
        id="velocity-sign-does-not-choose-the-direction",
    ),
    pytest.param("differential", {0: ("absolute", 2000, 1000), 1: ("absolute", 2000, 1000)}, 2000, id="to-position"),
    pytest.param("differential", {0: ("relative", 0, 800), 1: ("relative", 0, 800)}, 0, id="zero"),
    pytest.param("differential", {0: ("relative", 3, 800), 1: ("relative", 3, 800)}, 3, id="small"),
    pytest.param("differential", {0: ("relative", 20000, 3000), 1: ("relative", 20000, 3000)}, 20000, id="large"),
    pytest.param("differential", {0: ("relative", 720, 400)}, None, id="one-wheel"),
    pytest.param("differential", {0: ("relative", -500, 600), 1: ("relative", 500, 600)}, None, id="turn-on-the-spot"),
    pytest.param("mecanum", FORWARD_MECANUM, 1000, id="mecanum-forward"),
    pytest.param(
        "mecanum",
        {0: ("relative", 800, 700), 1: ("relative", -800, 700), 2: ("relative", -800, 700), 3: ("relative", 800, 700)},
        800,
        id="mecanum-sideways",
    ),
]


@pytest.mark.parametrize("drive, moves, straight_ticks", MOVES)
def test_a_move_ends_at_its_goal_without_overshoot_and_reports_done_only_then(motors, drive, moves, straight_ticks):
    attach(drive=drive)
    before = sim.pose()
    starts = {port: motors[port].get_position() for port in moves}
    goals = start_moves(motors, moves)
    assert not any(motors[port].is_done() for port in goals)
    # The register shows the way the wheel turns: 2 forward, 1 reverse.
    for port, goal in goals.items():
        if goal != starts[port]:
            assert sim.motor_register(port)[0] == (2 if goal > starts[port] else 1), (port, moves[port])
    sim.advance(0.02)
    if any(goal != 0 for goal in goals.values()):
        assert not any(motors[port].is_done() for port, goal in goals.items() if abs(goal) > 50)
    _elapsed, overshoot = drive_until_done(motors, goals, limit=60.0)
    assert overshoot <= TOLERANCE
    sim.advance(1.0)  # and it holds there
    for port, goal in goals.items():
        assert abs(motors[port].get_position() - goal) <= TOLERANCE
        assert motors[port].is_done()
    if straight_ticks is not None:
        expected = straight_ticks * TICKS_TO_RAD * WHEEL_RADIUS_CM
        assert travelled_cm(before, sim.pose()) == pytest.approx(expected, rel=0.01, abs=0.5 * TICKS_TO_RAD * 3)


def test_a_turn_by_moves_shows_in_the_firmware_heading(motors):
    attach(start=(300.0, 300.0, 3.0))
    assert hal.IMU().get_heading() == 0.0
    # Half a wheel turn back and forth on a 0.15 m track: 0.2 pi of heading.
    start_moves(motors, {0: ("relative", -720, 600), 1: ("relative", 720, 600)})
    drive_until_done(motors, {0: -720, 1: 720}, limit=10.0)
    turned = 720 * TICKS_TO_RAD * 0.03 * 2 / 0.15
    assert hal.IMU().get_heading() == pytest.approx(turned, abs=2 * TICKS_TO_RAD * 0.4)
    # Measured from the attach, wrapped: the start heading of 3 rad does not count.
    assert sim.pose()[2] == pytest.approx(math.remainder(3.0 + turned, 2 * math.pi), abs=1e-3)


def test_the_firmware_heading_is_wrapped_and_kept_from_the_attach(motors):
    attach()
    imu = hal.IMU()
    odometry = hal.platform.Platform.create_odometry(foundation.DifferentialKinematics(0.03, 0.15))
    motors[0].set_speed(-60)
    motors[1].set_speed(60)
    seen = []
    for _ in range(200):
        sim.advance(0.05)
        seen.append(imu.get_heading())
        if len(seen) == 50:
            odometry.reset()  # the odometry's origin is its own
        assert seen[-1] == pytest.approx(math.remainder(sim.pose()[2], 2 * math.pi), abs=1e-5)
    assert min(seen) < -3.0 and max(seen) > 3.0
    assert all(-math.pi <= h <= math.pi for h in seen)


# A generous bound on the time a move takes: the distance at the slower of
# its own speed and a fifth of the wheel's top speed, plus the lag's settling.
def settle_bound(ticks: int, velocity: int, max_wheel_speed: float, lag: float) -> float:
    speed = min(abs(velocity) * TICKS_TO_RAD, 0.2 * max_wheel_speed)
    return abs(ticks) * TICKS_TO_RAD / speed + 2.0 + 10 * lag


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    ticks=st.integers(-6000, 6000),
    velocity=st.integers(100, 4000).flatmap(lambda v: st.sampled_from([v, -v])),
    lag=st.sampled_from([0.0, 0.02, 0.1, 0.3, 0.5]),
    friction_share=st.floats(0.0, 0.5),
    damping=st.floats(0.0, 2.0),
    max_wheel_speed=st.floats(5.0, 30.0),
    step=st.sampled_from([0.005, 0.02, 0.05]),
)
def test_every_move_settles_at_its_goal_in_bounded_time(
    manual_world, ticks, velocity, lag, friction_share, damping, max_wheel_speed, step
):
    # Friction up to half of what full drive overcomes over a 50 ms tick, so
    # the wheel can always move.
    gain = (1 - math.exp(-0.05 / max(lag, 1e-4))) / 0.05
    attach(
        motor_time_constant=lag,
        coulomb_friction=friction_share * gain * max_wheel_speed,
        viscous_damping=damping,
        max_wheel_speed=max_wheel_speed,
    )
    motor = hal.Motor(0)
    motor.move_relative(ticks, velocity)
    assert not motor.is_done()
    bound = settle_bound(ticks, velocity, max_wheel_speed, lag)
    _elapsed, overshoot = drive_until_done([motor], {0: ticks}, limit=bound, step=step)
    assert overshoot <= TOLERANCE
    assert abs(motor.get_position() - ticks) <= TOLERANCE


# --- what ends a move ------------------------------------------------------


@pytest.mark.parametrize(
    "command, wheel_speed",
    [
        pytest.param(lambda m: m.off(), 0.0, id="off"),
        pytest.param(lambda m: m.brake(), 0.0, id="brake"),
        pytest.param(lambda m: m.set_speed(0), 0.0, id="set_speed-0"),
        pytest.param(lambda m: m.set_speed(-40), -6.0, id="set_speed"),
        pytest.param(lambda m: m.set_velocity(300), 300 * TICKS_TO_RAD, id="set_velocity"),
    ],
)
def test_other_commands_end_a_move(motors, command, wheel_speed):
    attach()
    motors[0].move_relative(20000, 2000)
    sim.advance(0.5)
    command(motors[0])
    assert motors[0].is_done()
    sim.advance(2.0)
    assert sim.wheel_speeds()[0] == pytest.approx(wheel_speed, abs=1e-3)
    assert motors[0].is_done()


def test_a_new_move_replaces_the_one_in_progress(motors):
    attach()
    motors[0].move_relative(20000, 2000)
    sim.advance(0.5)
    motors[0].move_to_position(-300, 1000)
    drive_until_done(motors, {0: -300}, limit=10.0)
    sim.advance(1.0)
    assert abs(motors[0].get_position() + 300) <= TOLERANCE


def test_reset_makes_the_count_read_zero_and_later_moves_count_from_there(motors):
    attach()
    motors[0].move_relative(1000, 1000)
    drive_until_done(motors, {0: 1000}, limit=10.0)
    angles = sim.wheel_angles()
    motors[0].reset_position_counter()
    assert motors[0].get_position() == 0
    assert sim.wheel_angles() == angles  # the wheel and what is drawn from it are unchanged
    motors[0].move_relative(500, 1000)
    drive_until_done(motors, {0: 500}, limit=10.0)
    assert abs(motors[0].get_position() - 500) <= TOLERANCE
    motors[0].move_to_position(-200, 1000)
    drive_until_done(motors, {0: -200}, limit=10.0)
    assert abs(motors[0].get_position() + 200) <= TOLERANCE
    # On the wheel itself: 1000 + 500 - 700 ticks from the start.
    assert sim.wheel_angles()[0] / TICKS_TO_RAD == pytest.approx(800, abs=TOLERANCE)


def test_a_reset_during_a_move_keeps_its_goal_on_the_table(motors):
    attach()
    motors[0].move_relative(2000, 1000)
    sim.advance(0.5)
    moved = motors[0].get_position()
    motors[0].reset_position_counter()
    drive_until_done(motors, {0: 2000 - moved}, limit=10.0)
    assert sim.wheel_angles()[0] / TICKS_TO_RAD == pytest.approx(2000, abs=TOLERANCE)


def test_a_move_into_a_wall_never_ends_and_the_robot_stays_clear(motors):
    world = attach(start=(100.0, 300.0, 0.0))
    world.add_wall(150.0, 200.0, 150.0, 400.0)
    sim.attach(world)
    goal = 10000  # about 130 cm: far past the wall 40 cm ahead of the front
    for motor in motors[:2]:
        motor.move_relative(goal, 1500)
    sim.advance(5.0)
    stalled = [motor.get_position() for motor in motors[:2]]
    sim.advance(5.0)
    x, _y, _heading = sim.pose()
    assert x + 10.0 <= 150.0 + 1e-3  # the front edge touches the wall, no further
    assert x == pytest.approx(140.0, abs=0.01)
    # The wheels stall with the robot: their counts stop where it stopped.
    assert [motor.get_position() for motor in motors[:2]] == stalled
    assert stalled[0] == pytest.approx(40.0 / WHEEL_RADIUS_CM / TICKS_TO_RAD, abs=3)
    assert not any(motor.is_done() for motor in motors[:2])


def test_the_emergency_stop_ends_every_move_for_good():
    result = run_python(
        """
        from tarvik import _sim, hal, sim
        sim.use_manual_clock()
        sim.attach(sim.World(position_control=True, drive="mecanum", table=(600.0, 600.0), start=(300.0, 300.0, 0.0)))
        motors = [hal.Motor(port) for port in range(4)]
        for motor in motors:
            motor.move_relative(20000, 3000)
        sim.advance(0.5)
        assert _sim.stop_motors_once()
        # The program does not know and keeps asking for moves.
        for motor in motors:
            motor.move_relative(20000, 3000)
            motor.move_to_position(-20000, 3000)
        sim.advance(2.0)
        angles = sim.wheel_angles()
        for motor in motors:
            motor.move_relative(5000, 3000)
        sim.advance(2.0)
        print(sim.wheel_speeds(), sim.wheel_angles() == angles,
              [sim.motor_register(p) for p in range(4)], all(m.is_done() for m in motors))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[0.0, 0.0, 0.0, 0.0] True [(0, 0), (0, 0), (0, 0), (0, 0)] True"


# --- without the opt-in ----------------------------------------------------


@pytest.mark.parametrize(
    "world", [pytest.param(False, id="world-without-position-control"), pytest.param(None, id="no-world")]
)
def test_without_position_control_the_firmware_calls_do_nothing(motors, world):
    if world is not None:
        sim.attach(sim.World(position_control=world, table=(600.0, 600.0), start=(300.0, 300.0, 0.0)))
    motors[1].set_speed(50)
    registers = [sim.motor_register(port) for port in range(4)]
    motors[0].move_relative(1440, 800)
    motors[1].move_to_position(-5000, 800)
    assert motors[0].is_done() and motors[1].is_done()
    assert [sim.motor_register(port) for port in range(4)] == registers
    sim.advance(1.0)
    count = motors[1].get_position()
    motors[1].reset_position_counter()
    assert motors[1].get_position() == count
    assert motors[0].get_position() == 0  # the move did not drive the wheel
    assert motors[0].is_done() and motors[1].is_done()
    assert hal.IMU().get_heading() == 0.0


def test_the_world_file_key_turns_the_firmware_on(tmp_path):
    assert sim.load_world(WORLDS / "square.toml").position_control is True
    assert sim.World().position_control is False
    bad = tmp_path / "bad.toml"
    bad.write_text("position_control = 1\n")
    with pytest.raises(ValueError, match="position_control"):
        sim.load_world(bad)
    with pytest.raises(ValueError, match="position_control"):
        sim.World(position_control="yes")


# --- a program written for the firmware ------------------------------------


def test_the_square_program_drives_its_square_with_the_firmware_and_stands_still_without(tmp_path):
    program = EXAMPLES / "position_square.py"
    world = WORLDS / "square.toml"
    on = run_sim(program, "--world", world, "--fast", "--duration", "120", "--trace", tmp_path / "on.csv")
    assert on.returncode == 0, on.stderr
    driven = summary(on.stderr)
    assert driven.ended == "the program ended"
    assert driven.driven == pytest.approx(200.0, abs=2.0)
    x, y, heading = driven.pose
    assert (x, y) == pytest.approx((30.0, 30.0), abs=1.5)
    assert abs(heading) < math.radians(1.0)
    assert [line.split(":")[0] for line in on.stdout.splitlines()] == [f"corner {n}" for n in range(1, 5)]

    off_world = tmp_path / "off.toml"
    off_world.write_text(world.read_text().replace("position_control = true", "position_control = false"))
    off = run_sim(program, "--world", off_world, "--fast", "--duration", "120")
    assert off.returncode == 0, off.stderr
    still = summary(off.stderr)
    assert still.ended == "the program ended"
    assert still.driven == 0.0
    assert still.pose == (30.0, 30.0, 0.0)


def test_a_program_waiting_on_is_done_in_fast_time_sees_time_pass(tmp_path):
    program = tmp_path / "poll.py"
    program.write_text(
        textwrap.dedent("""
        from tarvik import hal
        left, right = hal.Motor(0), hal.Motor(1)
        left.move_relative(2000, 1000)
        right.move_relative(2000, 1000)
        while not (left.is_done() and right.is_done()):
            pass  # no sleep: the device reads move fast time on
        print(left.get_position(), right.get_position())
    """)
    )
    result = run_sim(program, "--world", WORLDS / "square.toml", "--fast", "--duration", "30")
    assert result.returncode == 0, result.stderr
    assert summary(result.stderr).ended == "the program ended"
    left, right = map(int, result.stdout.split())
    assert abs(left - 2000) <= TOLERANCE and abs(right - 2000) <= TOLERANCE
