"""tarvik.sim: the World description, attaching it, the manual clock and inspection."""

import math

import pytest

from tarvik import _sim, foundation, hal, sim

FLOAT32_PI = 3.1415927410125732


# --- World: fields and validation ---


def test_defaults_follow_the_drive():
    diff = sim.World()
    assert (diff.drive, diff.wheel_ports, diff.wheel_inverted) == ("differential", (0, 1), (False, False))
    mec = sim.World(drive="mecanum")
    assert (mec.wheel_ports, mec.wheel_inverted) == ((0, 1, 2, 3), (False,) * 4)
    assert (diff.wheel_radius, diff.track_width, diff.wheel_base) == (0.03, 0.15, 0.15)
    assert (diff.max_wheel_speed, diff.motor_time_constant, diff.ticks_to_rad) == (15.0, 0.1, 2 * math.pi / 1440)
    assert (diff.footprint, diff.pose_offset, diff.table, diff.start, diff.seed) == (
        (15.0, 20.0),
        (0.0, 0.0),
        (0.0, 0.0),
        (0.0, 0.0, 0.0),
        0,
    )


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "fields, named",
    [
        ({"drive": "tank"}, "drive"),
        ({"drive": None}, "drive"),
        ({"wheel_ports": (0, 4)}, "wheel_ports"),
        ({"wheel_ports": (-1, 0)}, "wheel_ports"),
        ({"wheel_ports": (0,)}, "wheel_ports"),
        ({"wheel_ports": (0, 1, 2)}, "wheel_ports"),
        ({"drive": "mecanum", "wheel_ports": (0, 1)}, "wheel_ports"),
        ({"wheel_ports": (0.0, 1)}, "wheel_ports"),
        ({"wheel_ports": (True, 0)}, "wheel_ports"),
        ({"wheel_ports": "01"}, "wheel_ports"),
        ({"wheel_ports": 0}, "wheel_ports"),
        ({"wheel_ports": (0, 0)}, "wheel_ports"),
        ({"drive": "mecanum", "wheel_ports": (0, 1, 2, 1)}, "wheel_ports"),
        ({"wheel_inverted": (1, 0)}, "wheel_inverted"),
        ({"wheel_inverted": (False,)}, "wheel_inverted"),
        ({"drive": "mecanum", "wheel_inverted": (False, False)}, "wheel_inverted"),
        ({"wheel_radius": 0.0}, "wheel_radius"),
        ({"wheel_radius": -0.03}, "wheel_radius"),
        ({"wheel_radius": 1e-50}, "wheel_radius"),  # zero in single precision
        ({"wheel_radius": "0.03"}, "wheel_radius"),
        ({"track_width": NAN}, "track_width"),
        ({"wheel_base": INF}, "wheel_base"),
        ({"max_wheel_speed": -1.0}, "max_wheel_speed"),
        ({"max_wheel_speed": 1e39}, "max_wheel_speed"),  # infinite in single precision
        ({"motor_time_constant": NAN}, "motor_time_constant"),
        ({"ticks_to_rad": 0}, "ticks_to_rad"),
        ({"bemf_to_ticks_per_sec": -1.0}, "bemf_to_ticks_per_sec"),
        ({"viscous_damping": -INF}, "viscous_damping"),
        ({"coulomb_friction": -0.1}, "coulomb_friction"),
        ({"bemf_noise": NAN}, "bemf_noise"),
        ({"footprint": (15.0,)}, "footprint"),
        ({"footprint": (15.0, -1.0)}, "footprint"),
        ({"footprint": (NAN, 20.0)}, "footprint"),
        ({"pose_offset": (0.0, INF)}, "pose_offset"),
        ({"table": (-1.0, 100.0)}, "table"),
        ({"table": (1e39, 100.0)}, "table"),
        ({"table": 100.0}, "table"),
        ({"start": (0.0, 0.0)}, "start"),
        ({"start": (NAN, 0.0, 0.0)}, "start"),
        ({"start": (0.0, 0.0, INF)}, "start"),
        ({"start": (0.0, -1e39, 0.0)}, "start"),
        ({"start": (10**400, 0.0, 0.0)}, "start"),
        ({"seed": -1}, "seed"),
        ({"seed": 2**32}, "seed"),
        ({"seed": 1.0}, "seed"),
        ({"name": 5}, "name"),
        ({"wheel_count": 2}, "wheel_count"),
    ],
)
def test_bad_fields_raise_value_error_naming_the_field(fields, named):
    with pytest.raises(ValueError, match=named):
        sim.World(**fields)


