"""Simulated line and range sensors read through hal.AnalogSensor."""

import math

import pytest

from tarvik import hal, sim
from tarvik.sim.record import ticks_since

WALL_X = 100.0


def response(d: float, max_range: float) -> int:
    """The range sensor's response to a wall d cm away."""
    if d >= max_range:
        v = 275.0
    elif d >= 45:
        v = 188.0
    elif d <= 3:
        v = d * 242.5
    elif d <= 10:
        v = 727.5
    else:
        e = d * 0.0444 - 1.2222
        v = 307.75 - 279.3 * e + 180.9 * e * e
    return int(min(max(v, 0.0), 1023.0))


def test_the_robot_drives_to_a_wall_past_the_end_of_a_line(manual_world):
    """A robot on a floor line drives toward a wall: the line sensor sees the
    line until it passes its end, the range sensor follows the distance
    through its response curve, and the robot stops touching the wall."""
    world = sim.World(drive="differential", wheel_ports=(0, 1), table=(200.0, 120.0), start=(30.0, 60.0, 0.0))
    world.add_wall(150, 0, 150, 80, width=2.0)
    world.add_line(30, 60, 140, 60, width=2.0)
    world.add_line_sensor(0, 10.0, 0.0)
    world.add_range_sensor(1, 10.0, 0.0, max_range=80.0)
    sim.attach(world)
    line, distance = hal.AnalogSensor(0), hal.AnalogSensor(1)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(60)
    right.set_speed(60)

    readings = []
    for _ in range(30):
        sim.advance(0.2)
        x, y, heading = sim.pose()
        assert (y, heading) == (60.0, 0.0)
        sensor_x = x + 10.0
        assert line.read() == (0 if sensor_x <= 141.0 else 1023)
        reading = distance.read()
        assert reading == pytest.approx(response(149.0 - sensor_x, 80.0), abs=1)
        readings.append(reading)

    assert sim.pose()[0] == pytest.approx(139.0, abs=1e-3)  # the front touches the wall
    assert readings[-1] == 0
    # Nothing within range, then 188, up the quadratic to the plateau, and
    # down to contact.
    near, peak = readings.index(188), readings.index(727)
    assert near > 0
    assert set(readings[:near]) == {275}
    assert readings[near:peak] == sorted(readings[near:peak])
    assert readings[peak:] == sorted(readings[peak:], reverse=True)


@pytest.fixture
def wall_ahead(manual_world):
    """A wall across x = 100 and range sensors at the pose point: port 1 with
    an 80 cm limit, port 2 with 30 cm."""
    world = sim.World(start=(0.0, 50.0, 0.0))
    world.add_wall(WALL_X, 0.0, WALL_X, 100.0)
    world.add_range_sensor(1, 0.0, 0.0, max_range=80.0)
    world.add_range_sensor(2, 0.0, 0.0, max_range=30.0)
    sim.attach(world)
    return hal.AnalogSensor(1), hal.AnalogSensor(2)


def test_each_range_sensor_keeps_its_own_limit(wall_ahead):
    sim.set_pose(WALL_X - 50.0, 50.0, 0.0)
    assert [sensor.read() for sensor in wall_ahead] == [188, 275]


def test_range_sensor_mount_and_angle_are_in_the_frame_of_the_pose_offset(manual_world):
    # Mount (10, 30) less the pose point (4, -6) is (6, 36) from the pose
    # point; turned a quarter left that is 36 cm to -x and 6 cm to +y, at
    # (114, 56), and the sensor looks a further quarter round, along -x:
    # 20 cm to a short wall, which a mount anywhere else along it misses.
    world = sim.World(pose_offset=(4.0, -6.0))
    world.add_wall(94.0, 50.0, 94.0, 58.0)
    world.add_range_sensor(4, 10.0, 30.0, angle=math.pi / 2)
    sim.attach(world)
    sim.set_pose(150.0, 50.0, math.pi / 2)
    assert hal.AnalogSensor(4).read() == 421


def test_line_sensors_turn_with_the_robot_and_ignore_walls(manual_world):
    world = sim.World(start=(50.0, 50.0, 0.0))
    world.add_line(0.0, 60.0, 100.0, 60.0)
    world.add_wall(0.0, 40.0, 100.0, 40.0, width=3.0)
    world.add_line_sensor(0, 0.0, 10.0)  # 10 cm to the left
    world.add_line_sensor(1, 0.0, -10.0)  # 10 cm to the right, over the wall
    sim.attach(world)
    left, right = hal.AnalogSensor(0), hal.AnalogSensor(1)
    assert (left.read(), right.read()) == (0, 1023)
    sim.set_pose(50.0, 50.0, math.pi)  # turned around: the sides swap
    assert (left.read(), right.read()) == (1023, 0)


