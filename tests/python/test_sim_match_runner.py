"""python -m tarvik.sim with --robot: a match of several robots, each
robot's program in a process of its own, in lock-step."""

from __future__ import annotations

import csv
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

MATCH = """
name = "match"
table = [240.0, 120.0]

[[robots]]
name = "red"
start = [30.0, 60.0, 0.0]
sensors = [ { kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 } ]

[[robots]]
name = "blue"
start = [210.0, 60.0, 3.14159]
sensors = [ { kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 } ]
"""

# Drives ahead at full speed, polling its range sensor every 10 ms; writes
# its process id first, so that a test can tell it is gone afterwards.
DRIVER = """
import os, sys, time
from tarvik import _sim, hal, sim
open(sys.argv[1], "w").write(str(os.getpid()))
left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(0)
try:
    while True:
        left.set_speed(100)
        right.set_speed(100)
        front.read()
        time.sleep(0.01)
finally:
    # The registers as the stop left them, before the program's own off.
    print("at the stop", sim.motor_register(0), sim.motor_register(1), "latched", _sim.motors_latched(), flush=True)
    left.off()
    right.off()
    print("motors off")
"""

ENDINGS = {
    "raises": ("time.sleep(0.5)\nraise RuntimeError('boom')", "raised", "RuntimeError: boom"),
    "aborts": ("time.sleep(0.5)\nos.abort()", "crashed", "SIGABRT"),
    "is killed": ("time.sleep(0.5)\nos.kill(os.getpid(), signal.SIGKILL)", "crashed", "SIGKILL"),
    "spins": ("time.sleep(0.5)\nwhile True:\n    pass", "hung", "took no part for 1 s"),
}


@pytest.fixture
def match(tmp_path):
    (tmp_path / "match.toml").write_text(MATCH)
    (tmp_path / "driver.py").write_text(DRIVER)
    return tmp_path