@pytest.mark.parametrize(
    "add, named",
    [
        (lambda w: w.add_wall(NAN, 0, 10, 0), "wall x1"),
        (lambda w: w.add_wall(0, 0, 10, INF), "wall y2"),
        (lambda w: w.add_wall(0, 0, 10, 0, width=-1.0), "wall width"),
        (lambda w: w.add_wall(0, 0, 10, 0, width=NAN), "wall width"),
        (lambda w: w.add_line(0, 0, 1e39, 0), "line x2"),
        (lambda w: w.add_line(0, 0, 10, 0, width=-0.5), "line width"),
        (lambda w: w.add_line_sensor(6, 0, 0), "port"),
        (lambda w: w.add_line_sensor(-1, 0, 0), "port"),
        (lambda w: w.add_line_sensor(1.0, 0, 0), "port"),
        (lambda w: w.add_line_sensor(0, NAN, 0), "mount_x"),
        (lambda w: w.add_range_sensor(0, 0, INF), "mount_y"),
        (lambda w: w.add_range_sensor(0, 0, 0, angle=NAN), "angle"),
        (lambda w: w.add_range_sensor(0, 0, 0, max_range=0.0), "max_range"),
        (lambda w: w.add_range_sensor(0, 0, 0, max_range=INF), "max_range"),
        (lambda w: w.add_range_sensor(0, 0, 0, name=None), "name"),
        (lambda w: (w.add_line_sensor(3, 0, 0), w.add_range_sensor(3, 0, 0)), "port 3"),
        (lambda w: (w.add_range_sensor(2, 0, 0), w.add_line_sensor(2, 0, 0)), "port 2"),
        (lambda w: (w.add_line_sensor(1, 0, 0), w.add_line_sensor(1, 5, 0)), "different analog port.*port 1"),
        (lambda w: (w.add_range_sensor(4, 0, 0), w.add_range_sensor(4, 0, 0, angle=1.0)), "port 4"),
    ],
)
def test_bad_map_and_sensor_entries_raise_and_add_nothing(add, named):
    world = sim.World()
    with pytest.raises(ValueError, match=named):
        add(world)
    assert (world.walls, world.lines) == ([], [])
    assert len(world.sensors) <= 1  # at most the first of two clashing sensors


def test_fields_are_checked_properties_and_reach_the_attached_world(manual_world):
    world = sim.World()
    world.max_wheel_speed = 10
    with pytest.raises(ValueError, match="wheel_radius"):
        world.wheel_radius = math.nan
    assert world.wheel_radius == 0.03  # the bad value was not stored
    with pytest.raises(ValueError, match="colour"):
        world.colour = "red"

    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(100)
    right.set_speed(100)
    sim.advance(0.05)
    assert sim.wheel_speeds() == pytest.approx([10 * (1 - math.exp(-0.5))] * 2, rel=1e-6)


def test_changing_the_drive_gives_ports_for_its_wheel_count():
    world = sim.World(wheel_ports=(2, 3), wheel_inverted=(True, False))
    world.drive = "differential"  # same count: kept
    assert world.wheel_ports == (2, 3)
    world.drive = "mecanum"
    assert (world.wheel_ports, world.wheel_inverted) == ((0, 1, 2, 3), (False,) * 4)
    world.wheel_ports = (3, 2, 1, 0)
    assert world.as_dict()["wheel_ports"] == (3, 2, 1, 0)
    with pytest.raises(ValueError, match="drive"):
        world.drive = "omni"
    assert world.drive == "mecanum"