def test_a_port_without_a_simulated_sensor_reads_its_register(manual_world):
    world = sim.World()
    world.add_line_sensor(0, 0.0, 0.0)
    sim.attach(world)
    sim.set_analog(3, 700)
    try:
        assert {hal.AnalogSensor(3).read() for _ in range(20)} <= {699, 700, 701}
        assert hal.AnalogSensor(0).read() == 1023  # no line: the world answers
    finally:
        sim.set_analog(3, 512)


def test_a_second_sensor_on_a_port_is_refused_and_the_first_reads(manual_world):
    world = sim.World(start=(50.0, 50.0, 0.0))
    world.add_line(0.0, 50.0, 100.0, 50.0)
    world.add_line_sensor(0, 0.0, 10.0)  # beside the line
    with pytest.raises(ValueError, match="different analog port for each sensor, got port 0"):
        world.add_line_sensor(0, 0.0, 0.0)  # on it
    sim.attach(world)
    assert hal.AnalogSensor(0).read() == 1023


def test_readings_carry_no_noise(wall_ahead):
    sim.set_pose(WALL_X - 25.0, 50.0, 0.0)
    assert {wall_ahead[0].read() for _ in range(50)} == {response(25.0, 80.0)}


@pytest.mark.parametrize("on_line_first", [True, False])
def test_another_world_attached_at_the_same_pose_reads_its_own_table(manual_world, on_line_first):
    """A reading is the attached world's where the robot stands now: a world
    attached at the very pose of the one before, with a line where that one
    had none (or none where it had one), reads its own floor at once, as do
    the ticks it records."""
    sensor = hal.AnalogSensor(0)
    for has_line in (on_line_first, not on_line_first):
        world = sim.World(start=(50.0, 50.0, 0.0))
        if has_line:
            world.add_line(0.0, 50.0, 100.0, 50.0)
        world.add_line_sensor(0, 0.0, 0.0)
        sim.attach(world)
        expected = 0 if has_line else 1023
        assert sensor.read() == expected
        sim.advance(0.01)
        assert sim.pose() == (50.0, 50.0, 0.0)  # it did not move: the same pose as the world before
        assert ticks_since(0)[-1].sensors[0] == expected
        assert sensor.read() == expected


def erring_sensors_ahead_of_a_wall() -> sim.World:
    """A wall ahead and, on ports 0 to 4, a steady range sensor, one with
    noise, one with dropouts, a noisy line sensor and one with latency."""
    world = sim.World(start=(WALL_X - 25.0, 50.0, 0.0), seed=7)
    world.add_wall(WALL_X, 0.0, WALL_X, 100.0)
    world.add_range_sensor(0, 0.0, 0.0)
    world.add_range_sensor(1, 0.0, 0.0, noise=0.05)
    world.add_range_sensor(2, 0.0, 0.0, dropout=0.5)
    world.add_line_sensor(3, 0.0, 0.0, noise=40.0)
    world.add_range_sensor(4, 0.0, 0.0, latency=0.05)
    return world


def test_erring_sensors_read_again_at_one_pose_draw_again(manual_world):
    """Readings repeated where the robot stands: a steady sensor's are one
    value, a noisy one's are each drawn afresh from the world's seed, in the
    same order whether or not the steady sensor is read between them."""
    sensors = [hal.AnalogSensor(port) for port in range(4)]
    sim.attach(erring_sensors_ahead_of_a_wall())
    alone = [[sensor.read() for _ in range(200)] for sensor in sensors[1:]]
    sim.attach(erring_sensors_ahead_of_a_wall())
    between = [[sensor.read() for _ in range(200) if sensors[0].read() is not None] for sensor in sensors[1:]]
    assert {sensors[0].read() for _ in range(50)} == {response(25.0, 80.0)}
    assert between == alone
    for readings in alone:
        assert len(set(readings)) > 1


def test_a_sensor_with_latency_sees_where_the_robot_was_though_it_no_longer_moves(manual_world):
    sensor = hal.AnalogSensor(4)
    sim.attach(erring_sensors_ahead_of_a_wall())
    sim.advance(0.1)
    sim.set_pose(WALL_X - 12.0, 50.0, 0.0)
    assert sensor.read() == response(25.0, 80.0)  # the pose of 0.05 s ago
    sim.advance(0.1)
    assert sim.pose() == (WALL_X - 12.0, 50.0, 0.0)
    assert sensor.read() == response(12.0, 80.0)
