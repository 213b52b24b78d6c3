"""Bump switches, the world's own inputs and servos that take time, through
the whole chain: the World and world files, the hal devices, the trace, the
runner's --input and the sweep."""

from __future__ import annotations

import csv
import json
import math
import re

import pytest
from runner_support import read_trace, run_sim, write_program
from sweep_support import run_sweep

from tarvik import hal, sim
from tarvik.sim import record
from tarvik.sim.trace import read_ticks

WALL_X = 100.0  # a thin wall across the table; the lever is 10 cm ahead of the pose point

BUMPER_WORLD = """
table = [200.0, 100.0]
start = [40.0, 50.0, 0.0]
servo_speed = 60.0

[[walls]]
x1 = 100.0
y1 = 0.0
x2 = 100.0
y2 = 100.0

[[bumpers]]
port = 0
x1 = 10.0
y1 = 7.5
x2 = 10.0
y2 = -7.5
name = "front"
"""

# Waits for the start button on digital port 9, then drives until the front
# bumper (port 0) closes, and stops.
START_BUTTON = """
import time
from tarvik import hal

button, bumper = hal.DigitalSensor(9), hal.DigitalSensor(0)
left, right = hal.Motor(0), hal.Motor(1)
while not button.read():
    time.sleep(0.01)
print(f"started {time.monotonic():.3f}")
left.set_speed(50)
right.set_speed(50)
while not bumper.read():
    time.sleep(0.01)
left.set_speed(0)
right.set_speed(0)
print(f"bumped {time.monotonic():.3f}")
"""


def bumper_world(pressed: bool = True) -> sim.World:
    world = sim.World(table=(200.0, 100.0), start=(40.0, 50.0, 0.0))
    world.add_wall(WALL_X, 0, WALL_X, 100)
    world.add_bumper(0, 10.0, 7.5, 10.0, -7.5, pressed=pressed, name="front")
    return world


@pytest.mark.parametrize("pressed", [True, False], ids=["active_high", "active_low"])
def test_a_bumper_driven_into_a_wall_reads_pressed_from_the_tick_its_lever_is_within_reach(manual_world, pressed):
    sim.attach(bumper_world(pressed))
    bumper = hal.DigitalSensor(0)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(40)
    right.set_speed(40)
    seen = []
    for _ in range(200):
        sim.advance(0.02)
        x = sim.pose()[0]
        seen.append(bumper.read() == pressed)
        assert seen[-1] == (WALL_X - (x + 10.0) <= 0.1 + 1e-4), x
    assert seen[0] is False and seen[-1] is True
    left.set_speed(-40)
    right.set_speed(-40)
    sim.advance(1.0)
    assert bumper.read() != pressed  # backed off: let go


def test_inputs_reach_the_ports_at_their_times_and_other_ports_keep_their_registers(manual_world):
    world = sim.World()
    world.add_input(9, 0.5, 1)
    world.add_input(9, 0.7, 0)
    world.add_input(3, 1.0, 700, kind="analog")
    sim.set_digital(4, True)
    sim.attach(world)
    button, other, dial = hal.DigitalSensor(9), hal.DigitalSensor(4), hal.AnalogSensor(3)
    readings = []
    for _ in range(12):
        sim.advance(0.1)
        readings.append((round(sim.now(), 3), button.read(), dial.read() == 700))
    assert [t for t, pressed, _ in readings if pressed] == [0.5, 0.6]
    assert [t for t, _, dialled in readings if dialled] == [1.0, 1.1, 1.2]
    assert other.read() is True