@pytest.mark.parametrize(
    "spoil, named",
    [
        (lambda w: w.walls.append((0.0, 0.0, NAN, 0.0, 0.0)), "wall x2"),
        (lambda w: w.walls.append((0.0, 0.0, 1.0)), "walls"),
        (lambda w: w.lines.append((0.0, 0.0, 1.0, 1.0, INF)), "line width"),
        (lambda w: w.sensors.append({"kind": "sonar", "port": 0, "mount_x": 0, "mount_y": 0}), "kind"),
        (lambda w: w.sensors.append({"kind": "range", "port": 7, "mount_x": 0, "mount_y": 0}), "port"),
        (lambda w: w.sensors[0].update(mount_x=NAN), "mount_x"),
        (lambda w: w.sensors.append("line"), "sensors"),
        (lambda w: w.sensors.append({"kind": "range", "port": 0, "mount_x": 0, "mount_y": 0}), "port 0"),
        (lambda w: setattr(w, "wheel_ports", (1, 0)) or w._values.update(wheel_ports=(1, 1)), "wheel_ports"),
        (lambda w: setattr(w, "table", (100.0, 50.0)) or setattr(w, "start", (101.0, 10.0, 0.0)), "start"),
        (lambda w: setattr(w, "table", (100.0, 50.0)) or setattr(w, "start", (50.0, -0.5, 0.0)), "start"),
    ],
)
def test_entries_put_into_the_lists_by_hand_are_checked_at_attach(manual_world, spoil, named):
    sim.attach(sim.World(start=(5.0, 6.0, 0.0)))
    world = sim.World()
    world.add_line_sensor(0, 1.0, 2.0)
    spoil(world)
    with pytest.raises(ValueError, match=named):
        sim.attach(world)
    assert sim.pose() == (5.0, 6.0, 0.0)  # the attached world was kept


def test_assigned_lists_are_checked():
    world = sim.World()
    world.walls = [(0, 0, 10, 0, 1)]
    assert world.walls == [(0.0, 0.0, 10.0, 0.0, 1.0)]
    with pytest.raises(ValueError, match="wall y1"):
        world.walls = [(0, NAN, 10, 0, 1)]
    assert world.walls == [(0.0, 0.0, 10.0, 0.0, 1.0)]


@pytest.mark.parametrize(
    "spoil, named",
    [
        (lambda s: s.update(start=(NAN, 0.0, 0.0)), "start"),
        (lambda s: s.update(wheel_radius=1e39), "wheel_radius"),
        (lambda s: s.update(walls=[(0.0, 0.0, INF, 0.0, 0.0)]), "walls"),
        (lambda s: s.update(lines=[(0.0, NAN, 1.0, 0.0, 1.0)]), "lines"),
        (lambda s: s["sensors"][0].update(angle=INF), "angle"),
        (lambda s: s["sensors"][0].update(kind="sonar"), "kind"),
        (lambda s: s.update(drive="tank"), "drive"),
        (lambda s: s.update(wheel_ports=(0, 1, 2)), "wheel_ports"),
    ],
)
def test_native_attach_refuses_non_finite_or_unknown_values(manual_world, spoil, named):
    sim.detach()
    world = sim.World()
    world.add_range_sensor(1, 0.0, 0.0)
    description = world.as_dict()
    spoil(description)
    with pytest.raises(ValueError, match=named):
        _sim.attach(description, True)
    assert not sim.attached()


def test_attach_needs_a_world():
    with pytest.raises(TypeError):
        sim.attach({"drive": "differential"})


# --- attaching and inspection ---


INSPECTION = [sim.pose, sim.path, sim.wheel_speeds, sim.wheel_angles, sim.yaw_rate, lambda: sim.set_pose(1.0, 2.0, 0.0)]


@pytest.mark.parametrize(
    "inspect", INSPECTION, ids=["pose", "path", "wheel_speeds", "wheel_angles", "yaw_rate", "set_pose"]
)
def test_inspection_without_a_world_raises(manual_world, inspect):
    sim.detach()
    assert not sim.attached()
    with pytest.raises(RuntimeError, match="^no world attached$"):
        inspect()


