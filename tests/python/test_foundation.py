"""tarvik.foundation: the value types shared with tarvik.hal."""

import math

import pytest

from tarvik import foundation


def test_pose_fields_equality_and_repr():
    pose = foundation.Pose(1.0, 2.0, heading=0.5)
    assert (pose.x, pose.y, pose.z, pose.heading) == (1.0, 2.0, 0.0, 0.5)
    pose.z = 3.0
    assert pose == foundation.Pose(1.0, 2.0, 3.0, 0.5)
    assert pose != foundation.Pose()
    assert repr(foundation.Pose()) == "Pose(x=0.0, y=0.0, z=0.0, heading=0.0)"


def test_motor_calibration_holds_values_without_checking():
    c = foundation.MotorCalibration()
    assert (c.ticks_to_rad, c.vel_lpf_alpha, c.pid_gains) == (2 * math.pi / 1440, 0.5, None)
    c = foundation.MotorCalibration(ticks_to_rad=-1.0, pid_gains=(1, 2, 3))
    assert c.pid_gains == (1.0, 2.0, 3.0)
    c.pid_gains = None
    assert c.pid_gains is None
    assert repr(c) == "MotorCalibration(ticks_to_rad=-1.0, vel_lpf_alpha=0.5, pid_gains=None)"
    with pytest.raises(TypeError):
        c.pid_gains = (1.0, 2.0)


@pytest.mark.parametrize(
    "make",
    [
        lambda: foundation.DifferentialKinematics(0.0, 0.15),
        lambda: foundation.DifferentialKinematics(0.03, math.nan),
        lambda: foundation.MecanumKinematics(0.03, 0.15, -1.0),
        lambda: foundation.MecanumKinematics(math.inf, 0.15, 0.15),
    ],
)
def test_kinematics_refuse_bad_lengths(make):
    with pytest.raises(ValueError):
        make()


def test_kinematics_share_the_interface():
    assert isinstance(foundation.DifferentialKinematics(0.03, 0.15), foundation.IKinematics)
    assert isinstance(foundation.MecanumKinematics(0.03, 0.15, 0.12), foundation.IKinematics)
    with pytest.raises(TypeError):
        foundation.IKinematics()
