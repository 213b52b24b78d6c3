"""A world that errs as a real robot does: its keys in World and in world
files, and whole runs that repeat with one seed and differ with another."""

from __future__ import annotations

import statistics

import pytest
from runner_support import EXAMPLES, WORLDS, run_sim

from tarvik import hal, sim

HOBBY = WORLDS / "hobby.toml"
FOLLOWER = EXAMPLES / "wall_follower.py"


# --- the keys in World ---


def test_every_key_is_off_by_default():
    world = sim.World()
    assert (world.odometry, world.wheel_scale, world.floor_reflectance) == ("pose", (1.0, 1.0), 1.0)
    keys = ("wheel_mismatch", "wheel_slip", "range_noise", "range_beam", "range_dropout", "line_spot")
    assert [getattr(world, key) for key in keys + ("line_noise", "sensor_latency", "gyro_bias")] == [0.0] * 9


@pytest.mark.parametrize(
    ("key", "value", "message"),
    [
        ("odometry", "gps", "odometry must be 'pose' or 'encoders', got 'gps'"),
        ("wheel_scale", (1.0,), "wheel_scale must have 2 entries for a differential drive"),
        ("wheel_scale", (1.0, -0.5), "wheel_scale must not be negative"),
        ("range_dropout", 1.5, "range_dropout must be in 0..1"),
        ("floor_reflectance", -0.1, "floor_reflectance must be in 0..1"),
        ("wheel_slip", -0.1, "wheel_slip must not be negative"),
        ("sensor_latency", float("inf"), "sensor_latency must be finite"),
    ],
)
def test_a_key_out_of_its_bounds_is_refused_by_name(key, value, message):
    with pytest.raises(ValueError, match=message):
        sim.World(**{key: value})


def test_the_wheel_scale_follows_the_drive():
    world = sim.World(wheel_scale=(1.1, 0.9))
    world.drive = "mecanum"
    assert world.wheel_scale == (1.0, 1.0, 1.0, 1.0)
    world.wheel_scale = (1.0, 1.02, 0.98, 1.0)
    assert world.as_dict()["wheel_scale"] == (1.0, 1.02, 0.98, 1.0)


def test_sensors_keep_their_own_settings_and_only_those_of_their_kind():
    world = sim.World()
    world.add_range_sensor(1, 10.0, 0.0, noise=0.05, beam=0.2, dropout=0.1, latency=0.03)
    world.add_line_sensor(0, 8.0, 0.0, spot=0.4)
    world.add_line_sensor(2, 8.0, 2.0)
    assert {k: world.sensors[0][k] for k in ("noise", "beam", "dropout", "latency")} == {
        "noise": 0.05,
        "beam": 0.2,
        "dropout": 0.1,
        "latency": 0.03,
    }
    assert world.sensors[1]["spot"] == 0.4
    assert "spot" not in world.sensors[2]  # not given: the world's
    with pytest.raises(ValueError, match="dropout must be in 0..1"):
        world.add_range_sensor(3, 0.0, 0.0, dropout=2.0)
    world.sensors.append({"kind": "line", "port": 4, "mount_x": 0.0, "mount_y": 0.0, "beam": 0.1})
    with pytest.raises(ValueError, match=r"unknown sensor field\(s\): beam"):
        world.as_dict()


def test_a_line_keeps_its_reflectance_sixth():
    world = sim.World()
    world.add_line(0, 0, 10, 0)
    world.add_line(0, 5, 10, 5, width=2.0, reflectance=0.25)
    assert world.lines == [(0.0, 0.0, 10.0, 0.0, 1.0), (0.0, 5.0, 10.0, 5.0, 2.0, 0.25)]
    with pytest.raises(ValueError, match="line reflectance must be in 0..1"):
        world.add_line(0, 0, 1, 0, reflectance=1.5)


# --- world files ---


def test_the_hobby_world_file_reads_its_keys_and_its_sensors_own(tmp_path):
    world = sim.load_world(HOBBY)
    assert (world.odometry, world.range_noise, world.sensor_latency) == ("encoders", 0.03, 0.04)
    assert [s.get("latency") for s in world.sensors] == [None, None, 0.0, 0.0]
    assert world.lines[0][5] == 0.1
    spoiled = tmp_path / "spoiled.toml"
    spoiled.write_text('[[sensors]]\nkind = "line"\nport = 0\nmount_x = 0.0\nmount_y = 0.0\nbeam = 0.1\n')
    with pytest.raises(ValueError, match=r"sensors\[0\]: unknown key 'beam'"):
        sim.load_world(spoiled)


# --- whole runs ---


def trace_of(tmp_path, seed: int, name: str) -> bytes:
    trace = tmp_path / name
    done = run_sim(FOLLOWER, "--world", HOBBY, "--fast", "--seed", str(seed), "--duration", "8", "--trace", trace)
    assert done.returncode == 0, done.stderr
    return trace.read_bytes()


def test_one_seed_repeats_a_run_byte_for_byte_and_another_changes_it(tmp_path):
    first = trace_of(tmp_path, 1, "a.csv")
    assert trace_of(tmp_path, 1, "b.csv") == first
    assert trace_of(tmp_path, 2, "c.csv") != first


def gyro_mean(reads: int = 2000) -> float:
    imu = hal.IMU()
    return statistics.fmean(imu.get_yaw_rate() for _ in range(reads))


@pytest.mark.parametrize(("bias", "seed"), [(0.0, 3), (0.05, 3), (0.05, 4)])
def test_the_gyro_of_a_robot_at_rest_reads_its_bias(manual_world, bias, seed):
    sim.attach(sim.World(gyro_bias=bias, seed=seed))
    mean = gyro_mean()
    sim.attach(sim.World(gyro_bias=bias, seed=seed))
    assert gyro_mean() == pytest.approx(mean, abs=1e-3)  # the same bias again
    if bias == 0.0:
        assert abs(mean) < 1e-3  # the gyro's own noise averages out
    else:
        assert 2e-3 < abs(mean) < 4 * bias
