"""Whatever the table and the commands, the simulated robot keeps a finite
pose, a wrapped heading, and every call returns."""

import math

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvik import hal, sim

coordinate = st.floats(min_value=-50.0, max_value=250.0, allow_nan=False)
wall = st.tuples(coordinate, coordinate, coordinate, coordinate, st.sampled_from([0.0, 0.005, 2.0, 30.0]))
# Walls that are points, walls through the start, thick walls across the table.
degenerate_wall = st.one_of(
    wall,
    coordinate.map(lambda c: (c, c, c, c, 2.0)),
    st.just((0.0, 0.0, 100.0, 0.0, 200.0)),
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    table=st.tuples(st.sampled_from([0.0, 1.0, 200.0]), st.sampled_from([0.0, 1.0, 120.0])),
    walls=st.lists(degenerate_wall, max_size=6),
    start=st.tuples(coordinate, coordinate, st.floats(min_value=-10.0, max_value=10.0)),
    speeds=st.lists(st.tuples(st.integers(-100, 100), st.integers(-100, 100)), min_size=1, max_size=4),
    mecanum=st.booleans(),
)
def test_any_table_keeps_the_robot_finite(manual_world, monkeypatch, table, walls, start, speeds, mecanum):
    # A World refuses a robot that starts in a wall; set_pose can put one
    # there all the same, so the physics must cope with it too.
    monkeypatch.setattr("tarvik.sim.world._start_clear", lambda description: None)
    width, height = table
    if width > 0 and height > 0:  # a bordered table needs a start on it
        start = (min(max(start[0], 0.0), width), min(max(start[1], 0.0), height), start[2])
    world = sim.World(drive="mecanum" if mecanum else "differential", table=table, start=start, footprint=(15.0, 20.0))
    for w in walls:
        world.add_wall(*w)
    world.add_range_sensor(0, 10.0, 0.0)
    world.add_line_sensor(1, 0.0, 0.0)
    sim.attach(world)
    motors = [hal.Motor(p) for p in range(4)]
    for left, right in speeds:
        for i, motor in enumerate(motors):
            motor.set_speed(left if i % 2 == 0 else right)
        sim.advance(0.3)
        x, y, heading = sim.pose()
        assert math.isfinite(x) and math.isfinite(y)
        assert -math.pi - 1e-6 <= heading <= math.pi + 1e-6
        assert 0 <= hal.AnalogSensor(0).read() <= 1023
        assert hal.AnalogSensor(1).read() in (0, 1023)
        assert math.isfinite(hal.IMU().get_yaw_rate())
