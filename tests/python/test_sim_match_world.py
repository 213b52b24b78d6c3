"""Worlds of several robots on one table: their description (World.add_robot,
[[robots]] in world files) and the robots meeting, checked against shapely."""

from __future__ import annotations

import math

import pytest
from shapely.geometry import LineString, Polygon
from wall_geometry import footprint

from tarvik import _sim, sim

MATCH = """
name = "match"
table = [240.0, 120.0]

[[robots]]
name = "red"
start = [30.0, 60.0, 0.0]
drive = "differential"
sensors = [ { kind = "range", port = 0, mount_x = 10.0, mount_y = 0.0, angle = 0.0, max_range = 150.0 } ]

[[robots]]
name = "blue"
start = [210.0, 60.0, 3.14159]
footprint = [12.0, 18.0]
"""


def _write(tmp_path, text: str):
    path = tmp_path / "match.toml"
    path.write_text(text)
    return path


def _head_on() -> sim.World:
    world = sim.World(table=(240.0, 120.0))
    world.add_robot("red", start=(30.0, 60.0, 0.0)).add_range_sensor(0, 10.0, 0.0, 0.0, 150.0)
    world.add_robot("blue", start=(210.0, 60.0, math.pi))
    return world


def test_world_file_robots_read_as_add_robot_gives_them(tmp_path):
    world = sim.load_world(_write(tmp_path, MATCH))
    red, blue = world.robots
    assert (red.name, red.start, len(red.sensors)) == ("red", (30.0, 60.0, 0.0), 1)
    assert (blue.name, blue.footprint, blue.sensors) == ("blue", (12.0, 18.0), [])
    described = world.as_dict()["robots"]
    assert [robot["name"] for robot in described] == ["red", "blue"]
    # The table is the match's, given once.
    assert all("table" not in robot and "walls" not in robot for robot in described)


def test_a_world_of_one_robot_has_no_robots():
    world = sim.World(table=(100.0, 100.0), start=(50.0, 50.0, 0.0))
    assert world.robots == ()
    assert "robots" not in world.as_dict()


@pytest.mark.parametrize(
    ("entry", "message"),
    [
        ('name = "red"\nstart = [30.0, 60.0, 0.0]', "robot name 'red' is given twice"),
        ('name = "two words"\nstart = [100.0, 30.0, 0.0]', "robots[2]: robot name 'two words' must be"),
        ('name = "g"\nstart = [300.0, 30.0, 0.0]', "robots[2]: robot 'g': start (300, 30) lies outside"),
        ('name = "g"\nstart = [40.0, 65.0, 0.0]', "robots 'red' and 'g' overlap at their start poses"),
        ('name = "g"\nstart = [100.0, 30.0, 0.0]\nwheel_radius = -1.0', "robot 'g': wheel_radius must be positive"),
        ('name = "g"\nstart = [100.0, 30.0, 0.0]\ntable = [10.0, 10.0]', "robots[2]: unknown key 'table'"),
        ("start = [100.0, 30.0, 0.0]", "robots[2]: missing key 'name'"),
        (
            'name = "g"\nstart = [100.0, 30.0, 0.0]\nsensors = [ { kind = "sonar", port = 0 } ]',
            "robots[2].sensors[0].kind: must be 'line' or 'range'",
        ),
    ],
)
def test_world_file_names_the_faulty_robot(tmp_path, entry, message):
    with pytest.raises(ValueError, match="match.toml: ") as error:
        sim.load_world(_write(tmp_path, MATCH + "\n[[robots]]\n" + entry + "\n"))
    assert message in str(error.value)


def test_add_robot_refuses_and_keeps_the_robots():
    world = _head_on()
    for fields in ({"start": (215.0, 62.0, 0.0)}, {"start": (100.0, 30.0, 0.0), "table": (1.0, 1.0)}):
        with pytest.raises(ValueError, match="'green'"):
            world.add_robot("green", **fields)
    assert [robot.name for robot in world.robots] == ["red", "blue"]


def test_a_match_world_does_not_attach_as_one_robot():
    with pytest.raises(ValueError, match="runs as a match"):
        sim.attach(_head_on())


def _drive(match, percent):
    for name in match.names:
        match.set_motor_percent(name, 0, percent)
        match.set_motor_percent(name, 1, percent)


