"""Pieces on the table through the Python API, world files and the runner;
and, whatever the table and the drive, nothing overlapping after any tick,
checked with shapely."""

import json
import math
import re

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from runner_support import EXAMPLES, WORLDS, read_trace, run_sim
from shapely.affinity import rotate, translate
from shapely.geometry import LineString, Point, box
from wall_geometry import footprint, wall_shape

from tarvik import hal, sim
from tarvik.sim.picture import main as picture_main

TABLE = (200.0, 120.0)
TICK = 0.02
OVERLAP = 0.05  # cm, the deepest any two things may overlap after a tick


def open_table(**fields):
    return sim.World(table=TABLE, start=(30.0, 60.0, 0.0), **fields)


@pytest.mark.parametrize(
    ("add", "message"),
    [
        (dict(name="a b", x=100, y=60, radius=3), "piece name must be"),
        (dict(name="goal", x=100, y=60, radius=3), "names are unique"),
        (dict(name="p", x=100, y=60), "radius must be"),
        (dict(name="p", x=100, y=60, radius=3, size=(2, 2)), "a disc has a radius"),
        (dict(name="p", x=100, y=60, shape="box"), "size"),
        (dict(name="p", x=100, y=60, shape="ball", radius=3), "shape must be"),
        (dict(name="p", x=198, y=60, radius=3), "wholly on the table"),
        (dict(name="p", x=150, y=20, radius=3), "overlaps a wall"),
        (dict(name="p", x=100, y=60, radius=3, mass=0), "mass must be positive"),
        (dict(name="p", x=100, y=60, radius=3, friction=-1), "friction must not be negative"),
        (dict(name="p", x=104, y=60, shape="box", size=(4, 4)), "overlaps piece 'first'"),
    ],
)
def test_a_piece_that_breaks_a_rule_is_refused_by_name_and_not_added(add, message):
    world = open_table()
    world.add_zone("goal", 160, 30, 200, 90)
    world.add_wall(150, 0, 150, 40, 2)
    world.add_piece("first", 100, 60, radius=3)
    name, x, y = add.pop("name"), add.pop("x"), add.pop("y")
    with pytest.raises(ValueError, match=message):
        world.add_piece(name, x, y, **add)
    assert len(world.pieces) == 1


def test_a_piece_under_the_robot_is_refused_at_attach(manual_world):
    world = open_table()
    world.add_piece("under", 35.0, 60.0, radius=3)
    with pytest.raises(ValueError, match="piece 'under' overlaps the robot"):
        sim.attach(world)


def test_a_world_file_holds_pieces_and_the_runner_reports_them(tmp_path):
    summary, trace = tmp_path / "s.json", tmp_path / "t.csv"
    result = run_sim(
        EXAMPLES / "push_blocks.py",
        "--world",
        WORLDS / "blocks.toml",
        "--fast",
        "--summary",
        summary,
        "--trace",
        trace,
        "--stop-on-zone",
        "goal:block1,can",
    )
    assert result.returncode == 0, result.stderr
    assert "stopped with block1, can in zone goal" in result.stderr
    assert "pieces:        block1 in goal, block2 in goal, can in goal" in result.stderr
    pieces = json.loads(summary.read_text())["pieces"]
    assert list(pieces) == ["block1", "block2", "can"]
    for piece in pieces.values():
        assert piece["in"] == ["goal"]
        assert 160.0 <= piece["final"][0] <= 200.0
    rows = read_trace(trace)
    assert [name for name in rows[0] if name.startswith("can_")] == ["can_x", "can_y", "can_heading", "can_held"]
    assert float(rows[0]["can_x"]) == pytest.approx(125.0, abs=1e-3)
    last = rows[-1]
    assert (float(last["can_x"]), float(last["can_y"])) == pytest.approx(tuple(pieces["can"]["final"][:2]), abs=1e-3)
    # The run ended on the first tick with both named pieces in the goal.
    assert max(pieces["block1"]["zones"]["goal"], pieces["can"]["zones"]["goal"]) == pytest.approx(
        float(last["time"]), abs=1e-3
    )


