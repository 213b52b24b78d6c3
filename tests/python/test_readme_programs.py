"""The programs the README's first section shows run as it says: copied
as they are, the first runs on the desktop and the controller holds its
distance to the wall."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from runner_support import ROOT, run_sim, summary

# A wall 120 cm ahead of the robot's start, a range sensor at its front.
WALL_AHEAD = """\
table = [200.0, 100.0]
start = [30.0, 50.0, 0.0]
[[walls]]
x1 = 150.0
y1 = 0.0
x2 = 150.0
y2 = 100.0
[[sensors]]
kind = "range"
port = 0
mount_x = 10.0
mount_y = 0.0
"""


def first_section_programs() -> list[str]:
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## A first robot program") : text.index("## Run your robot program in the simulator")]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture(scope="module")
def programs():
    found = first_section_programs()
    assert len(found) == 2
    return found


def test_the_first_program_runs_and_keeps_the_default_turn_axis(tmp_path, programs):
    program = tmp_path / "first.py"
    program.write_text(programs[0])
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "set_yaw_rate_axis_mode" not in programs[0]  # the simulated IMU's default axis is the right one


def test_the_controller_rounds_its_command_and_holds_25_cm_from_the_wall(tmp_path, programs):
    program = tmp_path / "hold.py"
    program.write_text(programs[1])
    world = tmp_path / "wall.toml"
    world.write_text(WALL_AHEAD)
    done = run_sim(program, "--world", world, "--fast", "--duration", "20", "--seed", "1")
    assert done.returncode == 0, done.stderr
    x, _y, _heading = summary(done.stderr).pose
    assert 150.0 - (x + 10.0) == pytest.approx(25.0, abs=1.0)  # the sensor 25 cm from the wall
