"""Odometry of the desktop bundle, read from a simulated world on the manual clock."""

import math
import struct

import pytest

from tarvik import foundation, hal, sim

Platform = hal.platform.Platform


def f32(value: float) -> float:
    """`value` rounded to single precision."""
    return struct.unpack("f", struct.pack("f", value))[0]


def new_odometry():
    return Platform.create_odometry(foundation.DifferentialKinematics(0.03, 0.15))


@pytest.fixture
def clean_sim(manual_world):
    """Manual clock and no world; BEMF is switched back on afterwards."""
    sim.detach()
    yield
    sim.set_bemf_disabled(False)


@pytest.fixture
def world(clean_sim):
    """A differential robot on motors 0 and 1, attached at the start pose (0, 0, 0)."""
    sim.attach(sim.World(drive="differential", wheel_ports=(0, 1)))
    yield


@pytest.fixture
def motors(world):
    """The two wheel motors; manual_world turns every motor off afterwards."""
    return hal.Motor(0), hal.Motor(1)


def drive(motors, left, right, seconds):
    motors[0].set_speed(left)
    motors[1].set_speed(right)
    sim.advance(seconds)


# --- without a world ---


def test_without_a_world_every_read_is_zero(clean_sim):
    odo = new_odometry()
    odo.update(0.02)
    odo.reset()
    assert odo.get_path_length() == 0.0
    pose = odo.get_pose()
    assert (pose.x, pose.y, pose.z, pose.heading) == (0.0, 0.0, 0.0, 0.0)
    assert repr(odo.get_distance_from_origin()) == (
        "DistanceFromOrigin(forward=0.000000, lateral=0.000000, straight_line=0.000000)"
    )
    assert odo.get_heading() == 0.0
    assert odo.get_absolute_heading() == 0.0


@pytest.mark.parametrize(
    "target, expected",
    [
        (0.0, 0.0),
        (1.5, 1.5),
        (4.0, 4.0 - 2 * math.pi),
        (-4.0, -4.0 + 2 * math.pi),
        (math.pi, -math.pi),  # the interval is half open
        (-math.pi, -math.pi),
        (3 * math.pi, -math.pi),
        (-3 * math.pi, -math.pi),
        # One ulp below -pi: the naive remainder rounds up to +pi.
        (math.nextafter(-math.pi, -math.inf), -math.pi),
        (100.0, 100.0 - 32 * math.pi),
    ],
)
def test_heading_error_is_the_target_wrapped_into_the_half_open_interval(clean_sim, target, expected):
    error = new_odometry().get_heading_error(target_heading_rad=target)
    assert error == pytest.approx(expected, abs=1e-12)
    assert -math.pi <= error < math.pi


# --- reading the world ---


def test_pose_converts_centimetres_to_metres_in_single_precision(world):
    odo = new_odometry()
    sim.set_pose(33.0, -45.5, 0.5)  # both differ from a double-precision conversion

    pose = odo.get_pose()
    x, y = f32(f32(0.01) * 33.0), f32(f32(0.01) * -45.5)
    assert (pose.x, pose.y, pose.z, pose.heading) == (x, y, 0.0, f32(0.5))

    d = odo.get_distance_from_origin()
    assert (d.forward, d.lateral) == (x, y)
    assert d.straight_line == f32(math.sqrt(f32(f32(x * x) + f32(y * y))))
    assert repr(d) == f"DistanceFromOrigin(forward=0.330000, lateral=-0.455000, straight_line={d.straight_line:f})"


def test_pose_is_expressed_in_the_frame_of_the_origin(clean_sim):
    sim.attach(sim.World(start=(0.0, 0.0, math.pi / 2)))
    odo = new_odometry()
    sim.set_pose(0.0, 10.0, math.pi / 2)  # 10 cm straight ahead of the start

    pose = odo.get_pose()
    assert pose.x == pytest.approx(0.1, abs=1e-6)
    assert pose.y == pytest.approx(0.0, abs=1e-6)
    assert pose.heading == pytest.approx(0.0, abs=1e-6)
    assert odo.get_heading() == pytest.approx(0.0, abs=1e-6)
    assert odo.get_absolute_heading() == pytest.approx(math.pi / 2, abs=1e-6)


