"""Driving a simulated robot through tarvik.hal: commands on motor ports reach
the wheels, encoders, BEMF and the gyro read them back in their units, and
which device calls step the world."""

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


# --- commands reach the wheels ---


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
    assert [m.get_bemf() for m in motors[:2]] == [500, -250]


def test_friction_and_damping_of_the_world_act_on_its_wheels(motors):
    # A 2 % command is held by the friction; a full one settles where the
    # drive k (target - w) meets friction and damping, with k of a 0.05 s
    # tick (1 - e^-0.5) / 0.05.
    sim.attach(sim.World(coulomb_friction=5.0, viscous_damping=0.5))
    command(motors, 2, 100)
    sim.advance(1.0)
    k = LAG / 0.05
    left, right = sim.wheel_speeds()
    assert left == 0.0
    assert right == pytest.approx((k * 15.0 - 5.0) / (k + 0.5), abs=1e-3)


# --- turning and the gyroscope ---


def test_the_gyro_reads_the_turn_of_opposite_wheels_in_rad_per_s(motors):
    sim.attach(sim.World(start=(50.0, 50.0, 0.0)))
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("world_z")
    assert imu.get_yaw_rate() == pytest.approx(0.0, abs=0.05)
    omega = 0.03 / 0.15 * 2 * 7.5  # r / track x (w1 - w0), the left wheel on port 0 backwards
    command(motors, -50, 50)
    sim.advance(1.0)
    for _ in range(5):
        assert imu.get_yaw_rate() == pytest.approx(omega, abs=0.05)
    command(motors, 50, -50)
    sim.advance(1.0)
    assert imu.get_yaw_rate() == pytest.approx(-omega, abs=0.05)


@pytest.mark.parametrize(
    "percents, moves",
    [
        ((50, 50, 50, 50), (1, 0, 0)),  # ahead
        ((-50, 50, -50, 50), (0, 0, 1)),  # turn left on the spot
        ((50, -50, -50, 50), (0, 1, 0)),  # sideways to the left
        ((-50, 50, 50, -50), (0, -1, 0)),  # sideways to the right
    ],
)
def test_mecanum_motors_0_to_3_drive_wheels_0_to_3(motors, percents, moves):
    sim.attach(sim.World(drive="mecanum"))
    command(motors, *percents)
    sim.advance(0.5)
    assert len(sim.wheel_speeds()) == 4
    x, y, heading = sim.pose()
    for sign, value in zip(moves, (x, y, heading)):
        if sign:
            assert value * sign > 1e-3
        else:
            assert abs(value) <= 1e-3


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
