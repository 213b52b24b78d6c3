"""The IMU: noisy channels, firmware quantities, the turn axis."""

import pytest
from conftest import log_lines, run_python
from hypothesis import given
from hypothesis import strategies as st

from tarvik import hal, sim

INVALID = "Invalid turn axis mode '{}'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z"


def test_read_is_base_values_with_noise():
    accel, gyro, mag = hal.IMU().read()
    for value, base in zip(accel + gyro + mag, (0, 0, 9.81, 0, 0, 0, 0, 0, 1.0)):
        assert value == pytest.approx(base, abs=0.06)
    assert len(hal.IMU().get_angular_velocity()) == 3


def test_firmware_quantities_are_zero():
    imu = hal.IMU()
    imu.reset_integrated_velocity()
    imu.calibrate()
    assert imu.get_linear_acceleration() == (0.0, 0.0, 0.0)
    assert imu.get_integrated_velocity() == (0.0, 0.0, 0.0)
    assert imu.get_heading() == 0.0


@pytest.mark.parametrize(
    "text, mode, sign",
    [
        ("world_z", "world_z", 1),
        ("yaw", "world_z", 1),
        ("heading", "world_z", 1),
        ("WORLD_Z", "world_z", 1),
        ("", "world_z", 1),
        ("-", "world_z", -1),
        ("Body X", "body_x", 1),
        ("BODY-x", "body_x", 1),
        ("x", "body_x", 1),
        ("-body_y", "body_y", -1),
        ("Y", "body_y", 1),
        ("-body_z", "body_z", -1),
        ("z", "body_z", 1),
    ],
)
def test_turn_axis_texts(text, mode, sign):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode(mode=text)
    assert imu.get_yaw_rate_axis_mode() == mode
    sim.use_manual_clock()
    try:
        world = sim.World(start=(50.0, 50.0, 0.0))
        sim.attach(world)
        sim.set_pose(50.0, 50.0, 0.0)
        hal.Motor(0).set_speed(-100)  # collected at once, which brakes: keep them
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(-100)
        right.set_speed(100)
        sim.advance(0.5)
        rate = imu.get_yaw_rate()
        if mode in ("world_z", "body_z"):
            assert rate == pytest.approx(sign * sim.yaw_rate(), abs=0.06)
            assert abs(rate) > 1.0
        else:
            assert rate == pytest.approx(0.0, abs=0.06)
    finally:
        sim.detach()
        sim.use_steady_clock()
        hal.Motor.disable_all()


@pytest.mark.parametrize("text", ["pitch", "--x", "+x", " x", "body_w", "Wörld_z", "x\x00y"])
def test_unknown_turn_axis_keeps_the_previous_setting(text):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("-x")
    with pytest.raises(ValueError) as caught:
        imu.set_yaw_rate_axis_mode(text)
    assert str(caught.value) == INVALID.format(text)
    assert imu.get_yaw_rate_axis_mode() == "body_x"


@pytest.mark.parametrize("raw", [b"\x80", b"x\xffy", b"\xc3"])
def test_bytes_that_are_not_text_are_refused_with_the_systems_message(raw):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("-x")
    with pytest.raises(ValueError) as caught:
        imu.set_yaw_rate_axis_mode(raw)
    assert str(caught.value) == INVALID.format(raw.decode("utf-8", "backslashreplace"))
    assert imu.get_yaw_rate_axis_mode() == "body_x"


def test_fresh_imu_reports_world_z():
    assert hal.IMU().get_yaw_rate_axis_mode() == "world_z"


DOCS = {
    "__init__": "Create an IMU instance",
    "read": "Read acceleration, gyroscope, and magnetometer data",
    "get_angular_velocity": "Get angular velocity (gyroscope) as (x, y, z) in rad/s",
    "get_yaw_rate": "Get angular rate along the configured turn axis in rad/s (default mode: world_z)",
    "set_yaw_rate_axis_mode": "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), "
    "'body_x', 'body_y', or 'body_z'",
    "get_yaw_rate_axis_mode": "Get current turn-rate axis mode string",
    "get_linear_acceleration": "Get gravity-compensated linear acceleration as (x, y, z) in m/s²",
    "get_integrated_velocity": "Get firmware-integrated velocity as (x, y, z) in m/s",
    "reset_integrated_velocity": "Reset the firmware-integrated velocity accumulator",
    "calibrate": "Calibrate the IMU sensor",
    "get_heading": "Get firmware-computed heading in radians",
}


def test_docstrings():
    for name, doc in DOCS.items():
        assert hal.IMU.__dict__[name].__doc__.split("\n", 2)[2].rstrip("\n") == doc, name


def test_second_imu_warns_and_any_destruction_clears_the_flag():
    result = run_python(
        """
        import gc
        from tarvik import hal, sim
        sim.enable_logging()
        a = hal.IMU()
        b = hal.IMU()             # warns, works
        b.calibrate()
        del b; gc.collect()       # clears the flag although a lives
        c = hal.IMU()             # no warning
        sim.shutdown_logging()
        """
    )
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stdout) == [
        ("warning", "IMU is already initialized!"),
        ("info", "[IMU Mock] Calibration complete (simulated)."),
    ]


_AXES = {
    "world_z": "world_z",
    "yaw": "world_z",
    "heading": "world_z",
    "body_x": "body_x",
    "x": "body_x",
    "body_y": "body_y",
    "y": "body_y",
    "body_z": "body_z",
    "z": "body_z",
}


@given(
    word=st.sampled_from(sorted(_AXES)),
    upper=st.lists(st.booleans(), min_size=7, max_size=7),
    separator=st.sampled_from(["_", "-", " "]),
    negate=st.booleans(),
)
def test_any_spelling_of_a_known_axis_selects_it(word, upper, separator, negate):
    spelled = "".join(c.upper() if u else c for c, u in zip(word, upper + [False] * len(word)))
    text = ("-" if negate else "") + spelled.replace("_", separator)
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode(text)
    assert imu.get_yaw_rate_axis_mode() == _AXES[word]


@given(st.text(max_size=12))
def test_any_text_is_either_an_axis_or_refused_with_its_quote(text):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("-y")
    try:
        imu.set_yaw_rate_axis_mode(text)
    except ValueError as e:
        assert str(e) == INVALID.format(text)
        assert imu.get_yaw_rate_axis_mode() == "body_y"
    else:
        assert imu.get_yaw_rate_axis_mode() in {"world_z", "body_x", "body_y", "body_z"}
