"""Servos: positions and modes in the mock registers."""

import math

import pytest
from conftest import log_lines, run_python

from tarvik import hal, sim

FULLY_DISABLED, DISABLED, ENABLED = 0, 1, 2


@pytest.mark.parametrize(
    "position, register, readback",
    [
        (90.7, (ENABLED, 90), 90.69999694824219),
        (-10.5, (ENABLED, 65526), -10.5),
        (0.99, (ENABLED, 0), 0.9900000095367432),
        (65536.0 + 7, (ENABLED, 7), 65543.0),
        (1e12, (ENABLED, 2147483520 & 0xFFFF), 999999995904.0),  # saturates, then the low 16 bits
    ],
)
def test_set_position(position, register, readback):
    servo = hal.Servo(0)
    servo.set_position(position)
    assert sim.servo_register(0) == register
    assert servo.get_position() == readback


def test_non_finite_position_is_refused():
    servo = hal.Servo(2)
    servo.set_position(30)
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError):
            servo.set_position(bad)
    assert (servo.get_position(), sim.servo_register(2)) == (30.0, (ENABLED, 30))


def test_new_servo_sends_nothing_and_starts_at_zero():
    before = sim.servo_register(3)
    servo = hal.Servo(3)
    assert servo.get_position() == 0.0
    assert sim.servo_register(3) == before


def test_enable_disable_keep_the_position():
    servo = hal.Servo(1)
    servo.set_position(90)
    servo.disable()
    assert sim.servo_register(1) == (DISABLED, 90)
    servo.enable()
    assert sim.servo_register(1) == (ENABLED, 90)


def test_fully_disable_all_leaves_objects_alone():
    servos = [hal.Servo(p) for p in range(4)]
    for i, s in enumerate(servos):
        s.set_position(10 * (i + 1))
    hal.Servo.fully_disable_all()
    assert [sim.servo_register(p) for p in range(4)] == [(FULLY_DISABLED, 0)] * 4
    assert [s.get_position() for s in servos] == [10.0, 20.0, 30.0, 40.0]


def test_smooth_position_moves_at_once():
    servo = hal.Servo(0)
    servo.set_smooth_position(45.0, 10.0)
    assert sim.servo_register(0) == (ENABLED, 45)
    servo.set_smooth_position(target_deg=12.5, speed_deg_per_sec=1.0, easing=0)
    assert (sim.servo_register(0), servo.get_position()) == ((ENABLED, 12), 12.5)
    assert "easing: int = 3" in hal.Servo.set_smooth_position.__doc__


@pytest.mark.parametrize("port", [5, -1])
def test_port_out_of_range(port):
    with pytest.raises(IndexError, match="^Port number out of range$"):
        hal.Servo(port)


def test_port_four_reaches_no_register():
    before = [sim.servo_register(p) for p in range(4)]
    hal.Servo(4).set_position(33)
    assert [sim.servo_register(p) for p in range(4)] == before


def test_destruction_frees_the_port_without_a_command():
    result = run_python(
        """
        import gc
        from tarvik import hal, sim
        sim.enable_logging()
        s = hal.Servo(1); s.set_position(20)
        del s; gc.collect()
        print(sim.servo_register(1))
        t = hal.Servo(1)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "(2, 20)" in result.stdout
    # Only the exit's emergency stop logs; servos write no lines.
    assert log_lines(result.stdout) == [("info", "Mock Motor disableAll executed")]