def test_pose_keeps_the_single_precision_pi_that_the_heading_wraps_to_minus_pi(world):
    odo = new_odometry()
    sim.set_pose(0.0, 0.0, math.pi)  # stored as the float just above pi

    assert odo.get_pose().heading == f32(math.pi) > math.pi
    assert odo.get_heading() == pytest.approx(-math.pi, abs=1e-6)
    assert odo.get_heading() < 0
    assert odo.get_absolute_heading() == odo.get_heading()
    assert odo.get_heading_error(0.0) == pytest.approx(math.pi, abs=1e-6)


def test_reset_moves_the_origin_but_not_the_absolute_heading_or_path(world):
    odo = new_odometry()
    odo.update(0.0)
    sim.set_pose(30.0, 40.0, 1.0)
    odo.update(0.0)
    assert odo.get_path_length() == pytest.approx(0.5, abs=1e-6)

    odo.reset()
    pose = odo.get_pose()
    assert (pose.x, pose.y, pose.heading) == (0.0, 0.0, 0.0)
    assert odo.get_heading() == 0.0
    assert odo.get_absolute_heading() == pytest.approx(1.0, abs=1e-6)
    assert odo.get_path_length() == pytest.approx(0.5, abs=1e-6)

    sim.set_pose(30.0, 40.0, 2.5)
    assert odo.get_heading() == pytest.approx(1.5, abs=1e-6)
    assert odo.get_absolute_heading() == pytest.approx(2.5, abs=1e-6)


# --- path length ---


def test_path_length_skips_the_first_sample_and_the_reset_jump(world):
    odo = new_odometry()
    sim.set_pose(100.0, 0.0, 0.0)
    odo.update(0.02)  # first sample: 1 m from the origin is not travel
    assert odo.get_path_length() == 0.0

    sim.set_pose(130.0, 40.0, 0.0)
    odo.update(0.02)
    assert odo.get_path_length() == pytest.approx(0.5, abs=1e-6)

    odo.reset()  # the relative position jumps back to (0, 0)
    odo.update(0.02)
    assert odo.get_path_length() == pytest.approx(0.5, abs=1e-6)

    sim.set_pose(130.0, 140.0, 0.0)
    odo.update(0.02)
    assert odo.get_path_length() == pytest.approx(1.5, abs=1e-6)


@pytest.mark.parametrize("dt", [0.0, 0.02, 1e9, -5.0, math.nan])
def test_update_ignores_dt_and_follows_the_clock(motors, dt):
    odo = new_odometry()
    odo.update(dt)
    for _ in range(20):
        drive(motors, 50, 50, 0.05)
        odo.update(dt=dt)
    travelled = sim.pose()[0] / 100.0
    assert travelled > 0.15
    assert odo.get_path_length() == pytest.approx(travelled, rel=1e-4)
    assert odo.get_distance_from_origin().forward == pytest.approx(travelled, rel=1e-6)


def test_path_length_sums_the_segments_of_a_curved_drive(motors):
    odo = new_odometry()
    odo.update(0.0)
    for _ in range(40):
        drive(motors, 30, 60, 0.05)
        odo.update(0.0)
    x, y, heading = sim.pose()
    chord = math.hypot(x, y) / 100.0
    assert heading > 0.5  # the faster right wheel turned the robot left
    assert odo.get_pose().y > 0
    # Longer than the chord, no longer than the simulated path.
    path = [(0.0, 0.0, 0.0)] + sim.path()  # the path starts after the first tick
    arc = sum(math.dist(a[:2], b[:2]) for a, b in zip(path, path[1:])) / 100.0
    assert chord < odo.get_path_length() <= arc * (1 + 1e-4)


