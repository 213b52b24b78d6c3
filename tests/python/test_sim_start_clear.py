"""A robot must start clear of the walls: World, attach and load_world refuse
a start whose footprint reaches into a wall or across the table's border."""

import math

import pytest

from tarvik import hal, sim

WALL = (100.0, 20.0, 200.0, 20.0, 0.0)  # thin, along y = 20
ABOVE = (100.0, 29.0, 200.0, 29.0, 0.0)  # thin, along y = 29
SIDE = (152.0, 0.0, 152.0, 40.0, 0.0)  # thin, along x = 152
TURNED = math.pi / 2

# The robot is 15 cm wide and 20 cm long (the default footprint) and starts
# at (140, 20) unless a case says otherwise: its footprint spans x 130..150
# and y 12.5..27.5 facing +x.
#
# (fields, walls, start, what the message names)
IN_A_WALL = {
    "the reported case": ({}, [WALL], (140.0, 20.0, 0.0), "walls[0]"),
    "0.001 cm into a wall": ({}, [WALL], (140.0, 12.501, 0.0), "walls[0]"),
    "within a thick wall's thickness": ({}, [(100.0, 30.0, 200.0, 30.0, 6.0)], (140.0, 20.0, 0.0), "walls[0]"),
    "wholly inside a thick wall": ({}, [(100.0, 20.0, 200.0, 20.0, 40.0)], (140.0, 20.0, 0.0), "walls[0]"),
    "turned into a wall": ({}, [ABOVE], (140.0, 20.0, TURNED), "walls[0]"),
    "offset ahead into a wall": ({"pose_offset": (-5.0, 0.0)}, [SIDE], (140.0, 20.0, 0.0), "walls[0]"),
    "offset sideways into a wall": ({"pose_offset": (0.0, -5.0)}, [ABOVE], (140.0, 20.0, 0.0), "walls[0]"),
    "into the third wall, after a thick one": (
        {},
        [(0.0, 60.0, 50.0, 60.0, 4.0), (0.0, 90.0, 50.0, 90.0, 0.0), WALL],
        (140.0, 20.0, 0.0),
        "walls[2]",
    ),
}

# Each differs from a case above only in what keeps the footprint clear.
CLEAR_OF_WALLS = {
    "touching a wall": ({}, [WALL], (140.0, 12.5, 0.0)),
    "0.001 cm clear of a wall": ({}, [WALL], (140.0, 12.499, 0.0)),
    "beside a thin wall where a thick one would reach": ({}, [(100.0, 30.0, 200.0, 30.0, 0.0)], (140.0, 20.0, 0.0)),
    "facing along a wall": ({}, [ABOVE], (140.0, 20.0, 0.0)),
    "offset back from a wall": ({"pose_offset": (5.0, 0.0)}, [SIDE], (140.0, 20.0, 0.0)),
    "offset sideways away from a wall": ({"pose_offset": (0.0, 5.0)}, [ABOVE], (140.0, 20.0, 0.0)),
}


def build_with_start_first(fields, walls, start):
    world = sim.World(start=start, **fields)
    for wall in walls:
        world.add_wall(*wall)
    return world


def build_with_walls_first(fields, walls, start):
    world = sim.World(**fields)
    for wall in walls:
        world.add_wall(*wall)
    world.start = start
    return world


def toml_text(fields, walls, start):
    lines = [f"{key} = [{', '.join(map(repr, value))}]" for key, value in fields.items()]
    lines.append(f"start = [{', '.join(map(repr, start))}]")
    for x1, y1, x2, y2, width in walls:
        lines += ["[[walls]]", f"x1 = {x1!r}", f"y1 = {y1!r}", f"x2 = {x2!r}", f"y2 = {y2!r}", f"width = {width!r}"]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("case", IN_A_WALL.values(), ids=IN_A_WALL.keys())
@pytest.mark.parametrize("build", [build_with_start_first, build_with_walls_first])
def test_a_world_refuses_a_start_in_a_wall_whichever_comes_first(case, build):
    fields, walls, start, named = case
    with pytest.raises(ValueError, match=r"^start \(.*" + named.replace("[", r"\[")) as caught:
        build(fields, walls, start)
    assert "walls[" in str(caught.value) and str(caught.value).count("walls[") == 1


def test_a_refused_start_or_wall_changes_nothing():
    world = sim.World(start=(140.0, 5.0, 0.0))
    world.add_wall(*WALL)
    with pytest.raises(ValueError, match="start"):
        world.start = (140.0, 20.0, 0.0)
    assert world.start == (140.0, 5.0, 0.0)
    with pytest.raises(ValueError, match=r"walls\[1\]"):
        world.add_wall(100.0, 5.0, 200.0, 5.0)
    with pytest.raises(ValueError, match=r"walls\[0\]"):
        world.walls = [(100.0, 5.0, 200.0, 5.0, 0.0)]
    assert world.walls == [WALL]


