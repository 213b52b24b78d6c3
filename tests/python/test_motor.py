"""Motors: commands in the mock registers, calibration, the BEMF guard, logs."""

import gc
import math
import re

import pytest
from conftest import log_lines, run_python

from tarvik import foundation, hal, sim

OFF, REVERSE, FORWARD = 0, 1, 2


@pytest.fixture(autouse=True)
def motors_off():
    yield
    hal.Motor.disable_all()
    sim.set_bemf_disabled(False)


@pytest.mark.parametrize(
    "inverted, percent, register",
    [
        (False, 100, (FORWARD, 400)),
        (False, -100, (REVERSE, 400)),
        (False, 0, (OFF, 0)),
        (False, 37, (FORWARD, 148)),
        (True, 50, (REVERSE, 200)),
        (True, -1, (FORWARD, 4)),
        (True, 0, (OFF, 0)),
    ],
)
def test_set_speed_lands_in_the_register(inverted, percent, register):
    motor = hal.Motor(0, inverted=inverted)
    motor.set_speed(percent)
    assert sim.motor_register(0) == register


@pytest.mark.parametrize("percent", [101, -101, 1000])
def test_speed_out_of_range_leaves_the_register(percent):
    motor = hal.Motor(1)
    motor.set_speed(30)
    with pytest.raises(IndexError, match="^speed -100 - 100$"):
        motor.set_speed(percent)
    assert sim.motor_register(1) == (FORWARD, 120)


@pytest.mark.parametrize(
    "inverted, velocity, register",
    [(False, 800, (FORWARD, 800)), (True, 30, (REVERSE, 30)), (False, -5, (REVERSE, 5)), (True, 0, (OFF, 0))],
)
def test_set_velocity(inverted, velocity, register):
    motor = hal.Motor(3, inverted=inverted)
    motor.set_velocity(velocity=velocity)
    assert sim.motor_register(3) == register


@pytest.mark.parametrize("port", [5, -1, 99])
def test_port_out_of_range(port):
    with pytest.raises(IndexError, match="^Port number out of range$"):
        hal.Motor(port)


def test_port_four_exists_but_reaches_no_register():
    before = [sim.motor_register(p) for p in range(4)]
    motor = hal.Motor(4)
    motor.set_speed(80)
    motor.set_velocity(100)
    assert [sim.motor_register(p) for p in range(4)] == before
    assert (motor.get_position(), motor.get_bemf(), motor.is_done()) == (0, 0, True)


def test_reads_without_a_world_and_no_op_moves():
    motor = hal.Motor(2)
    motor.set_speed(60)
    motor.move_to_position(goal_position=1000, velocity=50)
    motor.move_relative(delta_position=-10, velocity=5)
    motor.reset_position_counter()
    assert (motor.get_position(), motor.get_bemf(), motor.is_done()) == (0, 0, True)
    assert sim.motor_register(2) == (FORWARD, 240)


def test_brake_off_and_collection_stop_the_port():
    motor = hal.Motor(0)
    for stop in (motor.brake, motor.off):
        motor.set_speed(70)
        stop()
        assert sim.motor_register(0) == (OFF, 0)
    motor.set_speed(70)
    del motor, stop
    gc.collect()
    assert sim.motor_register(0) == (OFF, 0)


def test_disable_all_and_enable_all():
    for port in range(4):
        hal.Motor(port).set_speed(50)  # collected at once, which brakes; command again below
    motors = [hal.Motor(p) for p in range(4)]
    for m in motors:
        m.set_speed(50)
    hal.Motor.enable_all()
    assert all(sim.motor_register(p) == (FORWARD, 200) for p in range(4))
    hal.Motor.disable_all()
    assert all(sim.motor_register(p) == (OFF, 0) for p in range(4))
    assert hal.Motor.send_heartbeat() is None


BAD_TICKS = "MotorCalibration: ticks_to_rad must be > 0"
BAD_ALPHA = "MotorCalibration: vel_lpf_alpha must be in [0, 1]"
BAD_GAINS = "MotorCalibration: pid gains must be finite"


@pytest.mark.parametrize(
    "fields, message",
    [
        (dict(ticks_to_rad=0.0), BAD_TICKS),
        (dict(ticks_to_rad=math.nan, vel_lpf_alpha=7.0), BAD_TICKS),
        (dict(vel_lpf_alpha=1.0000001), BAD_ALPHA),
        (dict(vel_lpf_alpha=-0.1), BAD_ALPHA),
        (dict(pid_gains=(math.inf, 0.0, 0.0)), BAD_GAINS),
        (dict(pid_gains=(0.0, 0.0, math.nan)), BAD_GAINS),
    ],
)
def test_bad_calibration_is_refused_and_changes_nothing(fields, message):
    bad = foundation.MotorCalibration(**fields)
    # At construction the calibration is checked before the port.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        hal.Motor(7, calibration=bad)
    motor = hal.Motor(1, calibration=foundation.MotorCalibration(ticks_to_rad=0.01))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        motor.set_calibration(bad)
    assert motor.get_calibration().ticks_to_rad == 0.01