def test_robots_driven_head_on_never_overlap_and_both_feel_the_meeting():
    world = _head_on()
    match = _sim.Match(world.as_dict())
    robots = dict(zip(match.names, world.robots, strict=True))
    _drive(match, 100)
    met = []
    for _ in range(400):
        match.tick(0.01)
        red, blue = (footprint(robots[name], match.pose(name)) for name in ("red", "blue"))
        # Touching at most: in common no more than a sliver 1e-4 cm deep
        # along a 15 cm side (the footprints' corners in single precision).
        assert red.intersection(blue).area < 1e-4 * 15.0
        assert Polygon(match.footprint("red")).symmetric_difference(red).area < 1e-3
        contacts = match.contact("red"), match.contact("blue")
        assert contacts[0][1] == contacts[1][1]
        met.append(contacts[0][1])
    assert any(met) and met[-1]
    assert red.distance(blue) < 1e-3
    assert match.contact("red") == match.contact("blue") == (True, True)


@pytest.mark.parametrize("blue_x", [70.0, 95.5, 140.0])
def test_range_sensor_reads_the_other_robot_as_a_wall_at_its_distance(blue_x):
    world = sim.World(table=(240.0, 120.0))
    world.add_robot("red", start=(30.0, 60.0, 0.0)).add_range_sensor(0, 10.0, 0.0, 0.0, 150.0)
    blue = world.add_robot("blue", start=(blue_x, 55.0, math.pi / 2 + 0.3))
    match = _sim.Match(world.as_dict())
    # The distance from the sensor to blue's footprint along red's heading,
    # by shapely, and the reading of a wall across the ray at that distance.
    ray = LineString([(40.0, 60.0), (190.0, 60.0)])
    seen = footprint(blue, blue.start).intersection(ray)
    distance = min(x for x, _y in seen.coords) - 40.0
    alone = sim.World(table=(240.0, 120.0))
    alone.add_wall(40.0 + distance, 0.0, 40.0 + distance, 120.0)
    alone.add_robot("red", start=(30.0, 60.0, 0.0)).add_range_sensor(0, 10.0, 0.0, 0.0, 150.0)
    assert match.reading("red", 0) == _sim.Match(alone.as_dict()).reading("red", 0)
    assert match.reading("red", 0) != _sim.Match(_without_blue(world)).reading("red", 0)


def _without_blue(world: sim.World) -> dict:
    description = world.as_dict()
    description["robots"] = description["robots"][:1]
    return description


PIECE = '\n[[pieces]]\nname = "can"\nx = 120.0\ny = 60.0\nradius = 3.0\n'


def _match_with_piece_added_last() -> sim.World:
    world = _head_on()
    world.add_piece("can", 120.0, 60.0, radius=3.0)
    return world


def _match_with_robot_added_last() -> sim.World:
    world = sim.World(table=(240.0, 120.0))
    world.add_piece("can", 120.0, 60.0, radius=3.0)
    world.add_robot("red", start=(30.0, 60.0, 0.0))
    return world


def _robot_with_pieces_of_its_own() -> None:
    sim.World(table=(240.0, 120.0)).add_robot("red", start=(30.0, 60.0, 0.0), pieces=[])


def _description_with_pieces(where: str) -> None:
    table = sim.World(table=(240.0, 120.0), start=(30.0, 60.0, 0.0))
    table.add_piece("can", 120.0, 60.0, radius=3.0)
    (piece,) = table.as_dict()["pieces"]
    description = _head_on().as_dict()
    if where == "table":
        description["pieces"] = [piece]
    else:
        description["robots"][0]["pieces"] = [piece]
    _sim.check_world(description)


