"""Whatever the walls, the footprint, the pose point and the commands, a
robot that starts clear of every wall never overlaps one, nor reaches past
the table's border, after any tick; however thin the footprint and however
far outside it the pose point, it never passes through a wall. Checked with
shapely polygons."""

import math

from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from wall_geometry import footprint, overlaps, wall_shape

from tarvik import hal, sim

TABLE = (200.0, 150.0)
TICK = 0.05


@st.composite
def walls(draw):
    """A wall on the table: thin or thick, axis-aligned, diagonal or slanted."""
    x = draw(st.floats(0.0, TABLE[0]))
    y = draw(st.floats(0.0, TABLE[1]))
    length = draw(st.floats(3.0, 80.0))
    angle = draw(
        st.one_of(st.sampled_from([0.0, math.pi / 2, math.pi / 4, -math.pi / 3]), st.floats(-math.pi, math.pi))
    )
    width = draw(st.sampled_from([0.0, 0.0, 2.0, 6.0]))
    return (x, y, x + length * math.cos(angle), y + length * math.sin(angle), width)


speed = st.integers(-100, 100)
# Straight, spinning on the spot, and anything else.
command = st.one_of(
    speed.map(lambda v: (v, v, v, v)),
    speed.map(lambda v: (-v, v, -v, v)),
    st.tuples(speed, speed, speed, speed),
)


def drive(world, commands):
    """Drives the attached world's robot through ``commands`` ((percents
    of motors 0..3, ticks) pairs), checking after every tick that its
    footprint overlaps no wall nor leaves the table; yields the tick's
    number and the pose."""
    motors = [hal.Motor(p) for p in range(4)]
    ticks = 0
    for percents, count in commands:
        for motor, percent in zip(motors, percents):
            motor.set_speed(percent)
        for _ in range(count):
            sim.advance(TICK)
            ticks += 1
            pose = sim.pose()
            assert not overlaps(world, pose), f"after tick {ticks} at {pose}"
            yield ticks, pose


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    wall_list=st.lists(walls(), min_size=1, max_size=10),
    start=st.tuples(st.floats(15.0, TABLE[0] - 15.0), st.floats(15.0, TABLE[1] - 15.0), st.floats(-math.pi, math.pi)),
    size=st.sampled_from([(15.0, 20.0), (12.0, 25.0), (20.0, 12.0), (6.0, 6.0)]),
    pose_offset=st.sampled_from([(0.0, 0.0), (8.0, 0.0), (-10.0, 3.0), (2.0, -6.0)]),
    mecanum=st.booleans(),
    commands=st.lists(st.tuples(command, st.integers(2, 30)), min_size=1, max_size=5),
)
def test_footprint_never_overlaps_a_wall_or_leaves_the_table(
    manual_world, wall_list, start, size, pose_offset, mecanum, commands
):
    world = sim.World(
        drive="mecanum" if mecanum else "differential",
        table=TABLE,
        start=start,
        footprint=size,
        pose_offset=pose_offset,
    )
    shape = footprint(world, start)
    for wall in wall_list:
        outline = wall_shape(*wall)
        if outline is None or not shape.intersects(outline):
            world.add_wall(*wall)
    assume(not overlaps(world, start))
    sim.attach(world)
    for _tick, _pose in drive(world, commands):
        pass


@st.composite
def spanning_walls(draw):
    """A thin wall from one side of the table to the opposite one: nothing
    gets round it, so a robot on one side must stay there."""
    w, h = TABLE
    if draw(st.booleans()):
        return (draw(st.floats(0.0, w)), 0.0, draw(st.floats(0.0, w)), h, 0.0)
    return (0.0, draw(st.floats(0.0, h)), w, draw(st.floats(0.0, h)), 0.0)


