"""Driving a simulated robot through tarvik.hal: wheels, turning, walls, encoders, stepping."""

import math
import struct
import time

import pytest

from tarvik import hal, sim

TICKS_TO_RAD = 2 * math.pi / 1440
LAG = 1 - math.exp(-0.5)  # one 0.05 s tick of a 0.1 s time constant


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def round_half_away(value: float) -> int:
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


@pytest.fixture
def motors(manual_world):
    """Motors 0..3, kept alive for the test (a collected motor brakes)."""
    return [hal.Motor(port) for port in range(4)]


def command(motors, *percents):
    for motor, percent in zip(motors, percents):
        motor.set_speed(percent)


# --- the wheels ---


def test_one_tick_moves_the_wheels_by_the_first_order_lag(motors):
    sim.attach(sim.World(max_wheel_speed=10.0, start=(20.0, 30.0, 0.0)))
    command(motors, 100, 100)
    sim.advance(0.05)
    assert sim.wheel_speeds() == pytest.approx([10 * LAG] * 2, rel=1e-6)  # 3.93 rad/s
    x, y, heading = sim.pose()
    assert x - 20.0 == pytest.approx(10 * LAG * 0.03 * 100 * 0.05, rel=1e-5)  # 0.59 cm
    assert (y, heading, sim.yaw_rate()) == (30.0, 0.0, 0.0)
    assert sim.wheel_angles() == pytest.approx([10 * LAG * 0.05] * 2, rel=1e-6)

    sim.advance(1.0)  # ten time constants later the wheels are at their target
    assert sim.wheel_speeds() == pytest.approx([10.0, 10.0], rel=1e-4)


@pytest.mark.parametrize(
    "percent, target",
    [(100, 15.0), (-100, -15.0), (37, 0.37 * 15.0), (0, 0.0)],
)
def test_percent_commands_set_a_share_of_the_maximum_wheel_speed(motors, percent, target):
    sim.attach(sim.World())
    command(motors, percent, percent)
    sim.advance(2.0)
    assert sim.wheel_speeds() == pytest.approx([target, target], abs=1e-4)


@pytest.mark.parametrize("factor", [2.0, 0.25])
def test_velocity_commands_and_bemf_read_back_share_the_bemf_unit(motors, factor):
    # One BEMF unit is `factor` ticks per second both ways: the command sets
    # that wheel speed and the BEMF read-back divides by it.
    sim.attach(sim.World(bemf_to_ticks_per_sec=factor))
    motors[0].set_velocity(500)
    motors[1].set_velocity(-250)
    sim.advance(2.0)
    speeds = sim.wheel_speeds()
    assert speeds == pytest.approx([500 * TICKS_TO_RAD * factor, -250 * TICKS_TO_RAD * factor], rel=1e-4)
    unit = f32(f32(TICKS_TO_RAD) * factor)
    assert [m.get_bemf() for m in motors[:2]] == [round_half_away(f32(speed / unit)) for speed in speeds]
    assert [m.get_bemf() for m in motors[:2]] == [500, -250]


def test_friction_holds_a_weakly_driven_wheel_and_stops_a_coasting_one(motors):
    # At rest the drive term is 20 x target (k of a 0.05 s tick is about 7.9):
    # 2 % of 15 rad/s drives with about 2.4 rad/s^2, below the friction.
    sim.attach(sim.World(coulomb_friction=5.0, viscous_damping=0.5))
    command(motors, 2, 100)
    sim.advance(1.0)
    left, right = sim.wheel_speeds()
    assert left == 0.0
    assert right > 10.0
    command(motors, 0, 0)
    speeds = []
    for _ in range(40):
        sim.advance(0.05)
        speeds.append(sim.wheel_speeds()[1])
    assert speeds[-1] == 0.0
    assert all(speed >= 0.0 for speed in speeds)  # it never turns backwards
    assert all(b <= a for a, b in zip(speeds, speeds[1:]))


# --- turning and the gyroscope ---


def test_opposite_wheels_turn_on_the_spot_and_the_gyro_follows(motors):
    sim.attach(sim.World(start=(50.0, 50.0, 0.0)))
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("world_z")
    assert imu.get_yaw_rate() == pytest.approx(0.0, abs=0.05)
    command(motors, -50, 50)
    sim.advance(1.0)
    omega = 0.03 / 0.15 * 2 * 7.5  # r / track x (w1 - w0)
    assert sim.yaw_rate() == pytest.approx(omega, rel=1e-3)
    x, y, heading = sim.pose()
    assert (x, y) == (50.0, 50.0)
    assert heading > 2.0
    for _ in range(5):
        assert imu.get_yaw_rate() == pytest.approx(sim.yaw_rate(), abs=0.05)
    command(motors, 50, -50)
    sim.advance(1.0)
    assert imu.get_yaw_rate() == pytest.approx(-omega, abs=0.05)