def test_world_files_read_bumpers_inputs_and_servo_speed_and_name_their_faults(tmp_path):
    path = tmp_path / "w.toml"
    path.write_text(BUMPER_WORLD + "\n[[inputs]]\nport = 9\nat = 0.5\nvalue = 1\n")
    world = sim.load_world(path)
    assert world.servo_speed == 60.0
    assert world.bumpers == [
        {"port": 0, "x1": 10.0, "y1": 7.5, "x2": 10.0, "y2": -7.5, "pressed": True, "name": "front"}
    ]
    assert world.inputs == [{"port": 9, "kind": "digital", "at": 0.5, "value": 1}]
    faults = {
        "[[bumpers]]\nport = 1\nx1 = 0\ny1 = 0\nx2 = 1\n": "bumpers[1]: missing key 'y2'",
        "[[bumpers]]\nport = 0\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 0\n": "digital port 0 has a bumper already",
        "[[inputs]]\nport = 0\nat = 1.0\nvalue = 1\n": "digital port 0 has a bumper",
        "[[inputs]]\nport = 9\nat = 1.0\nvalue = 2\n": "digital input value must be an integer in 0..1",
        '[[inputs]]\nport = 6\nkind = "analog"\nat = 1.0\nvalue = 2\n': "analog input port must be a port in 0..5",
        "[[inputs]]\nport = 9\nat = -1\nvalue = 1\n": "input at must not be negative",
        '[[inputs]]\nport = 9\nkind = "light"\nat = 1\nvalue = 1\n': "input kind must be 'digital' or 'analog'",
        "[[inputs]]\nport = 9\nwhen = 1\nvalue = 1\n": "unknown key",
    }
    for text, fault in faults.items():
        path.write_text(BUMPER_WORLD + text)
        with pytest.raises(ValueError, match=f"^{re.escape(str(path))}: .*{re.escape(fault)}"):
            sim.load_world(path)


@pytest.mark.parametrize(
    ("commands", "times", "angles"),
    [
        # set_position at the world's 60 deg/s
        ([("set", 0.0), ("set", 90.0)], [0.5, 1.0, 1.5, 2.0], [30.0, 60.0, 90.0, 90.0]),
        # a smooth move at its own 20 deg/s, down
        ([("set", 90.0), ("smooth", 30.0, 20.0)], [0.5, 1.5, 3.0, 4.0], [80.0, 60.0, 30.0, 30.0]),
    ],
    ids=["servo_speed", "smooth_speed"],
)
def test_a_servo_moves_at_its_speed_and_get_position_reads_the_angle_reached(manual_world, commands, times, angles):
    sim.attach(sim.World(servo_speed=60.0))
    servo = hal.Servo(0)
    for command in commands:
        if command[0] == "set":
            servo.set_position(command[1])
        else:
            servo.set_smooth_position(command[1], command[2])
    reached = []
    for t in times:
        sim.advance(t - sim.now())
        reached.append(servo.get_position())
    assert reached == pytest.approx(angles, abs=1e-3)
    assert record.ticks_since(0)[-1].servos[0] == pytest.approx(angles[-1], abs=1e-3)
    servo.disable()  # a servo without power stands where it is
    servo.set_smooth_position(0.0, 10.0)  # enables it again
    sim.advance(0.5)
    assert servo.get_position() == pytest.approx(angles[-1] - 5.0, abs=1e-3)
    hal.Servo.fully_disable_all()  # every servo without power: it stands where it is
    sim.advance(0.5)
    assert servo.get_position() == pytest.approx(angles[-1] - 5.0, abs=1e-3)


def test_without_a_servo_speed_a_servo_reads_its_target_at_once(manual_world):
    sim.attach(sim.World())
    servo = hal.Servo(0)
    servo.set_smooth_position(90.0, 10.0)
    assert servo.get_position() == 90.0
    sim.advance(0.5)
    assert record.ticks_since(0)[-1].servos == (None, None, None, None)