def test_reads_are_stepped_to_the_clock_not_to_each_call(motors):
    odo = new_odometry()
    drive(motors, 50, 50, 0.5)
    first = odo.get_pose().x
    assert first > 0
    assert odo.get_pose().x == first  # the manual clock has not moved
    sim.advance(0.5)
    assert odo.get_pose().x > first


# --- the shared origin ---


def test_all_odometries_share_one_origin_but_keep_their_own_paths(world):
    a, b = new_odometry(), new_odometry()
    a.update(0.0)
    b.update(0.0)
    sim.set_pose(60.0, 80.0, 0.7)
    a.update(0.0)
    assert b.get_distance_from_origin().straight_line == pytest.approx(1.0, abs=1e-6)

    a.reset()
    pose = b.get_pose()
    assert (pose.x, pose.y, pose.heading) == (0.0, 0.0, 0.0)
    assert b.get_distance_from_origin().straight_line == 0.0
    assert b.get_heading() == 0.0
    assert a.get_path_length() == pytest.approx(1.0, abs=1e-6)
    assert b.get_path_length() == 0.0

    later = new_odometry()  # a new odometry measures from the moved origin too
    assert later.get_absolute_heading() == pytest.approx(0.7, abs=1e-6)
    assert later.get_heading() == 0.0


# --- BEMF disabled ---

GUARDED = [
    ("get_pose", "IOdometry::getPose"),
    ("get_distance_from_origin", "IOdometry::getDistanceFromOrigin"),
    ("get_path_length", "IOdometry::getPathLength"),
]


@pytest.mark.parametrize("with_world", [False, True], ids=["no-world", "world"])
@pytest.mark.parametrize("method, context", GUARDED)
def test_bemf_disabled_reads_raise_with_their_context(clean_sim, with_world, method, context):
    if with_world:
        sim.attach(sim.World())
    odo = new_odometry()
    sim.set_bemf_disabled(True)
    with pytest.raises(RuntimeError) as raised:
        getattr(odo, method)()
    assert str(raised.value).startswith(context + ": BEMF is disabled")


def test_bemf_disabled_leaves_update_headings_and_reset_working(world):
    odo = new_odometry()
    sim.set_pose(0.0, 0.0, 1.0)
    sim.set_bemf_disabled(True)
    odo.update(0.02)
    assert odo.get_heading() == pytest.approx(1.0, abs=1e-6)
    assert odo.get_heading_error(1.0) == pytest.approx(0.0, abs=1e-6)
    assert odo.get_absolute_heading() == pytest.approx(1.0, abs=1e-6)
    odo.reset()
    sim.set_bemf_disabled(False)
    assert odo.get_heading() == 0.0


# --- outliving the world ---


def test_odometry_outlives_a_detached_and_a_replaced_world(world):
    odo = new_odometry()
    sim.set_pose(50.0, 0.0, 0.3)
    odo.update(0.0)
    assert odo.get_pose().x == pytest.approx(0.5)

    sim.detach()
    odo.update(0.0)
    odo.reset()
    pose = odo.get_pose()
    assert (pose.x, pose.y, pose.z, pose.heading) == (0.0, 0.0, 0.0, 0.0)
    assert odo.get_heading() == 0.0
    assert odo.get_absolute_heading() == 0.0
    assert odo.get_path_length() == 0.0

    sim.attach(sim.World(start=(200.0, 100.0, 1.0)))
    assert odo.get_pose().x == 0.0  # the new world's start is the origin
    assert odo.get_absolute_heading() == pytest.approx(1.0, abs=1e-6)
    sim.set_pose(210.0, 100.0, 1.0)
    assert odo.get_distance_from_origin().straight_line == pytest.approx(0.1, abs=1e-6)