def test_calibration_is_copied_both_ways():
    given = foundation.MotorCalibration(vel_lpf_alpha=0.25, pid_gains=(-5.0, 0.0, 1e-310))
    motor = hal.Motor(0, calibration=given)
    given.vel_lpf_alpha = 0.9
    copy = motor.get_calibration()
    assert (copy.vel_lpf_alpha, copy.pid_gains) == (0.25, (-5.0, 0.0, 1e-310))
    copy.ticks_to_rad = 1.0
    assert motor.get_calibration().ticks_to_rad == pytest.approx(2 * math.pi / 1440)
    motor.set_calibration(copy)
    assert motor.get_calibration().ticks_to_rad == 1.0
    default = hal.Motor(1).get_calibration()
    assert (default.ticks_to_rad, default.vel_lpf_alpha, default.pid_gains) == (0.004363323129985824, 0.5, None)


def test_bemf_guard():
    motor = hal.Motor(0)
    sim.set_bemf_disabled(True)
    with pytest.raises(RuntimeError) as caught:
        motor.get_position()
    assert str(caught.value) == (
        "Motor::getPosition: BEMF is disabled (speed mode active). Distance/angle-based "
        "termination is unavailable. Provide an explicit until-condition instead."
    )
    assert motor.get_bemf() == 0  # BEMF reads are not guarded
    sim.set_bemf_disabled(False)
    assert motor.get_position() == 0


def test_properties_and_class_shape():
    motor = hal.Motor(3, True)
    assert (motor.port, motor.inverted) == (3, True)
    assert isinstance(motor, hal.IMotor)
    with pytest.raises(AttributeError):
        motor.port = 1
    with pytest.raises(TypeError):
        hal.IMotor()


DOCS = {
    "set_velocity": "Set velocity target in BEMF units - firmware handles PID",
    "move_to_position": "Move to absolute position at given velocity",
    "move_relative": "Move relative position at given velocity",
    "get_bemf": "Read current BEMF velocity value from firmware",
    "is_done": "Check if position move is complete",
    "off": "Disable motor completely (no power, no brake — free-spinning)",
    "reset_position_counter": "Reset the position counter to zero",
}
MOTOR_DOCS = {
    "off": DOCS["off"],
    "reset_position_counter": DOCS["reset_position_counter"],
    "set_calibration": "Update motor calibration (including ticks_to_rad)",
}
METHODS = [
    "set_speed",
    "set_velocity",
    "move_to_position",
    "move_relative",
    "get_position",
    "get_bemf",
    "is_done",
    "brake",
    "off",
    "reset_position_counter",
    "get_calibration",
    "set_calibration",
]


def _doc_body(function):
    """The docstring text after pybind11's signature line."""
    lines = function.__doc__.split("\n", 2)
    return lines[2] if len(lines) > 2 else ""


@pytest.mark.parametrize("cls, docs", [(hal.IMotor, DOCS), (hal.Motor, MOTOR_DOCS)])
def test_docstrings(cls, docs):
    for name in METHODS:
        assert name in cls.__dict__, name
        assert _doc_body(cls.__dict__[name]).rstrip("\n") == docs.get(name, ""), name
    assert _doc_body(hal.Motor.send_heartbeat).rstrip("\n") == (
        "Send a heartbeat to brelix to keep the hardware watchdog alive."
    )
    assert "percent: int" in hal.Motor.set_speed.__doc__


@pytest.mark.parametrize("cls", [hal.IMotor, hal.Motor])
def test_each_class_defines_its_methods_for_its_own_instances(cls):
    for name in METHODS:
        assert cls.__dict__[name].__doc__.startswith(f"{name}(self: tarvik.hal.{cls.__name__}"), name


def test_log_lines_and_their_order():
    result = run_python(
        """
        import gc
        from tarvik import foundation, hal, sim
        sim.enable_logging()
        gains = foundation.MotorCalibration(pid_gains=(1.0, 0.1, 0.0))
        m = hal.Motor(2, calibration=gains)
        m.set_speed(40)                      # no line
        m.set_velocity(10)                   # no line
        m.set_calibration(foundation.MotorCalibration(pid_gains=(2.5, 0.0, 0.0)))
        m.set_calibration(foundation.MotorCalibration())   # no gains: no gains line
        m.off()
        hal.Motor.enable_all()
        del m; gc.collect()
        sim.shutdown_logging()
        """
    )
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stdout) == [
        ("info", "Mock Motor ctor port=2 inverted=false"),
        ("info", "Mock Motor port=2 setFirmwarePidGains kp=1 ki=0.1 kd=0"),
        ("info", "Mock Motor port=2 setFirmwarePidGains kp=2.5 ki=0 kd=0"),
        ("info", "Mock Motor port=2 setCalibration ticks_to_rad=0.004363323129985824"),
        ("info", "Mock Motor port=2 setCalibration ticks_to_rad=0.004363323129985824"),
        ("info", "Mock Motor port=2 off"),
        ("info", "Mock Motor enableAll executed (no-op on mock)"),
        ("info", "Mock Motor port=2 brake"),
    ]


def test_log_level_per_file():
    result = run_python(
        """
        from tarvik import hal, sim
        sim.enable_logging()
        sim.set_file_level("Motor", 4)   # the mock motor's file: errors only
        m = hal.Motor(0); m.brake()
        sim.clear_levels()
        m.off()
        sim.shutdown_logging()
        """
    )
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stdout) == [("info", "Mock Motor port=0 off")]