def side(wall, shape) -> bool:
    """Whether the centre of ``shape`` lies to the left of the wall's line."""
    x1, y1, x2, y2, _ = wall
    c = shape.centroid
    return (x2 - x1) * (c.y - y1) - (y2 - y1) * (c.x - x1) > 0


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    wall_list=st.lists(walls(), max_size=6),
    spanning=st.lists(spanning_walls(), min_size=1, max_size=3),
    start=st.tuples(st.floats(5.0, TABLE[0] - 5.0), st.floats(5.0, TABLE[1] - 5.0), st.floats(-math.pi, math.pi)),
    # At least one side 0.1 to 3 cm: thinner than the 1 cm sub-step.
    size=st.tuples(st.floats(0.1, 3.0), st.floats(0.1, 25.0)).flatmap(lambda s: st.sampled_from([s, s[::-1]])),
    # The pose point up to 30 cm outside the footprint: a turn swings it far.
    pose_offset=st.tuples(st.floats(-30.0, 30.0), st.floats(-15.0, 15.0)),
    max_wheel_speed=st.floats(15.0, 60.0),
    mecanum=st.booleans(),
    commands=st.lists(st.tuples(command, st.integers(2, 30)), min_size=1, max_size=5),
)
def test_thin_footprints_and_far_pose_points_never_pass_a_wall(
    manual_world, wall_list, spanning, start, size, pose_offset, max_wheel_speed, mecanum, commands
):
    try:
        world = sim.World(
            drive="mecanum" if mecanum else "differential",
            table=TABLE,
            start=start,
            footprint=size,
            pose_offset=pose_offset,
            max_wheel_speed=max_wheel_speed,
        )
    except ValueError:
        assume(False)  # the pose point is off the table
    shape = footprint(world, start)
    for wall in wall_list + spanning:
        outline = wall_shape(*wall)
        if outline is None or not shape.intersects(outline):
            world.add_wall(*wall)
    assume(not overlaps(world, start))
    kept = [wall for wall in spanning if wall in world.walls]
    sides = [side(wall, shape) for wall in kept]
    try:
        sim.attach(world)
    except ValueError:
        assume(False)  # the footprint reaches past the table's border
    for tick, pose in drive(world, commands):
        now = footprint(world, pose)
        assert [side(wall, now) for wall in kept] == sides, f"through a wall at tick {tick}, {pose}"


# Slow, turning commands for a differential drive: well under one 1 cm,
# 5 degree sub-step of motion in a tick of SLOW_TICK s, with stops between
# them in which the wheels run down.
SLOW_TICK = 0.02
slow_speed = st.integers(-65, 65)
slow_command = st.one_of(
    st.just((0, 0)),
    slow_speed.map(lambda v: (-v, v)),
    st.tuples(st.integers(-6, 6), slow_speed).flatmap(lambda c: st.sampled_from([c, c[::-1]])),
    st.tuples(slow_speed, slow_speed),
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    angle=st.floats(0.2, math.pi / 2 - 0.2).flatmap(lambda a: st.sampled_from([a, -a, math.pi - a, a - math.pi])),
    along=st.floats(0.2, 0.8),
    gap=st.floats(12.6, 20.0),
    left=st.booleans(),
    heading=st.floats(-math.pi, math.pi),
    width=st.sampled_from([0.0, 0.0, 2.0]),
    commands=st.lists(st.tuples(slow_command, st.integers(3, 40)), min_size=2, max_size=6),
)
def test_slow_turns_against_a_diagonal_wall_turn_no_further_than_the_wheels(
    manual_world, angle, along, gap, left, heading, width, commands
):
    # A long diagonal wall across the middle of the table and the robot
    # beside it, just clear of it whatever its heading.
    length = 120.0
    cx, cy = TABLE[0] / 2, TABLE[1] / 2
    ux, uy = math.cos(angle), math.sin(angle)
    x1, y1 = cx - ux * length / 2, cy - uy * length / 2
    side_sign = 1.0 if left else -1.0
    start = (
        x1 + ux * along * length - side_sign * uy * (gap + width / 2),
        y1 + uy * along * length + side_sign * ux * (gap + width / 2),
        heading,
    )
    world = sim.World(table=TABLE, start=start)
    world.add_wall(x1, y1, x1 + ux * length, y1 + uy * length, width=width)
    assume(not overlaps(world, start))
    sim.attach(world)
    motors = [hal.Motor(p) for p in world.wheel_ports]
    # The most a wheel turns the robot in a tick: the wheels' speeds never
    # exceed the fastest command so far.
    per_percent = SLOW_TICK * world.wheel_radius * world.max_wheel_speed / 100.0 / world.track_width
    peaks = [0, 0]
    before = start
    ticks = 0
    for percents, count in commands:
        for i, (motor, percent) in enumerate(zip(motors, percents)):
            motor.set_speed(percent)
            peaks[i] = max(peaks[i], abs(percent))
        for _ in range(count):
            sim.advance(SLOW_TICK)
            ticks += 1
            pose = sim.pose()
            assert not overlaps(world, pose), f"after tick {ticks} at {pose}"
            turned = abs((pose[2] - before[2] + math.pi) % (2 * math.pi) - math.pi)
            assert turned <= per_percent * sum(peaks) + 1e-4, f"tick {ticks} from {before} to {pose}"
            before = pose
