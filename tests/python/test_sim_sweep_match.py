"""python -m tarvik.sim.sweep over matches: one row per match, each
robot's columns under its name."""

from __future__ import annotations

import csv
import json
import re
import subprocess
import sys

import pytest

MATCH = """
name = "match"
table = [240.0, 120.0]
zones = [ { name = "goal", x1 = 150.0, y1 = 0.0, x2 = 190.0, y2 = 120.0 } ]

[[robots]]
name = "red"
start = [30.0, 60.0, 0.0]

[[robots]]
name = "blue"
start = [210.0, 30.0, 3.14159]
"""

# Drives ahead at --speed (red's wheels slip, as the seed draws it).
DRIVER = """
import argparse, time
from tarvik import hal
parser = argparse.ArgumentParser()
parser.add_argument("--speed", type=int, default=50)
parser.add_argument("--name", default="")
speed = parser.parse_args().speed
left, right = hal.Motor(0), hal.Motor(1)
try:
    while True:
        left.set_speed(speed)
        right.set_speed(speed)
        time.sleep(0.01)
finally:
    left.off()
    right.off()
"""


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "match.toml").write_text(
        MATCH.replace("start = [30.0, 60.0, 0.0]", "start = [30.0, 60.0, 0.0]\nwheel_slip = 0.05")
    )
    (tmp_path / "driver.py").write_text(DRIVER)
    return tmp_path


def _sweep(folder, *args):
    return subprocess.run(
        [sys.executable, "-m", "tarvik.sim.sweep", "--world", "match.toml", *args],
        cwd=folder, capture_output=True, text=True, timeout=120,
    )  # fmt: skip


def test_a_sweep_of_matches_gives_each_robot_its_columns(folder):
    done = _sweep(
        folder, "--robot", "blue=driver.py", "--robot", "red=driver.py", "--args", "blue=--name 'the blue one'",
        "--seeds", "2", "--param", "speed=40,80", "--duration", "3", "--stop-on-zone", "goal", "--out", "out.csv",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    with open(folder / "out.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    header = list(rows[0])
    assert header[:6] == ["world", "speed", "seed", "status", "simulated_s", "zone_goal_s"]
    assert header.index("red_status") < header.index("blue_status")  # the world's order, not the flags'
    assert {"red_final_x", "red_robot_contacts", "blue_zone_goal_s", "error", "real_s"} <= set(header)
    for row in rows:
        # Each row is the match the runner gives for that seed and speed.
        summary = folder / f"{row['speed']}-{row['seed']}.json"
        direct = subprocess.run(
            [sys.executable, "-m", "tarvik.sim", "--world", "match.toml", "--fast", "--seed", row["seed"],
             "--duration", "3", "--stop-on-zone", "goal", "--summary", summary,
             "--robot", "red=driver.py", "--robot", "blue=driver.py",
             "--args", f"red=--speed {row['speed']}", "--args", f"blue=--name 'the blue one' --speed {row['speed']}"],
            cwd=folder, capture_output=True, text=True, timeout=60,
        )  # fmt: skip
        assert direct.returncode == 0, direct.stderr
        robots = json.loads(summary.read_text())["robots"]
        for name in ("red", "blue"):
            assert row[f"{name}_status"] == robots[name]["status"]
            assert float(row[f"{name}_final_x"]) == robots[name]["final_pose"][0]
            entered = robots[name]["zones"]["goal"]
            assert row[f"{name}_zone_goal_s"] == ("" if entered is None else repr(entered))
    # Blue, 20 cm from the goal, enters it first and ends every match; the
    # match's zone time is the first robot's.
    assert all(row["red_status"] == row["blue_status"] == "zone" for row in rows)
    assert all(row["zone_goal_s"] == row["blue_zone_goal_s"] != "" and row["red_zone_goal_s"] == "" for row in rows)
    assert rows[0]["red_final_x"] != rows[1]["red_final_x"]  # the seeds' wheel slip differs


def test_the_pictures_of_a_sweep_of_matches_draw_each_robots_paths(folder):
    done = _sweep(
        folder, "--robot", "red=driver.py", "--robot", "blue=driver.py", "--seeds", "2", "--param", "speed=40,80",
        "--duration", "2", "--out", "out.csv", "--pictures", "pictures", "--report", "report.html",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    with open(folder / "out.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    for robot in ("red", "blue"):
        svg = (folder / "pictures" / f"match-{robot}.svg").read_text()
        titles = re.findall(r'<path class="run"[^>]*><title>([^<]*)</title>', svg)
        assert sorted(titles) == sorted(
            f"seed {r['seed']}, speed {r['speed']}: {robot} {r[f'{robot}_status']}" for r in rows
        )
        # Each path ends where the robot ended.
        ends = [
            re.findall(r"(-?[\d.]+),(-?[\d.]+)", d)[-1] for d in re.findall(r'<path class="run"[^>]* d="([^"]*)"', svg)
        ]
        left = float(re.search(r'data-left="(-?[\d.]+)"', svg).group(1))
        assert sorted(float(x) + left for x, _y in ends) == pytest.approx(
            sorted(float(r[f"{robot}_final_x"]) for r in rows), abs=0.02
        )
    page = (folder / "report.html").read_text()
    assert page.count('<figure class="overlay">') == 2
    assert "red: every run\u2019s path" in page and "blue: every run\u2019s path" in page


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--robot", "red=driver.py"], "its robots are red, blue, the sweep's red"),
        (["driver.py", "--robot", "red=driver.py", "--robot", "blue=driver.py"], "not both"),
        (["--robot", "red=driver.py", "--robot", "blue=gone.py"], "program not found: gone.py"),
        (["driver.py"], "holds a match: give each robot's program"),
        (["--robot", "red=driver.py", "--robot", "blue=driver.py", "--input", "9=1@0.5"], "--input is not taken"),
    ],
)
def test_a_faulty_sweep_of_matches_runs_nothing(folder, args, message):
    done = _sweep(folder, *args, "--seeds", "1", "--out", "out.csv")
    assert done.returncode == 2
    assert message in done.stderr
    assert not (folder / "out.csv").exists()