def test_a_start_button_program_runs_through_the_runner_with_input(tmp_path):
    world = tmp_path / "w.toml"
    world.write_text(BUMPER_WORLD)
    program = write_program(tmp_path, START_BUTTON)
    trace = tmp_path / "t.csv"
    done = run_sim(
        program, "--world", world, "--fast", "--duration", "10", "--input", "9=1@1.5", "--input", "9=0@1.7",
        "--trace", trace,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    started, bumped = (float(line.split()[1]) for line in done.stdout.splitlines())
    assert 1.5 <= started < 1.53  # the first poll after the press
    rows = read_trace(trace)
    assert list(rows[0])[-6:] == ["s0", "s1", "s2", "s3", "d0_front", "d9"]
    pressed = [float(r["time"]) for r in rows if r["d9"] == "1"]
    assert pressed[0] == pytest.approx(1.5, abs=0.011) and pressed[-1] == pytest.approx(1.7, abs=0.011)
    first_bump = next(r for r in rows if r["d0_front"] == "1")
    assert float(first_bump["x"]) + 10.0 >= WALL_X - 0.1
    assert bumped >= float(first_bump["time"]) and rows[-1]["d0_front"] == "1"
    # The trace reads back as the ticks were.
    ticks = read_ticks(trace, sim.load_world(world))
    assert [t.digital_level(9) for t in ticks] == [r["d9"] == "1" for r in rows]
    assert all(t.servos == (None, None, None, None) for t in ticks)  # no servo was commanded

    never = run_sim(program, "--world", world, "--fast", "--duration", "3")
    assert never.returncode == 0 and "started" not in never.stdout  # nobody pressed the button


@pytest.mark.parametrize(
    ("given", "said"),
    [
        ("9=1", "is not of the form PORT=VALUE@SECONDS"),
        ("9=1@soon", "'soon' is not a number of seconds"),
        ("x9=1@1", "is not of the form"),
        ("0=1@1", "digital port 0 has a bumper"),
        ("a9=5@1", "analog input port must be a port in 0..5"),
        ("a3=1024@1", "analog input value must be an integer in 0..1023"),
        ("16=1@1", "digital input port must be a port in 0..15"),
        ("9=1@nan", "input at must be finite"),
    ],
)
def test_a_malformed_input_is_one_line_and_status_2_before_the_program_starts(tmp_path, given, said):
    world = tmp_path / "w.toml"
    world.write_text(BUMPER_WORLD)
    program = write_program(tmp_path, "print('ran')\n")
    done = run_sim(program, "--world", world, "--fast", "--input", given)
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.splitlines()) == 1 and said in done.stderr and "--input" in done.stderr, done.stderr


def test_the_sweep_passes_inputs_on_to_every_run(tmp_path):
    world = tmp_path / "w.toml"
    world.write_text(BUMPER_WORLD)
    program = write_program(tmp_path, START_BUTTON)
    out = tmp_path / "r.csv"
    args = [program, "--world", world, "--seeds", "2", "--duration", "8", "--out", out]
    done = run_sweep(*args, "--input", "9=1@0.5")
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as file:
        rows = list(csv.DictReader(file))
    assert [float(r["distance_cm"]) > 40 for r in rows] == [True, True]
    assert all(math.isclose(float(r["final_x"]) + 10.0, WALL_X, abs_tol=2.0) for r in rows)
    refused = run_sweep(*args, "--input", "0=1@1")
    assert refused.returncode == 2 and "digital port 0 has a bumper" in refused.stderr


CLAW_WORLD = """
table = [200.0, 100.0]
start = [40.0, 50.0, 0.0]
servo_speed = 90.0

[[pieces]]
name = "can"
radius = 3.0
x = 54.0
y = 50.0

[[grippers]]
servo = 0
x = 14.0
y = 0.0
"""

# Closes the claw on the can in front of it, carries it 30 cm and lets it go.
CLAW_PROGRAM = """
import time
from tarvik import hal

claw, left, right = hal.Servo(0), hal.Motor(0), hal.Motor(1)
claw.set_position(90)
time.sleep(0.1)
claw.set_position(0)
time.sleep(1.2)
print(f"closed at {claw.get_position():.1f}")
left.set_speed(50)
right.set_speed(50)
while time.monotonic() < 3.0:
    time.sleep(0.01)
left.set_speed(0)
right.set_speed(0)
time.sleep(0.3)
claw.set_smooth_position(90, 180)
time.sleep(1.0)
"""