def _run(folder, *args, timeout=60.0):
    return subprocess.run(
        [sys.executable, "-m", "tarvik.sim", "--world", folder / "match.toml", "--fast", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=folder,
    )


def _drivers(folder):
    return ["--robot", "red=driver.py", "--robot", "blue=driver.py", "--args", "red=red.pid", "--args", "blue=blue.pid"]


def _gone(pid_file) -> bool:
    try:
        os.kill(int(pid_file.read_text()), 0)
    except ProcessLookupError:
        return True
    return False


def _rows(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


def test_robots_meet_head_on_and_both_see_the_contact(match):
    done = _run(match, *_drivers(match), "--duration", 4, "--trace", "m.csv", "--summary", "m.json")
    assert done.returncode == 0, done.stderr
    assert "[red] motors off" in done.stdout and "[blue] motors off" in done.stdout
    robots = json.loads((match / "m.json").read_text())["robots"]
    assert {name: robot["status"] for name, robot in robots.items()} == {"red": "duration", "blue": "duration"}
    assert all(robot["contacts"] >= 1 and robot["robot_contacts"] == 1 for robot in robots.values())
    assert robots["blue"]["final_pose"][0] - robots["red"]["final_pose"][0] == pytest.approx(20.0, abs=1e-3)
    rows = _rows(match / "m.csv")
    for row in rows:
        assert float(row["blue_x"]) - float(row["red_x"]) >= 20.0 - 1e-3
    # Pressed together, each range sensor reads the other robot at contact.
    assert rows[-2]["red_a0"] == rows[-2]["blue_a0"] == "0"
    assert rows[-1]["red_m0_duty"] == rows[-1]["blue_m0_duty"] == "0"


def test_the_picture_draws_every_robot_in_its_colour_with_its_name(match):
    import xml.etree.ElementTree as ET

    done = _run(match, *_drivers(match), "--duration", 4, "--svg", "m.svg", "--summary", "m.json")
    assert done.returncode == 0, done.stderr
    robots = json.loads((match / "m.json").read_text())["robots"]
    svg = ET.parse(match / "m.svg").getroot()
    groups = {g.get("data-name"): g for g in svg.iter("{http://www.w3.org/2000/svg}g") if g.get("data-name")}
    assert set(groups) == {"red", "blue"}
    style = svg.find("{http://www.w3.org/2000/svg}style").text
    colours = set()
    for name, group in groups.items():
        final = next(g for g in group.iter("{http://www.w3.org/2000/svg}g") if g.get("class") == "final")
        assert float(final.get("data-x")) == pytest.approx(robots[name]["final_pose"][0], abs=1e-3)
        assert [t.text for t in group.iter("{http://www.w3.org/2000/svg}text")] == [name]
        colours.add(re.search(rf"\.{group.get('class')} \.path\{{stroke:([^}}]+)\}}", style).group(1))
    assert len(colours) == 2


def test_same_seed_gives_byte_identical_traces_also_on_a_loaded_host(match):
    def trace(index: int) -> bytes:
        name = f"m{index}.csv"
        done = _run(match, *_drivers(match), "--duration", 3, "--seed", 3, "--trace", name)
        assert done.returncode == 0, done.stderr
        return (match / name).read_bytes()

    first = trace(0)
    assert all(trace(i) == first for i in range(1, 10))
    burners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(max(2, (os.cpu_count() or 2) // 2))
    ]
    try:
        assert trace(9) == first
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_a_robot_whose_program_fails_stands_and_the_other_runs_on(match, ending):
    body, status, error = ENDINGS[ending]
    (match / "failing.py").write_text(
        "import os, signal, sys, time\nopen(sys.argv[1], 'w').write(str(os.getpid()))\n" + textwrap.dedent(body)
    )
    done = _run(
        match,
        "--robot", "red=driver.py", "--args", "red=red.pid",
        "--robot", "blue=failing.py", "--args", "blue=blue.pid",
        "--duration", 3, "--hang", 1, "--summary", "m.json",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    robots = json.loads((match / "m.json").read_text())["robots"]
    assert robots["red"]["status"] == "duration"
    assert robots["red"]["simulated_s"] == 3.0
    assert robots["blue"]["status"] == status
    assert error in robots["blue"]["error"]
    assert _gone(match / "red.pid") and _gone(match / "blue.pid")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_every_program_with_its_motors_off(match, signum):
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", "--world", "match.toml", *_drivers(match)]
        + ["--trace", "m.csv", "--summary", "m.json"],
        cwd=match,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 30
    while not ((match / "red.pid").exists() and (match / "blue.pid").exists()) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    runner.send_signal(signum)
    out, err = runner.communicate(timeout=60)
    assert runner.returncode == -signum, err
    for name in ("red", "blue"):
        assert f"[{name}] at the stop (0, 0) (0, 0) latched True" in out
        assert f"[{name}] motors off" in out
    summary = json.loads((match / "m.json").read_text())
    assert summary["status"] == "signal"
    assert {robot["status"] for robot in summary["robots"].values()} == {"signal"}
    last = _rows(match / "m.csv")[-1]
    assert last["red_m0_duty"] == last["red_m1_duty"] == last["blue_m0_duty"] == last["blue_m1_duty"] == "0"
    assert _gone(match / "red.pid") and _gone(match / "blue.pid")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--robot", "red=driver.py"], "robot 'blue' needs a program"),
        (["--robot", "red=driver.py", "--robot", "blue=driver.py", "--robot", "green=driver.py"], "no robot 'green'"),
        (["--robot", "red=driver.py", "--robot", "blue=missing.py"], "program not found: missing.py"),
        (["--robot", "red=driver.py", "--robot", "blue=driver.py", "--stop-on-zone", "goal"], "no zone 'goal'"),
    ],
)
def test_bad_input_ends_with_status_2_before_any_program_starts(match, args, message):
    done = _run(match, *args, "--duration", 1)
    assert done.returncode == 2
    assert message in done.stderr


def test_robot_sim_match_gives_each_robot_its_outcome(match, robot_sim):
    (match / "stop.py").write_text("raise SystemExit(3)\n")
    outcomes = robot_sim.match(
        {"red": match / "driver.py", "blue": match / "stop.py"},
        world=match / "match.toml",
        duration=2,
        args={"red": [str(match / "red.pid")]},
    )
    assert outcomes["red"].status == "duration" and outcomes["red"].simulated == 2.0
    assert outcomes["blue"].status == "exit" and outcomes["blue"].exit_code == 3
    assert outcomes["red"].summary["final_pose"][0] > 100.0  # drove on, up to blue standing where it ended
    text = MATCH.replace("table = [240.0, 120.0]\n", "table = [240.0, 120.0]\n" + ZONES, 1)
    (match / "zones.toml").write_text(text)
    stopped = robot_sim.match(
        {"red": match / "driver.py", "blue": match / "stop.py"},
        world=match / "zones.toml",
        duration=4,
        args={"red": [str(match / "red.pid")]},
        stop_on_zone="left",
    )
    assert stopped["red"].status == "zone" and stopped["red"].simulated < 4.0
    assert stopped["blue"].status == "exit"  # its program had ended before


STANDER = """
import time
while True:
    time.sleep(0.01)
"""


def test_a_match_with_pieces_is_refused_before_any_program_starts(match):
    text = MATCH.replace(
        "\n[[robots]]", '\n[[pieces]]\nname = "can"\nx = 120.0\ny = 60.0\nradius = 3.0\n\n[[robots]]', 1
    )
    (match / "match.toml").write_text(text)
    done = _run(match, *_drivers(match), "--duration", 5, "--summary", "m.json")
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert "pieces are simulated with one robot only" in line
    assert not (match / "red.pid").exists() and not (match / "m.json").exists()


ZONES = (
    'zones = [ { name = "left", x1 = 60.0, y1 = 0.0, x2 = 100.0, y2 = 120.0 },\n'
    '          { name = "right", x1 = 140.0, y1 = 0.0, x2 = 180.0, y2 = 120.0 } ]\n'
)


# Who drives, where blue starts, the --stop-on-zone given, the robot whose
# pose point enters last (and so ends the match), and the zone edge it
# crosses.
STOPS = [
    ("red", 210.0, "left", "red", 60.0),
    ("both", 210.0, "left:red,blue", None, None),  # they meet at x = 120: never both in left
    ("red", 170.0, "right:red,blue", "red", 140.0),  # blue stands in it: red's entry ends it
    ("blue", 210.0, "right", "blue", 180.0),  # blue, later in the order, ends it
]


@pytest.mark.parametrize(("drivers", "blue_x", "zone", "ender", "edge"), STOPS)
def test_stop_on_zone_ends_every_program_with_its_motors_off(match, drivers, blue_x, zone, ender, edge):
    text = MATCH.replace("table = [240.0, 120.0]\n", "table = [240.0, 120.0]\n" + ZONES, 1)
    text = text.replace("start = [210.0, 60.0, 3.14159]", f"start = [{blue_x}, 60.0, 3.14159]")
    (match / "match.toml").write_text(text)
    (match / "stander.py").write_text(STANDER)
    programs = {name: "driver.py" if drivers in (name, "both") else "stander.py" for name in ("red", "blue")}
    args = [arg for name, program in programs.items() for arg in ("--robot", f"{name}={program}")]
    args += [
        arg for name, program in programs.items() if program == "driver.py" for arg in ("--args", f"{name}={name}.pid")
    ]
    done = _run(match, *args, "--duration", 4, "--stop-on-zone", zone, "--trace", "m.csv", "--summary", "m.json")
    assert done.returncode == 0, done.stderr
    summary = json.loads((match / "m.json").read_text())
    robots = summary["robots"]
    for name, program in programs.items():
        if program == "driver.py":
            assert f"[{name}] motors off" in done.stdout
    last = _rows(match / "m.csv")[-1]
    assert last["red_m0_duty"] == last["red_m1_duty"] == last["blue_m0_duty"] == last["blue_m1_duty"] == "0"
    if ender is None:
        assert {robot["status"] for robot in robots.values()} == {"duration"}
        assert summary["simulated_s"] == 4.0
        return
    assert {robot["status"] for robot in robots.values()} == {"zone"}
    ended = robots[ender]["simulated_s"]
    assert ended < 4.0 and summary["simulated_s"] <= ended + 0.0101
    for robot in robots.values():
        # The robot that ended it at its tick, every other on its first tick
        # that ends then or later (both programs sleep 10 ms at a time).
        assert ended <= robot["simulated_s"] <= ended + 0.0101
    # The pose point (its centre) crossed the zone's edge in that tick.
    x = robots[ender]["final_pose"][0]
    assert x == pytest.approx(edge, abs=0.5)  # a tick at full speed is 0.45 cm


READER = """
import time
from tarvik import hal
front = hal.AnalogSensor(0)
while True:
    front.read()
    time.sleep(0.0137)
"""


def test_two_robots_that_only_read_see_the_same_world_at_every_tick(match):
    # Mirror images of each other, 100 cm apart front to front, reading at
    # times of their own: each sees the other where the other sees it.
    text = MATCH.replace("[30.0, 60.0, 0.0]", "[60.0, 60.0, 0.0]").replace(
        "[210.0, 60.0, 3.14159]", "[180.0, 60.0, 3.14159265358979]"
    )
    (match / "match.toml").write_text(text)
    (match / "reader.py").write_text(READER)
    done = _run(match, "--robot", "red=reader.py", "--robot", "blue=reader.py", "--duration", 2, "--trace", "m.csv")
    assert done.returncode == 0, done.stderr
    rows = _rows(match / "m.csv")
    assert len(rows) > 100
    assert all(row["red_a0"] == row["blue_a0"] for row in rows)


def test_a_standing_robot_sees_the_other_robot_come_near(match):
    # Red never moves, so its pose stays the same bit for bit: what its
    # range sensor reads must still follow blue driving up to it.
    (match / "stander.py").write_text(
        textwrap.dedent(
            """
            import time
            from tarvik import hal
            front = hal.AnalogSensor(0)
            readings = []
            try:
                while True:
                    readings.append(front.read())
                    time.sleep(0.01)
            finally:
                print(f"first {readings[0]} last {readings[-1]}")
            """
        )
    )
    done = _run(
        match,
        "--robot", "red=stander.py", "--robot", "blue=driver.py", "--args", "blue=blue.pid",
        "--duration", 8, "--trace", "m.csv",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    rows = _rows(match / "m.csv")
    assert {row["red_x"] for row in rows} == {rows[0]["red_x"]}
    assert rows[0]["red_a0"] != rows[-2]["red_a0"] == "0"  # blue pressed against it at the end
    first, last = re.search(r"\[red\] first (\S+) last (\S+)", done.stdout).groups()
    assert first != last == "0"