def test_a_new_world_is_not_travel(world):
    odo = new_odometry()
    odo.update(0.0)
    sim.set_pose(100.0, 0.0, 0.0)
    odo.update(0.0)
    assert odo.get_path_length() == pytest.approx(1.0)
    for replace in (
        lambda: sim.attach(sim.World(start=(0.0, 300.0, 0.0))),
        lambda: (sim.detach(), sim.attach(sim.World())),
    ):
        odo.update(0.0)
        replace()
        odo.update(0.0)  # first sample in the new world
        assert odo.get_path_length() == pytest.approx(1.0)
    sim.set_pose(0.0, 50.0, 0.0)
    odo.update(0.0)
    assert odo.get_path_length() == pytest.approx(1.5)


# --- the Python surface ---


def test_odometry_classes_have_no_constructor_and_read_only_records(clean_sim):
    with pytest.raises(TypeError):
        hal.IOdometry()
    with pytest.raises(TypeError):
        hal.DistanceFromOrigin()
    d = new_odometry().get_distance_from_origin()
    with pytest.raises(AttributeError):
        d.forward = 1.0


def test_records_are_copies(world):
    odo = new_odometry()
    pose, d = odo.get_pose(), odo.get_distance_from_origin()
    sim.set_pose(10.0, 0.0, 0.0)
    assert pose.x == 0.0 and d.forward == 0.0
    pose.x = 5.0
    assert odo.get_pose().x == pytest.approx(0.1)


# --- odometry from the encoders ---

TICKS_TO_RAD = 2 * math.pi / 1440  # the world's default


def integrate(counts, radius, track):
    """The pose that the wheels' counts at each update give, computed here
    on its own: each step an arc of constant curvature."""
    x = y = heading = 0.0
    for (left0, right0), (left1, right1) in zip(counts, counts[1:]):
        left = (left1 - left0) * f32(TICKS_TO_RAD) * radius
        right = (right1 - right0) * f32(TICKS_TO_RAD) * radius
        forward, turn = (left + right) / 2, (right - left) / track
        if turn == 0:
            dx, dy = forward * math.cos(heading), forward * math.sin(heading)
        else:
            r = forward / turn
            dx = r * (math.sin(heading + turn) - math.sin(heading))
            dy = r * (math.cos(heading) - math.cos(heading + turn))
        x, y, heading = x + dx, y + dy, heading + turn
    return x, y, heading


@pytest.fixture
def encoder_world(clean_sim):
    """A differential robot whose odometry reads its encoders."""
    sim.attach(sim.World(drive="differential", wheel_ports=(0, 1), odometry="encoders"))
    yield
    sim.detach()


def run_updates(odo, motors, plan, steps=10):
    """Drives each (left, right, seconds) of ``plan``, updating the odometry
    ``steps`` times in each; the counts at every update, the first at start."""
    counts = [(motors[0].get_position(), motors[1].get_position())]
    for left, right, seconds in plan:
        motors[0].set_speed(left)
        motors[1].set_speed(right)
        for _ in range(steps):
            sim.advance(seconds / steps)
            odo.update(seconds / steps)
            counts.append((motors[0].get_position(), motors[1].get_position()))
    return counts


@pytest.mark.parametrize(
    ("plan", "true_pose"),
    [
        pytest.param([(50, 50, 2.0)], True, id="straight"),
        pytest.param([(-40, 40, 1.5)], True, id="spot turn"),
        # Turning while under way, the world's own steps and the arcs part.
        pytest.param([(50, 50, 1.0), (-40, 40, 1.0), (50, 50, 1.0)], False, id="drive, turn, drive"),
    ],
)
def test_encoder_odometry_integrates_the_counts_through_the_programs_kinematics(encoder_world, plan, true_pose):
    motors = hal.Motor(0), hal.Motor(1)
    odo = new_odometry()
    counts = run_updates(odo, motors, plan)
    x, y, heading = integrate(counts, 0.03, 0.15)
    pose = odo.get_pose()
    assert (pose.x, pose.y) == pytest.approx((x, y), abs=1e-6)
    assert pose.heading == pytest.approx(math.remainder(heading, 2 * math.pi), abs=1e-6)
    if true_pose:
        # No wheel slips and the kinematics are the world's: the true pose,
        # to half a tick of each wheel (0.065 mm of travel).
        tx, ty, th = sim.pose()
        assert (pose.x, pose.y) == pytest.approx((tx / 100, ty / 100), abs=1e-4)
        assert pose.heading == pytest.approx(th, abs=1e-3)