def test_a_claw_program_through_the_runner_grabs_carries_and_lets_go_of_a_piece(tmp_path):
    world = tmp_path / "claw.toml"
    world.write_text(CLAW_WORLD)
    program = write_program(tmp_path, CLAW_PROGRAM)
    trace = tmp_path / "t.csv"
    done = run_sim(program, "--world", world, "--fast", "--trace", trace)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "closed at 0.0"  # the servo went on; the jaws stopped at the can
    rows = read_trace(trace)
    assert {"can_x", "can_held", "s0"} <= set(rows[0])
    held = [r for r in rows if r["can_held"] == "1"]
    assert held and rows[-1]["can_held"] == "0"
    first, last = held[0], held[-1]
    for row in (first, last):  # held 14 cm ahead of the pose point
        assert float(row["can_x"]) - float(row["x"]) == pytest.approx(14.0, abs=0.01)
    assert float(last["can_x"]) - float(first["can_x"]) > 20.0
    # Let go where it was, as the jaws opened beyond its width (6 cm: 67.5 degrees).
    released = rows[rows.index(last) + 1]
    assert float(released["s0"]) > 67.5 and float(released["can_x"]) == pytest.approx(float(last["can_x"]), abs=0.01)
    assert rows[-1]["can_x"] == released["can_x"]


def test_grippers_are_checked_in_python_and_in_world_files(tmp_path):
    world = sim.World()
    world.add_gripper(1, 12.0, 0.0, open=120.0, closed=30.0, width=6.0, depth=4.0)
    assert world.grippers == [
        {"servo": 1, "x": 12.0, "y": 0.0, "open": 120.0, "closed": 30.0, "width": 6.0, "depth": 4.0}
    ]
    for args, kwargs, said in [
        ((1, 0.0, 0.0), {}, "servo 1 drives a gripper already"),
        ((4, 0.0, 0.0), {}, "gripper servo must be a port in 0..3"),
        ((0, 0.0, 0.0), {"width": 0.0}, "gripper width must be positive"),
        ((0, 0.0, 0.0), {"open": 10.0, "closed": 10.0}, "gripper open and closed must be different angles"),
    ]:
        with pytest.raises(ValueError, match=re.escape(said)):
            world.add_gripper(*args, **kwargs)
    path = tmp_path / "w.toml"
    path.write_text(CLAW_WORLD + "[[grippers]]\nservo = 0\nx = 1\ny = 0\n")
    with pytest.raises(ValueError, match=re.escape("grippers[1]: servo 0 drives a gripper already")):
        sim.load_world(path)
    path.write_text(CLAW_WORLD)
    assert sim.load_world(path).grippers[0]["width"] == 8.0


def test_a_claw_brings_a_piece_into_a_zone_and_the_summary_says_so(tmp_path):
    world = tmp_path / "claw.toml"
    world.write_text(CLAW_WORLD + '\n[[zones]]\nname = "goal"\nx1 = 100.0\ny1 = 30.0\nx2 = 130.0\ny2 = 70.0\n')
    program = write_program(
        tmp_path,
        """
        import time
        from tarvik import hal

        claw, left, right = hal.Servo(0), hal.Motor(0), hal.Motor(1)
        claw.set_position(90)
        time.sleep(0.1)
        claw.set_position(0)
        time.sleep(1.2)
        left.set_speed(50)
        right.set_speed(50)
        while True:
            time.sleep(0.01)
        """,
    )
    summary = tmp_path / "s.json"
    done = run_sim(program, "--world", world, "--fast", "--duration", "20", "--stop-on-zone", "goal:can",
                   "--summary", summary)  # fmt: skip
    assert done.returncode == 0, done.stderr
    pieces = json.loads(summary.read_text())["pieces"]
    assert pieces["can"]["in"] == ["goal"]
    assert pieces["can"]["final"][0] == pytest.approx(100.0, abs=0.5)  # just over the zone's edge
    assert pieces["can"]["zones"]["goal"] < 20.0