@pytest.mark.parametrize("piece", ["block1", "nothing"])
def test_stop_on_zone_names_pieces_the_world_has(tmp_path, piece):
    result = run_sim(
        EXAMPLES / "push_blocks.py", "--world", WORLDS / "blocks.toml", "--fast", "--stop-on-zone", f"goal:{piece}"
    )
    if piece == "nothing":
        assert result.returncode == 2
        assert "the world has no piece 'nothing' (its pieces: block1, block2, can)" in result.stderr
    else:
        assert result.returncode == 0, result.stderr


def test_zones_count_a_piece_pushed_into_them(manual_world):
    world = open_table()
    world.add_zone("goal", 100, 40, 140, 80)
    world.add_piece("can", 60.0, 60.0, radius=3.3)
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(50)
    right.set_speed(50)
    sim.advance(1.0)
    assert sim.piece_zone_times() == {"can": {"goal": None}}
    sim.advance(4.0)
    (x, y, _heading) = sim.pieces()["can"]
    assert 100 <= x and y == pytest.approx(60.0, abs=0.05)
    entry = sim.piece_zone_times()["can"]["goal"]
    assert entry is not None and 1.0 < entry < 5.0
    assert sim.zone_times()["goal"] is not None and sim.zone_times()["goal"] > entry  # the robot came after


def shape_of(piece: dict, pose):
    x, y, heading = pose
    if piece["shape"] == "disc":
        return Point(x, y).buffer(piece["radius"], quad_segs=32)
    width, length = piece["size"]
    return translate(rotate(box(-length / 2, -width / 2, length / 2, width / 2), heading, use_radians=True), x, y)


def too_deep(a, b) -> bool:
    """Whether two shapes overlap by more than OVERLAP: shrunk by half of
    it each (a line: the other by all of it), they still meet."""
    if isinstance(a, LineString):
        return b.buffer(-OVERLAP, join_style="mitre").intersects(a)
    if isinstance(b, LineString):
        return a.buffer(-OVERLAP, join_style="mitre").intersects(b)
    return a.buffer(-OVERLAP / 2, join_style="mitre").intersects(b.buffer(-OVERLAP / 2, join_style="mitre"))


@st.composite
def pieces_strategy(draw):
    shape = draw(st.sampled_from(["disc", "box"]))
    entry = {
        "x": draw(st.floats(10.0, TABLE[0] - 10.0)),
        "y": draw(st.floats(10.0, TABLE[1] - 10.0)),
        "mass": draw(st.sampled_from([0.02, 0.05, 0.3, 2.0])),
        "friction": draw(st.sampled_from([0.05, 0.3, 0.8])),
        "heading": draw(st.floats(-math.pi, math.pi)),
    }
    if shape == "disc":
        entry["radius"] = draw(st.floats(1.5, 6.0))
    else:
        entry["shape"] = "box"
        entry["size"] = (draw(st.floats(2.0, 10.0)), draw(st.floats(2.0, 10.0)))
    return entry


speed = st.integers(-100, 100)
command = st.one_of(speed.map(lambda v: (v, v)), speed.map(lambda v: (-v, v)), st.tuples(speed, speed))


def run_table(walls, pieces, commands):
    """Attaches a table with these walls and the pieces that start clear,
    drives it, and yields the robot's pose and the pieces' after each tick."""
    world = open_table(stall_force=3.0)
    for wall in walls:
        try:
            world.add_wall(*wall)
        except ValueError:
            pass
    for i, entry in enumerate(pieces):
        try:
            world.add_piece(f"p{i}", **entry)
        except ValueError:
            pass
    if world.pieces:
        try:
            sim.attach(world)
        except ValueError:
            world.pieces.clear()
    assume(world.pieces)
    sim.attach(world)
    motors = [hal.Motor(0), hal.Motor(1)]
    for percents, count in commands:
        for motor, percent in zip(motors, percents):
            motor.set_speed(percent)
        for _ in range(count):
            sim.advance(TICK)
            yield world, sim.pose(), sim.pieces()