def test_attach_starts_at_the_start_pose_with_the_odometry_origin_there(manual_world):
    sim.attach(sim.World(start=(30.0, 40.0, 7.0)))  # the heading is wrapped
    assert sim.attached()
    x, y, heading = sim.pose()
    assert (x, y) == (30.0, 40.0)
    assert heading == pytest.approx(7.0 - 2 * math.pi, abs=1e-6)
    assert (sim.path(), sim.wheel_speeds(), sim.wheel_angles(), sim.yaw_rate()) == ([], [0.0, 0.0], [0.0, 0.0], 0.0)
    odometry = hal.platform.Platform.create_odometry(foundation.DifferentialKinematics(0.03, 0.15))
    pose = odometry.get_pose()
    assert (pose.x, pose.y, pose.heading) == (0.0, 0.0, 0.0)


def test_attach_takes_the_clock_reading_as_the_last_step_time(manual_world):
    sim.use_manual_clock(100.0)
    sim.attach(sim.World())
    motor = hal.Motor(0)
    motor.set_speed(100)
    hal.AnalogSensor(5).read()  # no time has passed since the attach
    assert sim.path() == []
    sim.advance(0.05)
    assert len(sim.path()) == 1


def test_attach_replaces_the_world_and_detach_removes_it(manual_world):
    sim.attach(sim.World(start=(1.0, 2.0, 0.0)))
    sim.advance(0.5)
    sim.attach(sim.World(drive="mecanum", start=(3.0, 4.0, 0.5)))
    assert sim.pose() == pytest.approx((3.0, 4.0, 0.5))
    assert sim.path() == []
    assert len(sim.wheel_speeds()) == len(sim.wheel_angles()) == 4
    sim.detach()
    assert not sim.attached()
    sim.detach()  # detaching twice is harmless
    assert hal.AnalogSensor(2).read() in (511, 512)  # the register bank answers again


# --- the manual clock and advance ---


def test_advance_steps_the_world_in_ticks_of_at_most_50_ms(manual_world):
    sim.use_manual_clock(2.5)
    sim.attach(sim.World())
    assert sim.now() == 2.5
    sim.advance(1.0)
    assert len(sim.path()) == 20
    sim.advance(0.12)  # 0.05 + 0.05 + 0.02
    assert len(sim.path()) == 23
    assert sim.now() == pytest.approx(3.62, abs=1e-12)
    sim.advance(0.0)
    assert len(sim.path()) == 23


@pytest.mark.parametrize(
    "seconds, error",
    [
        (-0.05, ValueError),
        (NAN, ValueError),
        (INF, ValueError),
        (-INF, ValueError),
        (True, TypeError),
        (False, TypeError),
        ("1", TypeError),
        (None, TypeError),
    ],
)
def test_advance_refuses_negative_or_non_finite_durations_and_what_is_not_a_number(manual_world, seconds, error):
    # A bool is not a duration, though Python counts it as an int.
    sim.attach(sim.World())
    with pytest.raises(error):
        sim.advance(seconds)
    assert sim.now() == 0.0
    assert sim.path() == []


def test_advance_needs_the_manual_clock(manual_world):
    sim.use_steady_clock()
    with pytest.raises(RuntimeError, match="manual clock"):
        sim.advance(0.1)


@pytest.mark.parametrize("start", [NAN, INF])
def test_manual_clock_start_must_be_finite(manual_world, start):
    with pytest.raises(ValueError):
        sim.use_manual_clock(start)


def test_the_manual_clock_counts_every_tick_far_from_zero(manual_world):
    sim.use_manual_clock(3.9e9)
    sim.attach(sim.World())
    sim.advance(1.0)
    assert len(sim.path()) == 20
    assert sim.now() - 3.9e9 == 1.0