# The pieces are the table's; a robot holds none of its own.
def test_pieces_of_a_match_of_one_robot_are_the_tables():
    description = _match_with_robot_added_last().as_dict()
    assert [piece["name"] for piece in description["pieces"]] == ["can"]
    assert all("pieces" not in robot for robot in description["robots"])
    _sim.check_world(description)


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (_robot_with_pieces_of_its_own, "robot 'red': pieces belongs to the match's world"),
        (lambda: _description_with_pieces("robot"), "robot 'red' cannot hold pieces of its own"),
    ],
)
def test_pieces_of_a_robots_own_are_refused(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def _second_robot_on_a_table_with_pieces() -> None:
    _match_with_robot_added_last().add_robot("blue", start=(210.0, 60.0, math.pi))


def _world_file_with_pieces(tmp_path, robot_first: bool) -> None:
    text = MATCH + PIECE if robot_first else MATCH.replace("\n[[robots]]", PIECE + "\n[[robots]]", 1)
    sim.load_world(_write(tmp_path, text))


# Pieces are simulated with one robot only: a world of several robots and
# pieces is refused however it is put together.
@pytest.mark.parametrize(
    "build",
    [
        lambda _tmp: _match_with_piece_added_last(),
        lambda _tmp: _second_robot_on_a_table_with_pieces(),
        lambda tmp: _world_file_with_pieces(tmp, robot_first=True),
        lambda tmp: _world_file_with_pieces(tmp, robot_first=False),
    ],
    ids=["piece added last", "robot added last", "file, pieces last", "file, pieces first"],
)
def test_a_world_of_several_robots_and_pieces_is_refused(tmp_path, build):
    with pytest.raises(ValueError, match="pieces are simulated with one robot only"):
        build(tmp_path)


OWN = """
bumpers = [ { port = 0, x1 = 10.0, y1 = 7.5, x2 = 10.0, y2 = -7.5 } ]
inputs = [ { port = 9, at = 0.5, value = 1 } ]
grippers = [ { servo = 0, x = 12.0, y = 0.0, width = 6.0, depth = 4.0 } ]
"""


def test_a_robot_of_a_match_carries_its_own_bumpers_inputs_and_grippers(tmp_path):
    world = sim.load_world(_write(tmp_path, MATCH + OWN))
    red, blue = world.robots
    assert (len(red.bumpers), len(red.inputs), len(red.grippers)) == (0, 0, 0)
    assert (len(blue.bumpers), len(blue.inputs), len(blue.grippers)) == (1, 1, 1)
    alone = world.robot_world("blue")
    assert alone.bumpers == blue.bumpers and alone.inputs == blue.inputs and alone.grippers == blue.grippers
    described = {robot["name"]: robot for robot in world.as_dict()["robots"]}
    assert [len(described["blue"][key]) for key in ("bumpers", "inputs", "grippers")] == [1, 1, 1]
    _sim.Match(world.as_dict())  # the native side takes them too


CARRIED = {
    "sensors": lambda world: world.add_range_sensor(0, 10.0, 0.0, 0.0, 150.0),
    "bumpers": lambda world: world.add_bumper(0, 10.0, 7.5, 10.0, -7.5),
    "grippers": lambda world: world.add_gripper(0, 12.0, 0.0, width=6.0, depth=4.0),
}


# On the table of a match they would belong to no robot: refused, by the
# World and by the native check alike, rather than left out.
@pytest.mark.parametrize("key", sorted(CARRIED))
def test_what_a_robot_carries_is_refused_on_the_table_of_a_match(key):
    message = f"{key} of a match belong to its robots"
    world = _head_on()
    CARRIED[key](world)
    with pytest.raises(ValueError, match=message):
        world.as_dict()
    alone = sim.World(table=(240.0, 120.0), start=(30.0, 60.0, 0.0))
    CARRIED[key](alone)
    description = _head_on().as_dict() | {key: alone.as_dict()[key]}
    with pytest.raises(ValueError, match=message):
        _sim.check_world(description)


def test_the_tables_inputs_reach_every_robot_after_its_own(tmp_path):
    world = sim.load_world(_write(tmp_path, MATCH + OWN + "\n[[inputs]]\nport = 8\nat = 1.0\nvalue = 1\n"))
    assert [(i["port"], i["at"]) for i in world.robot_world("blue").inputs] == [(9, 0.5), (8, 1.0)]
    assert [(i["port"], i["at"]) for i in world.robot_world("red").inputs] == [(8, 1.0)]
    described = world.as_dict()
    assert [i["port"] for i in described["inputs"]] == [8]
    assert [i["port"] for i in described["robots"][1]["inputs"]] == [9]
    _sim.Match(described)
    # On the port of blue's bumper the table's input would be a second switch.
    with pytest.raises(ValueError, match="robot 'blue': .*digital port 0 has a bumper"):
        sim.load_world(_write(tmp_path, MATCH + OWN + "\n[[inputs]]\nport = 0\nat = 1.0\nvalue = 1\n"))
    described["inputs"][0]["port"] = 0
    with pytest.raises(ValueError, match="robot 'blue': .*digital port 0 has a bumper"):
        _sim.check_world(described)