def test_a_wall_added_after_the_start_is_checked_on_its_own(monkeypatch):
    """Each wall added once the start is given is held against the start
    alone, the walls before it having been checked already: a table of many
    walls builds in time in proportion to their number."""
    from tarvik.sim import world as world_module

    real = world_module._sim.start_overlaps
    checked = []
    monkeypatch.setattr(
        world_module._sim,
        "start_overlaps",
        lambda description: checked.append(len(description["walls"])) or real(description),
    )
    world = sim.World(start=(140.0, 5.0, 0.0))
    checked.clear()
    for i in range(50):
        world.add_wall(300.0 + i, 0.0, 300.0 + i, 10.0)
    assert checked == [1] * 50
    with pytest.raises(ValueError, match=r"walls\[50\], the wall from \(100, 5\)"):
        world.add_wall(100.0, 5.0, 200.0, 5.0)
    assert len(world.walls) == 50


def test_walls_may_cross_the_default_start_until_a_start_is_given(manual_world):
    """The default start is a placeholder: walls added before the start is
    set are not held against it; attach holds the start the world has."""
    world = sim.World(table=(200.0, 100.0))
    world.add_wall(-50.0, 0.0, 50.0, 0.0)
    with pytest.raises(ValueError, match="start"):
        sim.attach(world)
    world.start = (100.0, 50.0, 0.0)
    sim.attach(world)
    assert sim.pose() == (100.0, 50.0, 0.0)


# The table's border is checked with the whole description, since the table
# and the start may be set in either order.
ACROSS_THE_BORDER = {
    "across the border": ({"table": (200.0, 100.0)}, [], (8.0, 50.0, 0.0), "border"),
    "turned across the border": ({"table": (200.0, 100.0)}, [], (100.0, 91.0, TURNED), "border"),
    "footprint offset off the table": (
        {"table": (200.0, 100.0), "pose_offset": (-30.0, 0.0)},
        [],
        (195.0, 50.0, 0.0),
        "border",
    ),
}


@pytest.mark.parametrize(
    "case", {**IN_A_WALL, **ACROSS_THE_BORDER}.values(), ids={**IN_A_WALL, **ACROSS_THE_BORDER}.keys()
)
def test_attach_refuses_a_start_in_a_wall_and_keeps_the_attached_world(manual_world, case):
    fields, walls, start, named = case
    sim.attach(sim.World(start=(5.0, 6.0, 0.0)))
    world = sim.World(start=start, **fields)
    world.walls.extend(walls)  # by hand: unchecked until attach
    with pytest.raises(ValueError, match="start") as caught:
        sim.attach(world)
    assert named in str(caught.value)
    assert sim.pose() == (5.0, 6.0, 0.0)


@pytest.mark.parametrize(
    "case", {**IN_A_WALL, **ACROSS_THE_BORDER}.values(), ids={**IN_A_WALL, **ACROSS_THE_BORDER}.keys()
)
def test_load_world_refuses_a_start_in_a_wall_naming_file_key_and_wall(tmp_path, case):
    fields, walls, start, named = case
    path = tmp_path / "arena.toml"
    path.write_text(toml_text(fields, walls, start))
    with pytest.raises(ValueError) as caught:
        sim.load_world(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: start")
    assert named in message
    assert not sim.attached()


@pytest.mark.parametrize("case", CLEAR_OF_WALLS.values(), ids=CLEAR_OF_WALLS.keys())
def test_a_start_clear_of_the_walls_is_accepted_everywhere(manual_world, tmp_path, case):
    fields, walls, start = case
    fields = {"table": (300.0, 200.0), **fields}
    build_with_start_first(fields, walls, start)
    build_with_walls_first(fields, walls, start)
    path = tmp_path / "clear.toml"
    path.write_text(toml_text(fields, walls, start))
    sim.attach(sim.load_world(path))
    assert sim.pose() == pytest.approx(start, abs=1e-6)


def test_a_robot_starting_against_the_border_is_accepted(manual_world):
    sim.attach(sim.World(table=(200.0, 100.0), start=(10.0, 50.0, 0.0)))
    assert sim.pose() == (10.0, 50.0, 0.0)


def test_a_start_in_several_walls_names_each_of_them():
    world = sim.World(table=(300.0, 200.0), start=(140.0, 20.0, 0.0))
    world.walls.extend([WALL, (0.0, 90.0, 50.0, 90.0, 0.0), (145.0, 0.0, 145.0, 40.0, 2.0)])  # by hand
    with pytest.raises(ValueError) as caught:
        world.as_dict()
    message = str(caught.value)
    assert "walls[0]" in message and "walls[2]" in message and "2 cm thick" in message
    assert "walls[1]" not in message


def test_a_robot_touching_a_wall_at_the_start_is_held_by_it(manual_world):
    """Touching is not overlapping: the wall the footprint touches stops the
    robot, as it stops one driven against it."""
    world = sim.World(table=(300.0, 200.0), start=(140.0, 10.0, TURNED))  # front edge on y = 20
    world.add_wall(*WALL)
    sim.attach(world)
    hal.Motor(0).set_speed(100)
    hal.Motor(1).set_speed(100)
    sim.advance(2.0)
    assert max(y for _, y, _ in sim.path()) <= 10.0 + 1e-3