def test_a_track_ten_per_cent_too_wide_turns_the_heading_ten_per_cent_short(encoder_world):
    motors = hal.Motor(0), hal.Motor(1)
    odo = Platform.create_odometry(foundation.DifferentialKinematics(0.03, 0.165))
    run_updates(odo, motors, [(-30, 30, 1.0)])
    true_heading = sim.pose()[2]
    assert abs(true_heading) > 1.0
    assert odo.get_heading() == pytest.approx(true_heading / 1.1, abs=2e-3)


def test_without_update_the_encoder_odometry_stays_at_the_origin(encoder_world):
    motors = hal.Motor(0), hal.Motor(1)
    odo = new_odometry()
    drive(motors, 60, 40, 2.0)
    pose = odo.get_pose()
    assert (pose.x, pose.y, pose.heading, odo.get_path_length()) == (0.0, 0.0, 0.0, 0.0)
    assert sim.pose()[0] > 10  # the robot did move
    odo.update(0.02)  # one update takes in all the counts since the odometry was made
    assert odo.get_pose().x > 0.1


def test_encoder_odometry_resets_to_the_origin_and_counts_from_there(encoder_world):
    motors = hal.Motor(0), hal.Motor(1)
    odo = new_odometry()
    run_updates(odo, motors, [(50, 50, 1.0), (0, 0, 1.0)])
    travelled = odo.get_path_length()
    odo.reset()
    assert (odo.get_pose().x, odo.get_heading()) == (0.0, 0.0)
    run_updates(odo, motors, [(50, 50, 1.0), (0, 0, 1.0)])
    assert odo.get_pose().x == pytest.approx(travelled, rel=1e-3)
    assert odo.get_path_length() == pytest.approx(2 * travelled, rel=1e-3)


def test_slipping_wheels_count_more_than_the_robot_moves(clean_sim):
    sim.attach(sim.World(wheel_ports=(0, 1), odometry="encoders", wheel_slip=0.2, seed=3))
    motors = hal.Motor(0), hal.Motor(1)
    odo = new_odometry()
    run_updates(odo, motors, [(50, 50, 4.0)])
    path = [(0.0, 0.0)] + [tuple(p[:2]) for p in sim.path()]
    driven = sum(math.dist(a, b) for a, b in zip(path, path[1:])) / 100
    # |N(0, 0.2)| averages 0.2 * sqrt(2 / pi): the robot falls that much
    # short of what its wheels count.
    assert driven / odo.get_path_length() == pytest.approx(1 - 0.2 * math.sqrt(2 / math.pi), abs=0.02)
    sim.detach()


@pytest.mark.parametrize(
    ("speeds", "moved"), [((40, 40, 40, 40), "x"), ((40, -40, -40, 40), "y"), ((-30, 30, -30, 30), "heading")]
)
def test_mecanum_encoder_odometry_follows_the_true_pose(clean_sim, speeds, moved):
    sim.attach(sim.World(drive="mecanum", odometry="encoders"))
    motors = [hal.Motor(port) for port in range(4)]
    odo = Platform.create_odometry(foundation.MecanumKinematics(0.03, 0.15, 0.15))
    for motor, speed in zip(motors, speeds):
        motor.set_speed(speed)
    for _ in range(20):
        sim.advance(0.05)
        odo.update(0.05)
    pose = odo.get_pose()
    tx, ty, th = sim.pose()
    assert abs({"x": tx, "y": ty, "heading": th}[moved]) > 0.5  # it did move that way (cm, rad)
    assert (pose.x, pose.y) == pytest.approx((tx / 100, ty / 100), abs=2e-4)
    assert pose.heading == pytest.approx(th, abs=2e-3)
    sim.detach()