@pytest.mark.parametrize("start", [4.1e9, -1e15, 1e17])
def test_a_manual_clock_start_where_ticks_cannot_be_counted_is_refused(manual_world, start):
    sim.use_manual_clock(2.0)
    with pytest.raises(ValueError, match="start"):
        sim.use_manual_clock(start)
    assert sim.now() == 2.0


def test_advance_never_carries_the_clock_past_its_range(manual_world):
    sim.use_manual_clock(3.9e9)
    with pytest.raises(ValueError):
        sim.advance(2e8)
    assert sim.now() == 3.9e9


def test_every_tick_is_recorded_for_traces_and_pictures(manual_world):
    from tarvik.sim import record

    world = sim.World(drive="mecanum", start=(10.0, 20.0, 0.0))
    world.add_line_sensor(4, 0.0, 0.0)
    sim.attach(world)
    motor = hal.Motor(2)
    motor.set_speed(-25)
    sim.advance(0.1)
    ticks = record.ticks_since(0)
    assert [t.index for t in ticks] == [0, 1]
    assert [t.time for t in ticks] == [pytest.approx(0.05), pytest.approx(0.1)]
    last = ticks[-1]
    assert (last.x, last.y, last.heading) == sim.pose()
    assert last.wheel_speeds == pytest.approx(sim.wheel_speeds())
    assert last.motors == ((0, 0), (0, 0), (1, 100), (0, 0))
    assert last.sensors == (None, None, None, None, 1023, None)
    assert last.contact is False
    assert record.ticks_since(2) == []
    with pytest.raises(ValueError):
        record.ticks_since(-1)


def test_a_read_quantum_lets_a_busy_poll_see_time_pass(manual_world):
    sim.attach(sim.World())
    motor = hal.Motor(0)
    motor.set_speed(100)
    sim.set_read_quantum(0.001)
    try:
        sensor = hal.DigitalSensor(0)
        for _ in range(50):
            sensor.read()
    finally:
        sim.set_read_quantum(0.0)
    assert sim.now() == pytest.approx(0.05)
    assert len(sim.path()) == 50
    assert sim.wheel_speeds()[0] > 0


# --- path, set_pose, inspection ---


def test_path_records_the_pose_after_every_tick(manual_world):
    sim.attach(sim.World())
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(50)
    right.set_speed(70)
    sim.advance(0.5)
    path = sim.path()
    assert len(path) == 10
    assert path[-1] == sim.pose()
    assert all(b[0] > a[0] for a, b in zip(path, path[1:]))  # moving ahead
    assert path[5][2] > 0  # the faster right wheel turns the robot left
    sim.path().clear()  # a copy: the world's path is not affected
    assert len(sim.path()) == 10


def test_path_keeps_the_most_recent_100000_poses(manual_world):
    sim.attach(sim.World())
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(20)
    right.set_speed(21)
    sim.advance(5001.0)  # 100,020 ticks
    path = sim.path()
    assert len(path) == 100_000
    assert path[-1] == sim.pose()


def test_set_pose_teleports_without_touching_path_or_wheels(manual_world):
    world = sim.World(table=(100.0, 100.0), start=(20.0, 50.0, 0.0))
    world.add_wall(50.0, 0.0, 50.0, 100.0, width=4.0)
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(40)
    right.set_speed(40)
    sim.advance(0.2)
    before = (sim.path(), sim.wheel_speeds(), sim.wheel_angles(), sim.yaw_rate())

    sim.set_pose(50.0, 50.0, 4.0)  # right inside the wall: no collision check
    x, y, heading = sim.pose()
    assert (x, y) == (50.0, 50.0)
    assert heading == pytest.approx(4.0 - 2 * math.pi, abs=1e-6)
    assert (sim.path(), sim.wheel_speeds(), sim.wheel_angles(), sim.yaw_rate()) == before


@pytest.mark.parametrize("pose", [(NAN, 0.0, 0.0), (0.0, INF, 0.0), (0.0, 0.0, -INF), (1e39, 0.0, 0.0)])
def test_set_pose_refuses_non_finite_values(manual_world, pose):
    sim.attach(sim.World(start=(1.0, 2.0, 0.5)))
    with pytest.raises(ValueError):
        sim.set_pose(*pose)
    assert sim.pose() == pytest.approx((1.0, 2.0, 0.5))