def test_mecanum_wheels_drive_sideways(motors):
    sim.attach(sim.World(drive="mecanum", start=(50.0, 50.0, 0.0)))
    command(motors, 50, -50, -50, 50)
    sim.advance(1.0)
    x, y, heading = sim.pose()
    assert x == pytest.approx(50.0, abs=1e-4)
    assert y > 65.0  # to the left of the heading
    assert heading == pytest.approx(0.0, abs=1e-6)
    assert sim.yaw_rate() == pytest.approx(0.0, abs=1e-6)
    assert len(sim.wheel_speeds()) == 4


@pytest.mark.parametrize(
    "percents, moves",
    [
        ((50, 50, 50, 50), (1, 0, 0)),  # ahead
        ((-50, 50, -50, 50), (0, 0, 1)),  # turn left on the spot
        ((50, -50, -50, 50), (0, 1, 0)),  # sideways to the left
    ],
)
def test_mecanum_wheel_roles(motors, percents, moves):
    sim.attach(sim.World(drive="mecanum"))
    command(motors, *percents)
    sim.advance(0.5)
    x, y, heading = sim.pose()
    for moved, value in zip(moves, (x, y, heading)):
        assert (abs(value) > 1e-3) == bool(moved)


# --- walls ---


def test_robot_stops_at_a_wall_ahead_and_the_wheels_keep_turning(motors):
    world = sim.World(start=(50.0, 50.0, 0.0))
    world.add_wall(100.0, 0.0, 100.0, 100.0, width=2.0)
    sim.attach(world)
    command(motors, 80, 80)
    sim.advance(5.0)
    x, y, heading = sim.pose()
    assert x == pytest.approx(100.0 - 1.0 - 10.0, abs=1e-3)  # the front touches the wall
    assert (y, heading) == (50.0, 0.0)
    ticks = motors[0].get_position()
    sim.advance(1.0)
    assert sim.pose() == (x, y, heading)
    assert motors[0].get_position() > ticks  # encoders count while held
    assert motors[0].get_bemf() == round_half_away(12.0 / TICKS_TO_RAD)


def test_robot_slides_along_a_wall_it_meets_at_an_angle(motors):
    world = sim.World(start=(50.0, 50.0, math.radians(30)))
    world.add_wall(0.0, 100.0, 400.0, 100.0)
    sim.attach(world)
    command(motors, 80, 80)
    sim.advance(4.0)
    x, y, heading = sim.pose()
    assert heading == 0.0  # facing along the wall, in the direction of motion
    assert y < 100.0 - 7.5 + 1e-3  # held below the wall
    sim.advance(1.0)
    x2, y2, _ = sim.pose()
    assert x2 - x == pytest.approx(12.0 * 0.03 * 100, rel=1e-3)  # full speed along it
    assert y2 == y


def test_the_table_border_holds_the_robot(motors):
    sim.attach(sim.World(table=(100.0, 60.0), start=(50.0, 30.0, 0.0)))
    command(motors, 100, 100)
    sim.advance(3.0)
    assert sim.pose() == pytest.approx((90.0, 30.0, 0.0), abs=1e-3)


@pytest.mark.parametrize(
    "pose_offset, drive, wall, stop",
    [
        # The footprint (20 long, 15 wide) is centred on the body origin, at
        # minus pose_offset from the pose point, in the frame sensors use.
        ((5.0, 0.0), "ahead", 100.0, 95.0),
        ((-5.0, 0.0), "ahead", 100.0, 85.0),
        ((0.0, 5.0), "left", 100.0, 97.5),
        ((0.0, -5.0), "left", 100.0, 87.5),
    ],
)
def test_the_footprint_sits_in_the_sensor_frame(motors, pose_offset, drive, wall, stop):
    world = sim.World(drive="mecanum", pose_offset=pose_offset, start=(50.0, 50.0, 0.0))
    if drive == "ahead":
        world.add_wall(wall, 0.0, wall, 200.0)
    else:
        world.add_wall(0.0, wall, 200.0, wall)
    sim.attach(world)
    command(motors, *((80,) * 4 if drive == "ahead" else (80, -80, -80, 80)))
    sim.advance(5.0)
    x, y, heading = sim.pose()
    assert (x if drive == "ahead" else y) == pytest.approx(stop, abs=1e-3)
    assert heading == 0.0


