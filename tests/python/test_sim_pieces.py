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


def run_table(walls, pieces, commands, claw=False):
    """Attaches a table with these walls and the pieces that start clear (and
    a claw just ahead of the footprint), drives it (a command's third entry,
    if any, the claw's servo angle), and yields the robot's pose and the
    pieces' after each tick."""
    world = open_table(stall_force=3.0, **({"servo_speed": 180.0} if claw else {}))
    if claw:
        world.add_gripper(0, CLAW_X, 0.0)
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
    if claw:  # the claw, open, starts clear of the walls and the border too
        jaws = jaws_on_table(world, world.start, [gripper["width"] for gripper in world.grippers])
        outlines = [outline for outline in map(lambda wall: wall_shape(*wall), world.walls) if outline is not None]
        table = box(0, 0, *TABLE)
        assume(all(table.contains(jaw) and not any(jaw_too_deep(jaw, o) for o in outlines) for jaw in jaws))
    sim.attach(world)
    motors, servo = [hal.Motor(0), hal.Motor(1)], hal.Servo(0)
    for percents, count, *angle in commands:
        for motor, percent in zip(motors, percents):
            motor.set_speed(percent)
        if angle and angle[0] is not None:
            servo.set_position(angle[0])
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


CLAW_X = 13.5  # cm ahead of the footprint's centre: the mouth of a claw of 8 x 5 cm, open at 90 degrees


def jaws_on_table(world, pose, openings) -> list[LineString]:
    x, y, heading = pose
    ox, oy = world.pose_offset
    c, s = math.cos(heading), math.sin(heading)
    jaws = []
    for gripper, opening in zip(world.grippers, openings):
        ends = [(gripper["x"] + along * gripper["depth"] / 2, gripper["y"] + side * opening / 2) for along in (-1, 1)
                for side in (1, -1)]  # fmt: skip
        at = [(x + c * (bx - ox) - s * (by - oy), y + s * (bx - ox) + c * (by - oy)) for bx, by in ends]
        jaws += [LineString([at[0], at[2]]), LineString([at[1], at[3]])]
    return jaws


def jaw_too_deep(jaw: LineString, shape) -> bool:
    """Whether a jaw reaches into a shape by more than OVERLAP; into a thin
    wall: whether the two cross with every end more than OVERLAP from the other."""
    if not isinstance(shape, LineString):
        return too_deep(jaw, shape)
    ends = [Point(p).distance(shape) for p in jaw.coords] + [Point(p).distance(jaw) for p in shape.coords]
    return jaw.crosses(shape) and min(ends) > OVERLAP


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    # Within the border only: against the walls the jaws are checked in C++.
    walls=st.just([]),
    # A can in or near the claw's mouth (the robot starts at (30, 60) facing
    # along x), and others anywhere.
    can=st.fixed_dictionaries({"x": st.floats(41.5, 45.5), "y": st.floats(57.0, 63.0), "radius": st.floats(1.5, 3.9)}),
    pieces=st.lists(pieces_strategy(), max_size=5),
    commands=st.lists(
        st.tuples(command, st.integers(5, 60), st.sampled_from([None, 0, 30, 90])), min_size=1, max_size=5
    ),
)
def test_a_claw_that_grabs_and_carries_overlaps_nothing(manual_world, walls, can, pieces, commands):
    from tarvik.sim.record import ticks_since

    table = box(0, 0, *TABLE).buffer(OVERLAP, join_style="mitre")
    for tick, (world, pose, poses) in enumerate(run_table(walls, [can, *pieces], commands, claw=True)):
        jaws = jaws_on_table(world, pose, ticks_since(0, 2)[-1].jaws)
        shapes = {piece["name"]: shape_of(piece, poses[piece["name"]]) for piece in world.pieces}
        outlines = [wall_shape(*wall) for wall in world.walls]
        for name, shape in shapes.items():
            assert table.contains(shape), f"tick {tick}: {name} left the table"
            assert not any(jaw_too_deep(jaw, shape) for jaw in jaws), f"tick {tick}: a jaw in {name}"
            for wall, outline in zip(world.walls, outlines):
                assert outline is None or not too_deep(outline, shape), f"tick {tick}: {name} in wall {wall}"
            for other, other_shape in shapes.items():
                assert other <= name or not too_deep(shape, other_shape), f"tick {tick}: {name} in {other}"
        for jaw in jaws:
            assert table.contains(jaw), f"tick {tick}: a jaw left the table"
            for wall, outline in zip(world.walls, outlines):
                assert outline is None or not jaw_too_deep(jaw, outline), f"tick {tick}: a jaw in wall {wall}"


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


def test_a_sweep_with_parameters_gives_the_pieces_in_each_zone_per_combination():
    from tarvik.sim.sweep.report import summary_lines

    def row(world, speed, can, block):
        return {"world": world, "speed": speed, "status": "ended", "zone_goal_s": None,
                "piece_can_in": can, "piece_block_in": block}  # fmt: skip

    rows = [
        row("w", "10", "goal", "goal"),
        row("w", "10", "goal", ""),
        row("w", "30", "", ""),
        row("w", "30", "goal;side", ""),
        {"world": "bare", "speed": "10", "status": "ended", "zone_goal_s": None},
    ]
    lines = summary_lines(rows, ["w", "bare"], {"w": ["goal", "side"], "bare": ["goal"]}, ["speed"])
    assert [" ".join(line.split()) for line in lines[1:4]] == [
        "speed runs statuses goal reached goal median pieces in goal side reached side median pieces in side",
        "10 2 ended 2 0% - 1.5 of 2 0% - 0.0 of 2",
        "30 2 ended 2 0% - 0.5 of 2 0% - 0.5 of 2",
    ]
    assert lines[4:6] == [
        "  zone goal: 1.0 of 2 pieces in it at the end, on average",
        "  zone side: 0.2 of 2 pieces in it at the end, on average",
    ]
    assert "pieces" not in lines[7]  # a world without pieces: no such column