def test_heading_stays_within_pi_over_many_turns(manual_world):
    sim.attach(sim.World())
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(-100)
    right.set_speed(100)  # 6 rad/s: many turns
    sim.advance(20.0)
    assert all(-FLOAT32_PI <= heading <= FLOAT32_PI for _, _, heading in sim.path())


# --- noise: repeatable runs ---


def _noisy_run(world_seed: int, noise_seed: int) -> tuple[list[int], list[float]]:
    sim.attach(sim.World(seed=world_seed, bemf_noise=25.0))
    sim.seed_noise(noise_seed)
    left, right = hal.Motor(0), hal.Motor(1)
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("world_z")
    left.set_speed(30)
    right.set_speed(60)
    bemf, gyro = [], []
    for _ in range(10):
        sim.advance(0.1)
        bemf.append(left.get_bemf())
        gyro.append(imu.get_yaw_rate())
    return bemf, gyro


def test_seeds_make_runs_repeatable(manual_world):
    bemf, gyro = _noisy_run(world_seed=5, noise_seed=7)
    assert _noisy_run(world_seed=5, noise_seed=7) == (bemf, gyro)

    other_bemf, same_seed_gyro = _noisy_run(world_seed=6, noise_seed=7)
    assert other_bemf != bemf  # the world's own noise drives the BEMF
    assert same_seed_gyro == gyro

    same_world_bemf, other_gyro = _noisy_run(world_seed=5, noise_seed=8)
    assert same_world_bemf == bemf
    assert other_gyro != gyro

    # The noise is around the true value: 25 BEMF units of sigma around 1031.
    ideal = 0.3 * 15.0 / (2 * math.pi / 1440)
    assert sum(bemf[5:]) / 5 == pytest.approx(ideal, abs=40)
    assert len(set(bemf)) > 5


def test_without_bemf_noise_bemf_is_exact(manual_world):
    sim.attach(sim.World(seed=5))
    motor = hal.Motor(0)
    motor.set_speed(50)
    sim.advance(3.0)  # the wheel has reached its target
    assert motor.get_bemf() == round(7.5 / (2 * math.pi / 1440))


def test_a_deep_copy_of_a_world_shares_nothing_that_can_change():
    """attach keeps a deep copy of the world for the pictures: later changes
    to the world, its lists, its sensors or entries put in by hand do not
    reach it."""
    import copy

    world = sim.World(table=(300.0, 200.0), start=(50.0, 50.0, 0.0), name="arena")
    world.add_wall(100.0, 0.0, 100.0, 80.0, 2.0)
    world.add_line(10.0, 20.0, 30.0, 20.0)
    world.add_range_sensor(1, 10.0, 0.0, name="front")
    world.add_zone("goal", 250.0, 150.0, 300.0, 200.0)
    by_hand = [200.0, 0.0, 200.0, 50.0, 0.0]
    world.walls.append(by_hand)
    copied = copy.deepcopy(world)
    assert copied.as_dict() == world.as_dict()

    world.walls.append((0.0, 150.0, 40.0, 150.0, 0.0))
    world.sensors[0]["name"] = "renamed"
    by_hand[0] = 210.0
    world.name = "changed"
    world.start = (60.0, 50.0, 0.0)
    assert len(copied.walls) == 2 and copied.walls[1] == [200.0, 0.0, 200.0, 50.0, 0.0]
    assert copied.sensors[0]["name"] == "front"
    assert (copied.name, copied.start) == ("arena", (50.0, 50.0, 0.0))
    assert copied.zones == world.zones
    copied.add_wall(0.0, 100.0, 40.0, 100.0)  # the copy is a World of its own, start included
    with pytest.raises(ValueError, match="start"):
        copied.add_wall(40.0, 50.0, 60.0, 50.0)
    assert len(world.walls) == 3