# --- encoders and BEMF ---


@pytest.mark.parametrize(
    "world_inverted, motor_inverted, sign",
    [((False, False), False, 1), ((True, False), False, -1), ((False, False), True, -1), ((True, False), True, 1)],
)
def test_encoders_and_bemf_count_with_the_wheel_sign(manual_world, world_inverted, motor_inverted, sign):
    sim.attach(sim.World(wheel_inverted=world_inverted))
    left, right = hal.Motor(0, motor_inverted), hal.Motor(1)
    left.set_speed(50)
    right.set_speed(50)
    sim.advance(1.3)
    speed, _ = sim.wheel_speeds()
    angle, _ = sim.wheel_angles()
    assert (speed > 0) == (sign > 0)
    t = f32(TICKS_TO_RAD)
    assert left.get_position() == round_half_away(f32(angle / t))
    assert left.get_bemf() == round_half_away(f32(speed / t))
    assert right.get_position() > 0
    assert right.get_bemf() > 0


def test_ports_without_a_wheel_read_zero(motors):
    sim.attach(sim.World(wheel_ports=(2, 3)))
    command(motors, 100, 100, 100, 100)
    sim.advance(1.0)
    assert [m.get_position() for m in motors[:2]] == [0, 0]
    assert [m.get_bemf() for m in motors[:2]] == [0, 0]
    assert all(m.get_position() > 0 for m in motors[2:])


# --- when the world steps ---


@pytest.fixture
def driving(motors):
    """A robot on the manual clock at 0, both wheels commanded full ahead,
    with a line sensor on analog port 5 (port 4 has none)."""
    world = sim.World()
    world.add_line_sensor(5, 0.0, 0.0)
    sim.attach(world)
    command(motors, 100, 100)
    return motors


def one_tick_x() -> float:
    return 15.0 * LAG * 0.03 * 100 * 0.05


def jump_clock(seconds: float) -> None:
    """Moves the manual clock without stepping the world."""
    sim.use_manual_clock(seconds)


READS_THAT_STEP = {
    "analog with a sensor": lambda m: hal.AnalogSensor(5).read(),
    "analog without a sensor": lambda m: hal.AnalogSensor(4).read(),
    "gyro": lambda m: hal.IMU().get_yaw_rate(),
    "imu read": lambda m: hal.IMU().read(),
}
READS_THAT_DO_NOT_STEP = {
    "bemf": lambda m: m[0].get_bemf(),
    "position": lambda m: m[0].get_position(),
    "digital": lambda m: hal.DigitalSensor(0).read(),
    "motor command": lambda m: m[0].set_speed(100),
    "inspection": lambda m: (sim.pose(), sim.wheel_speeds(), sim.path()),
}


@pytest.mark.parametrize("read", READS_THAT_STEP.values(), ids=READS_THAT_STEP.keys())
def test_a_device_read_takes_one_step_capped_at_50_ms(driving, read):
    jump_clock(2.0)  # two seconds later: one 0.05 s step, the rest dropped
    read(driving)
    assert len(sim.path()) == 1
    assert sim.pose()[0] == pytest.approx(one_tick_x(), rel=1e-5)
    read(driving)  # the clock has not moved: no step
    assert len(sim.path()) == 1
    jump_clock(2.02)
    read(driving)
    assert len(sim.path()) == 2


@pytest.mark.parametrize("read", READS_THAT_DO_NOT_STEP.values(), ids=READS_THAT_DO_NOT_STEP.keys())
def test_reads_of_bemf_position_and_inspection_do_not_step(driving, read):
    jump_clock(2.0)
    read(driving)
    assert sim.path() == []
    hal.AnalogSensor(4).read()  # the next stepping read still takes one step
    assert len(sim.path()) == 1


def test_a_clock_going_backwards_takes_no_step(driving):
    jump_clock(5.0)
    hal.AnalogSensor(4).read()
    jump_clock(1.0)
    hal.AnalogSensor(4).read()
    assert len(sim.path()) == 1
    jump_clock(1.03)  # measured from the backwards reading
    hal.AnalogSensor(4).read()
    assert len(sim.path()) == 2


