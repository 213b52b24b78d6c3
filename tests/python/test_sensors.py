"""Analog and digital sensors, and the ports they claim."""

import pytest
from conftest import log_lines, run_python

from tarvik import hal, sim


@pytest.mark.parametrize(
    "cls, bad, good",
    [
        (hal.AnalogSensor, [6, -1, 1000], [0, 5]),
        (hal.DigitalSensor, [16, -1], [0, 15]),
    ],
)
def test_port_range(cls, bad, good):
    for port in bad:
        with pytest.raises(IndexError, match="^Port number out of range$"):
            cls(port)
    for port in good:
        assert cls(port=port).port == port


def test_fresh_readings_without_a_world():
    for port in range(6):
        assert {hal.AnalogSensor(port).read() for _ in range(20)} <= {511, 512}
    for port in range(16):
        assert hal.DigitalSensor(port).read() is False


def test_injected_values_are_read_back():
    sim.set_analog(3, 100)
    sim.set_digital(7, True)
    try:
        assert hal.AnalogSensor(3).read() in (99, 100, 101)
        assert hal.DigitalSensor(7).read() is True
    finally:
        sim.set_analog(3, 512)
        sim.set_digital(7, False)


def test_port_is_read_only():
    sensor = hal.AnalogSensor(3)
    with pytest.raises(AttributeError):
        sensor.port = 4


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: sim.set_analog(6, 10), IndexError),
        (lambda: sim.set_analog(0, 1024), ValueError),
        (lambda: sim.set_analog(0, -1), ValueError),
        (lambda: sim.set_digital(16, True), IndexError),
        (lambda: sim.motor_register(4), IndexError),
        (lambda: sim.servo_register(-1), IndexError),
    ],
)
def test_register_tools_check_their_arguments(call, error):
    with pytest.raises(error):
        call()


def test_claimed_ports_warn_once_per_kind_and_release_on_collection():
    result = run_python(
        """
        import gc
        from tarvik import hal, sim
        sim.enable_logging()
        a = hal.AnalogSensor(0)
        b = hal.AnalogSensor(0)          # warns
        d = hal.DigitalSensor(0)         # another kind: no warning
        del b; gc.collect()              # releases port 0 although a still uses it
        c = hal.AnalogSensor(0)          # no warning
        m1 = hal.Motor(2)
        m2 = hal.Motor(2)                # warns
        s1 = hal.Servo(1)
        s2 = hal.Servo(1)                # warns
        d2 = hal.DigitalSensor(0)        # warns
        """
    )
    assert result.returncode == 0, result.stderr
    warnings = [msg for level, msg in log_lines(result.stdout) if level == "warning"]
    assert warnings == [
        "Analog port 0 is already in use!",
        "Motor port 2 is already in use!",
        "Servo port 1 is already in use!",
        "Digital port 0 is already in use!",
    ]


def test_no_log_output_unless_enabled():
    result = run_python(
        """
        from tarvik import hal
        a, b = hal.AnalogSensor(0), hal.AnalogSensor(0)
        m = hal.Motor(0); m.set_speed(10); m.brake()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