walls_strategy = st.lists(
    st.tuples(
        st.floats(0, TABLE[0]), st.floats(0, TABLE[1]), st.floats(0, TABLE[0]), st.floats(0, TABLE[1]), st.just(0.0)
    ),
    max_size=4,
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    walls=walls_strategy,
    pieces=st.lists(pieces_strategy(), min_size=1, max_size=8),
    commands=st.lists(st.tuples(command, st.integers(5, 60)), min_size=1, max_size=4),
)
def test_nothing_overlaps_and_no_piece_leaves_the_table(manual_world, walls, pieces, commands):
    table = box(0, 0, *TABLE).buffer(OVERLAP, join_style="mitre")
    for tick, (world, pose, poses) in enumerate(run_table(walls, pieces, commands)):
        robot = footprint(world, pose)
        shapes = {piece["name"]: shape_of(piece, poses[piece["name"]]) for piece in world.pieces}
        outlines = [wall_shape(*wall) for wall in world.walls]
        for name, shape in shapes.items():
            assert table.contains(shape), f"tick {tick}: {name} left the table"
            assert not too_deep(robot, shape), f"tick {tick}: the robot overlaps {name}"
            for wall, outline in zip(world.walls, outlines):
                assert outline is None or not too_deep(outline, shape), f"tick {tick}: {name} in wall {wall}"
            for other, other_shape in shapes.items():
                assert other <= name or not too_deep(shape, other_shape), f"tick {tick}: {name} in {other}"


@settings(max_examples=10, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    pieces=st.lists(pieces_strategy(), min_size=1, max_size=8),
    commands=st.lists(st.tuples(command, st.integers(5, 60)), min_size=1, max_size=4),
)
def test_the_same_table_and_drive_give_the_same_run(manual_world, pieces, commands):
    runs = [[(pose, poses) for _world, pose, poses in run_table([], pieces, commands)] for _ in range(2)]
    assert runs[0] == runs[1]


def test_two_runs_of_a_table_of_pieces_write_the_same_trace(tmp_path):
    traces = [tmp_path / f"{i}.csv" for i in range(2)]
    for trace in traces:
        result = run_sim(EXAMPLES / "push_blocks.py", "--world", WORLDS / "blocks.toml", "--fast", "--trace", trace)
        assert result.returncode == 0, result.stderr
    assert traces[0].read_bytes() == traces[1].read_bytes()


def test_the_picture_draws_each_piece_where_it_started_and_ended(tmp_path):
    picture, summary, trace = tmp_path / "run.svg", tmp_path / "s.json", tmp_path / "t.csv"
    result = run_sim(
        EXAMPLES / "push_blocks.py",
        "--world",
        WORLDS / "blocks.toml",
        "--fast",
        "--svg",
        picture,
        "--summary",
        summary,
        "--trace",
        trace,
    )
    assert result.returncode == 0, result.stderr
    final = {name: entry["final"] for name, entry in json.loads(summary.read_text())["pieces"].items()}
    redrawn = tmp_path / "again.svg"
    assert picture_main([str(trace), "--world", str(WORLDS / "blocks.toml"), "--svg", str(redrawn)]) == 0
    for svg in (picture.read_text(), redrawn.read_text()):
        ends = re.findall(r'class="pieceend" id="piece-\d" data-name="(\w+)" data-x="([\d.]+)" data-y="([\d.]+)"', svg)
        assert [name for name, _x, _y in ends] == list(final)
        for name, x, y in ends:
            assert (float(x), float(y)) == pytest.approx(tuple(final[name][:2]), abs=1e-3)
        assert svg.count('class="piecestart"') == 3


def test_a_sweep_gives_each_piece_its_columns(tmp_path):
    from sweep_support import run_sweep

    table = tmp_path / "sweep.csv"
    result = run_sweep(
        EXAMPLES / "push_blocks.py",
        "--world",
        WORLDS / "blocks.toml",
        "--seeds",
        "2",
        "--out",
        table,
        "--stop-on-zone",
        "goal:block1",
    )
    assert result.returncode == 0, result.stderr
    assert "zone goal: 3.0 of 3 pieces in it at the end, on average" in result.stderr
    rows = read_trace(table)
    assert len(rows) == 2
    for row in rows:
        assert [name for name in row if name.startswith("piece_can")] == ["piece_can_x", "piece_can_y", "piece_can_in"]
        assert row["piece_block1_in"] == "goal"
        assert float(row["piece_block1_x"]) >= 160.0