def test_stepping_off_freezes_the_world_but_keeps_the_commands(motors):
    sim.attach(sim.World(), stepping=False)
    command(motors, 100, 100)
    sim.advance(1.0)
    hal.AnalogSensor(4).read()
    assert (sim.path(), sim.pose(), sim.wheel_speeds()) == ([], (0.0, 0.0, 0.0), [0.0, 0.0])
    sim.set_stepping(True)
    sim.advance(0.05)
    assert sim.wheel_speeds() == pytest.approx([15.0 * LAG] * 2, rel=1e-6)
    sim.set_stepping(False)
    sim.advance(1.0)
    assert len(sim.path()) == 1


def test_the_steady_clock_steps_the_world_by_at_most_50_ms_per_read(motors):
    sim.use_steady_clock()
    sim.attach(sim.World())
    command(motors, 100, 100)
    time.sleep(0.15)
    hal.AnalogSensor(4).read()
    assert len(sim.path()) == 1
    assert sim.pose()[0] == pytest.approx(one_tick_x(), rel=1e-5)


# --- degenerate maps ---


def _world_with(*walls, **fields):
    world = sim.World(**fields)
    for wall in walls:
        world.add_wall(*wall)
    world.add_range_sensor(0, 10.0, 0.0)
    world.add_line_sensor(1, 0.0, 0.0)
    return world


DEGENERATE = {
    "zero table": lambda: _world_with(table=(0.0, 0.0)),
    "table of zero height": lambda: _world_with(table=(100.0, 0.0), start=(50.0, 0.0, 0.0)),
    "table smaller than the robot": lambda: _world_with(table=(5.0, 5.0), start=(2.5, 2.5, 0.0)),
    "zero-length walls": lambda: _world_with((10.0, 0.0, 10.0, 0.0), (10.0, 0.0, 10.0, 0.0, 5.0),
                                             start=(10.0, 0.0, 0.0)),
    "walls on the start pose": lambda: _world_with((0.0, 0.0, 100.0, 0.0, 4.0), (-50.0, -50.0, 50.0, 50.0, 3.0),
                                                   (0.0, -5.0, 0.0, 5.0), start=(0.0, 0.0, 0.3)),
    "zero footprint": lambda: _world_with((20.0, -50.0, 20.0, 50.0), footprint=(0.0, 0.0)),
    "zero time constant": lambda: _world_with((30.0, -50.0, 30.0, 50.0), motor_time_constant=0.0),
}


@pytest.mark.parametrize("build", DEGENERATE.values(), ids=DEGENERATE.keys())
@pytest.mark.parametrize("percents", [(100, 100), (100, 40), (-80, 80)], ids=["ahead", "curve", "spin"])
def test_degenerate_maps_neither_crash_nor_hang(motors, build, percents, monkeypatch):
    # Some of these robots start in a wall or on a table too small for them,
    # which a World refuses; set_pose can put a robot there all the same, so
    # the physics must cope with it. Build and attach them unrefused.
    monkeypatch.setattr("tarvik.sim.world._start_clear", lambda description: None)
    sim.attach(build())
    command(motors, *percents)
    for _ in range(10):
        sim.advance(0.5)
        assert 0 <= hal.AnalogSensor(0).read() <= 1023
        assert hal.AnalogSensor(1).read() in (0, 1023)
    assert len(sim.path()) == 100
    assert all(math.isfinite(value) for pose in sim.path() for value in pose)


def test_a_runaway_tick_is_cut_off_with_a_message(motors, capfd):
    # 10^6 rad/s moves the robot 1.5 km in one tick: more than 4000 passes
    # of at most 1 cm each.
    sim.attach(_world_with((0.0, 0.0, 0.0, 0.0), max_wheel_speed=1e6, motor_time_constant=0.0,
                           start=(50.0, 50.0, 0.3)))
    command(motors, 100, 100)
    sim.advance(0.05)
    x, y, _ = sim.pose()
    assert math.hypot(x - 50.0, y - 50.0) == pytest.approx(4000.0, rel=1e-3)
    err = capfd.readouterr().err
    assert err == f"[tarvik-sim] simulateSegment: hit iteration limit (4000); physics truncated at ({x:.1f}, {y:.1f})\n"


def test_absurd_speeds_leave_every_value_finite(motors):
    sim.attach(_world_with((0.0, 0.0, 0.0, 0.0), max_wheel_speed=3e38, wheel_radius=3e38, motor_time_constant=0.0))
    command(motors, 100, -100)
    sim.advance(0.5)
    values = list(sim.pose()) + sim.wheel_speeds() + sim.wheel_angles() + [sim.yaw_rate()]
    assert all(math.isfinite(value) for value in values)
