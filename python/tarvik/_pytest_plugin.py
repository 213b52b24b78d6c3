"""The ``robot_sim`` fixture as pytest loads it for every session (entry
point ``pytest11``); see :mod:`tarvik.sim.testing`.

It lives outside ``tarvik.sim`` and imports nothing of the hardware layer
until a test asks for the fixture: importing ``tarvik.hal`` arms the robot's
emergency stop, which takes Ctrl-C over, and a pytest session that does not
simulate a robot keeps its own.
"""

import pytest


@pytest.fixture
def robot_sim(request):
    """The simulated robot on the manual clock, seeded; detached, on the
    steady clock and with every motor off again after the test. Relative
    paths of world files and scripts are taken from the test file's folder."""
    from tarvik.sim.testing import RobotSim

    robot = RobotSim(base=request.path.parent)
    try:
        yield robot
    finally:
        robot.close()
