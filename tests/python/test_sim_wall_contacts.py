"""Walls stop the simulated robot only where its footprint really touches
them, and never let it through: the cases that once went wrong."""

import math
import struct

import pytest
from wall_geometry import overlaps

from tarvik import hal, sim


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def drive(world, percents, ticks):
    """Attaches ``world``, sets the motors and returns the pose after each 0.05 s tick."""
    sim.attach(world)
    motors = [hal.Motor(port) for port in range(len(percents))]
    for motor, percent in zip(motors, percents):
        motor.set_speed(percent)
    poses = []
    for _ in range(ticks):
        sim.advance(0.05)
        poses.append(sim.pose())
    return poses


def test_a_turned_footprint_beyond_a_walls_end_is_not_pushed_off_the_table(manual_world):
    # Backing and turning past the end of a thick wall: the footprint reaches
    # across the wall's line but beyond its end, so nothing touches.
    world = sim.World(table=(200, 100), footprint=(12, 20), start=(112.3, 10.2, 0.2))
    world.add_wall(60, 5, 100, 5, width=10)
    poses = drive(world, (-4, -59), 11)
    ys = [y for _, y, _ in poses]
    assert min(ys) > 9.9  # it once jumped to 3.07, then left the table
    assert all(not overlaps(world, pose) for pose in poses)


@pytest.mark.parametrize("width", [0.0, 2.0])
def test_grazing_a_wall_near_its_end_slides_on_past_it(manual_world, width):
    world = sim.World(table=(200, 200), start=(136, 60, 0.5))
    world.add_wall(150, 0, 150, 70, width=width)
    poses = drive(world, (40, 40), 200)
    at_1s, at_5s, at_10s = poses[19], poses[99], poses[199]
    # Along the wall's face to its end, then on towards the table's edge.
    assert at_1s[1] > 66.0
    assert at_5s[0] > 180.0 and at_5s[1] > 95.0
    assert at_10s[1] > at_5s[1] + 40.0
    assert all(not overlaps(world, pose) for pose in poses)


def test_a_perpendicular_approach_to_a_slanted_wall_keeps_the_heading(manual_world):
    heading = math.atan2(3, 4)
    world = sim.World(start=(0, 0, heading), footprint=(12, 25))
    world.add_wall(60, 0, 0, 80, width=3)
    poses = drive(world, (70, 70), 40)
    assert [h for _, _, h in poses] == [f32(heading)] * 40
    # Stopped against the wall: the last ticks do not move.
    assert poses[-1] == poses[-10]


@pytest.mark.parametrize(
    "pose_offset, start, percents",
    [
        ((10.0, 0.0), (50.0, 14.0, 0.0), (-60, 60)),  # spinning about a point near the front
        ((-12.0, 4.0), (50.0, 22.0, 1.0), (70, -70)),  # about a point behind and to the side
        ((0.0, 0.0), (50.0, 9.0, 0.0), (50, -50)),  # about the centre, beside the wall
    ],
)
def test_spinning_beside_a_wall_never_swings_the_footprint_into_it(manual_world, pose_offset, start, percents):
    world = sim.World(table=(200, 100), start=start, pose_offset=pose_offset)
    world.add_wall(0, 0.5, 200, 0.5, width=1.0)
    world.add_wall(20, 60, 80, 60)
    assert not overlaps(world, start)
    poses = drive(world, percents, 80)
    turned = sum(abs((h2 - h1 + math.pi) % (2 * math.pi) - math.pi) for (_, _, h1), (_, _, h2) in zip(poses, poses[1:]))
    assert turned > 2 * math.pi  # it does keep turning
    for tick, pose in enumerate(poses):
        assert not overlaps(world, pose), f"tick {tick} at {pose}"
