"""Goal zones: named rectangles of the table, checked like every other part
of a world; which of them the robot is in, tick by tick; when it first
entered each; the zone that ends a run; and how they are drawn."""

from __future__ import annotations

import csv
import json
import math
import struct
import xml.etree.ElementTree as ET

import pytest
from runner_support import page_data

from tarvik import _sim, hal, sim
from tarvik.sim import record
from tarvik.sim.picture import svg_text
from tarvik.sim.replay import html_text
from tarvik.sim.trace import start_rows, trace_columns, write_header

SVG = "{http://www.w3.org/2000/svg}"
GOAL = (100.0, 90.0, 120.0, 110.0)  # x1, y1, x2, y2 of the goal on the course below


def course(**fields) -> sim.World:
    """A 300 x 200 cm table; the robot starts at (50, 100) heading along x,
    straight at the goal, with a zone beside its way that it never reaches."""
    world = sim.World(table=(300.0, 200.0), start=(50.0, 100.0, 0.0), **fields)
    world.add_zone("goal", *GOAL)
    world.add_zone("corner", 280, 0, 300, 20)
    return world


def single(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def in_goal(tick) -> bool:
    """By the pose alone, as the simulation stores the corners."""
    x1, y1, x2, y2 = map(single, GOAL)
    return x1 <= tick.x <= x2 and y1 <= tick.y <= y2


def drive(speed: int, seconds: float) -> None:
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(speed)
    right.set_speed(speed)
    sim.advance(seconds)


# --- the description --------------------------------------------------------------


def test_zones_are_kept_with_their_corners_in_order_and_reach_the_description():
    world = sim.World(table=(200.0, 120.0), start=(50.0, 50.0, 0.0))
    world.add_zone("b-2", 30, 40, 10, 20)
    world.add_zone("A_1", 0, 120, 200, 0)  # the whole table, edges on its border
    assert world.zones == [sim.Zone("b-2", 10, 20, 30, 40), sim.Zone("A_1", 0, 0, 200, 120)]
    assert world.as_dict()["zones"] == world.zones
    goal = world.zones[0]  # read by name, position or key
    assert goal.name == goal[0] == goal["name"] == "b-2" and goal["x2"] == 30
    with pytest.raises(KeyError):
        goal["width"]
    assert "2 zones" in repr(world)
    anywhere = sim.World()  # no table: a zone may lie anywhere
    anywhere.add_zone("far", -500, -500, -400, -450)
    assert len(anywhere.zones) == 1


# (zone arguments, words the message holds); each on a 200 x 120 cm table
# that already has a zone named "goal".
BAD_ZONES = [
    (("goal", 0, 0, 10, 10), ["'goal'", "already"]),
    (("", 0, 0, 10, 10), ["zone name", "''"]),
    (("a b", 0, 0, 10, 10), ["zone name", "'a b'"]),
    (("x" * 33, 0, 0, 10, 10), ["zone name"]),
    (("café", 0, 0, 10, 10), ["zone name", "'café'"]),
    (("goal.2", 0, 0, 10, 10), ["zone name", "'goal.2'"]),
    ((7, 0, 0, 10, 10), ["zone name", "7"]),
    (("flat", 10, 0, 10, 20), ["'flat'", "no area"]),
    (("thin", 0, 5, 20, 5), ["'thin'", "no area"]),
    (("hair", 10, 0, 10.0000001, 20), ["'hair'", "no area"]),  # one corner in single precision
    (("nan", math.nan, 0, 10, 10), ["'nan'", "x1", "finite"]),
    (("inf", 0, 0, 10, math.inf), ["'inf'", "y2", "finite"]),
    (("huge", 0, 0, 1e39, 10), ["'huge'", "x2", "finite"]),
    (("text", 0, "0", 10, 10), ["'text'", "y1"]),
    (("right", 190, 0, 200.5, 10), ["'right'", "table"]),
    (("below", 10, -0.5, 20, 10), ["'below'", "table"]),
    (("above", 10, 100, 20, 121), ["'above'", "table"]),
    (("left", -5, 10, 5, 20), ["'left'", "table"]),
]


@pytest.mark.parametrize("args, words", BAD_ZONES, ids=[str(a[0])[:8] for a, _ in BAD_ZONES])
def test_a_bad_zone_raises_naming_it_and_is_not_added(args, words):
    world = sim.World(table=(200.0, 120.0))
    world.add_zone("goal", 0, 0, 10, 10)
    with pytest.raises(ValueError) as caught:
        world.add_zone(*args)
    for word in words:
        assert word in str(caught.value)
    assert [z.name for z in world.zones] == ["goal"]


def test_a_world_holds_64_zones_and_refuses_the_65th():
    world = sim.World()
    for i in range(64):
        world.add_zone(f"z{i}", i, 0, i + 1, 1)
    with pytest.raises(ValueError, match="'z64'.*at most 64"):
        world.add_zone("z64", 0, 5, 1, 6)
    assert len(world.zones) == 64
    with pytest.raises(ValueError, match="at most 64"):
        world.zones = world.zones + [("z64", 0, 5, 1, 6)]


@pytest.mark.parametrize(
    "spoil, words",
    [
        (lambda w: setattr(w, "table", (100.0, 150.0)), ["'goal'", "table"]),  # the table shrank under it
        (lambda w: w.zones.append(("bad name", 0, 0, 5, 5)), ["zone name"]),
        (lambda w: w.zones.append(("goal", 0, 0, 5, 5)), ["'goal'", "already"]),
        (lambda w: w.zones.append(("dot", 5, 5, 5, 5)), ["'dot'", "no area"]),
    ],
)
def test_zones_changed_after_they_were_added_are_checked_at_attach(manual_world, spoil, words):
    before = sim.World(start=(5.0, 5.0, 0.0))
    sim.attach(before)
    world = course()
    spoil(world)
    with pytest.raises(ValueError) as caught:
        sim.attach(world)
    for word in words:
        assert word in str(caught.value)
    assert sim.pose() == (5.0, 5.0, 0.0)  # the world attached before stays
    assert sim.zone_times() == {}


ZONE_FILE = """
table = [300, 200]
start = [50, 100, 0]

[[zones]]
name = "goal"
x1 = 120
y1 = 110
x2 = 100
y2 = 90

[[zones]]
name = "corner"
x1 = 280
y1 = 0
x2 = 300
y2 = 20
"""


def test_zones_in_a_world_file_are_the_worlds_zones(tmp_path):
    path = tmp_path / "course.toml"
    path.write_text(ZONE_FILE)
    assert sim.load_world(path).zones == course().zones


def zone_table(name="z", x1=0, y1=0, x2=10, y2=10, **extra) -> str:
    keys = {"name": name, "x1": x1, "y1": y1, "x2": x2, "y2": y2, **extra}
    return "[[zones]]\n" + "".join(
        f"{k} = {json.dumps(v) if isinstance(v, str) else v}\n" for k, v in keys.items() if v is not None
    )


# (file text, words the message holds after the file name)
BAD_ZONE_FILES = [
    ("table = [100, 100]\n" + zone_table("goal") + zone_table("goal"), ["zones[1]", "'goal'", "already"]),
    (zone_table("a b"), ["zones[0]", "zone name", "'a b'"]),
    (zone_table(7), ["zones[0]", "zone name"]),
    (zone_table(x2=0), ["zones[0]", "'z'", "no area"]),
    (zone_table(y1="nan"), ["zones[0]", "'z'", "y1"]),
    (zone_table(y1=0, y2=1e39), ["zones[0]", "'z'", "y2"]),
    ("table = [100, 100]\n" + zone_table(x2=101), ["zones[0]", "'z'", "table"]),
    (zone_table(y2=None), ["zones[0]", "missing key 'y2'"]),
    (zone_table(width=2), ["zones[0]", "unknown key 'width'"]),
    ("zones = 5", ["zones", "[[zones]]"]),
    ("".join(zone_table(f"z{i}", i, 0, i + 1, 1) for i in range(65)), ["zones[64]", "'z64'", "at most 64"]),
]


@pytest.mark.parametrize("text, words", BAD_ZONE_FILES)
def test_a_bad_zone_in_a_world_file_names_the_file_and_the_key(tmp_path, text, words):
    path = tmp_path / "broken.toml"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        sim.load_world(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: ")
    for word in words:
        assert word in message


def test_the_zone_table_builder_writes_what_the_loader_takes(tmp_path):
    path = tmp_path / "ok.toml"
    path.write_text(zone_table("z", 1, 2, 3, 4))
    assert sim.load_world(path).zones == [sim.Zone("z", 1, 2, 3, 4)]


# --- in a zone, tick by tick ----------------------------------------------------------


def test_each_tick_records_the_zones_its_pose_is_in_and_the_first_entry_stays(manual_world):
    sim.use_manual_clock(1.5)
    attached_at = sim.now()
    sim.attach(course())
    drive(60, 4.0)  # through the goal and beyond
    drive(-60, 3.0)  # back into it
    ticks = record.ticks_since(0)
    assert [t.zones for t in ticks] == [1 if in_goal(t) else 0 for t in ticks]
    assert [t.in_zone(0) for t in ticks] == [in_goal(t) for t in ticks]
    inside = [i for i, t in enumerate(ticks) if in_goal(t)]
    runs = sum(1 for k, i in enumerate(inside) if k == 0 or inside[k - 1] != i - 1)
    assert runs == 2  # it went through, left, and came back through
    first = ticks[inside[0]]
    assert sim.zone_times() == {"goal": first.time - attached_at, "corner": None}


def test_a_later_attach_starts_the_zone_times_afresh_and_a_detach_keeps_them(manual_world):
    sim.attach(course())
    drive(60, 4.0)
    reached = sim.zone_times()["goal"]
    assert reached is not None
    sim.detach()
    assert sim.zone_times()["goal"] == reached
    sim.attach(course())
    assert sim.zone_times() == {"goal": None, "corner": None}
    sim.attach(sim.World())
    assert sim.zone_times() == {}


@pytest.mark.parametrize(
    "x, y, inside",
    [
        (120.0, 110.0, True),  # a corner
        (120.00001, 100.0, False),  # beyond the right edge by one step of a float
    ],
)
def test_a_pose_on_the_edge_of_a_zone_is_in_it(manual_world, x, y, inside):
    sim.attach(course())
    sim.set_pose(x, y, 0.0)
    sim.advance(0.05)  # the motors are off: the robot stays where it was put
    (tick,) = record.ticks_since(0)
    assert (tick.x, tick.y) == (single(x), single(y))
    assert tick.in_zone(0) is inside
    assert sim.zone_times()["goal"] == (pytest.approx(0.05) if inside else None)


def test_the_trace_has_an_in_column_per_zone_after_contact_that_follows_the_pose(manual_world, tmp_path):
    world = course()
    world.add_line_sensor(0, 10.0, 0.0, name="floor")
    columns, _ports = trace_columns(world)
    assert columns[-4:] == ["a0_floor", "contact", "in_goal", "in_corner"]
    path = tmp_path / "run.csv"
    with open(path, "wb", buffering=0) as file:
        write_header(file, world)
        sim.attach(world)
        start_rows(file, world, sim.now(), math.inf)
        drive(60, 4.0)
        assert _sim.trace_end() == 0
    with open(path, newline="") as file:
        rows = list(csv.DictReader(file))
    ticks = record.ticks_since(0)
    assert len(rows) == len(ticks) == 80
    assert [r["in_goal"] for r in rows] == ["1" if in_goal(t) else "0" for t in ticks]
    assert {r["in_corner"] for r in rows} == {"0"}
    assert "1" in {r["in_goal"] for r in rows}


# --- the zone that ends a run -----------------------------------------------------------


@pytest.fixture
def stop_zone(manual_world):
    yield _sim.set_stop_zone
    _sim.set_stop_zone(None)
    _sim.set_stop_time(None)
    sim.set_read_quantum(0.0)


def test_advance_ends_with_the_tick_that_enters_the_stop_zone_and_reads_stop(stop_zone, tmp_path):
    world = course()
    path = tmp_path / "run.csv"
    with open(path, "wb", buffering=0) as file:
        write_header(file, world)
        sim.attach(world)
        start_rows(file, world, sim.now(), math.inf)
        stop_zone(0)
        assert not _sim.stop_zone_reached()
        drive(60, 60.0)  # as a fast-time time.sleep(60) would
        ticks = record.ticks_since(0)
        entry = ticks[-1]
        assert in_goal(entry) and not any(in_goal(t) for t in ticks[:-1])
        assert sim.now() == entry.time
        assert _sim.stop_zone_reached()
        assert sim.zone_times()["goal"] == entry.time
        sim.set_read_quantum(0.0001)  # as in fast time: reads move the clock on past the entry
        with pytest.raises(_sim.RunStopped):
            hal.AnalogSensor(0).read()
        with pytest.raises(_sim.RunStopped):
            hal.Motor(0).get_position()
        hal.Motor(0).off()  # clean-up still goes through ...
        hal.Motor(1).off()
        _sim.close_record(math.inf)  # ... and the run's record ends on it, in the entering tick
        closed = record.ticks_since(0)
        assert len(closed) == len(ticks) and closed[-1].motors[:2] == ((0, 0), (0, 0))
        _sim.set_stop_time(None)
        sim.advance(1.0)  # the world runs on, the trace does not
        assert _sim.trace_end() == 0
    with open(path, newline="") as file:
        rows = list(csv.DictReader(file))
    assert len(rows) == entry.index + 1
    assert float(rows[-1]["time"]) == pytest.approx(entry.time, abs=1e-4)
    assert rows[-1]["in_goal"] == "1"
    assert (rows[-1]["m0_mode"], rows[-1]["m1_mode"]) == ("0", "0")


def test_the_stop_zone_is_cleared_by_none_and_by_attach(stop_zone):
    sim.attach(course())
    stop_zone(0)
    stop_zone(None)
    drive(60, 4.0)
    assert not _sim.stop_zone_reached() and sim.now() == pytest.approx(4.0)
    sim.attach(course())
    stop_zone(1)
    sim.attach(course())  # a new run: no stop zone
    drive(60, 4.0)
    assert not _sim.stop_zone_reached() and sim.now() == pytest.approx(8.0)


def test_the_stop_zone_must_be_a_zone_of_the_attached_world(stop_zone):
    with pytest.raises(RuntimeError, match="no world attached"):
        stop_zone(0)
    sim.attach(course())
    for index in (2, 64, -1):
        with pytest.raises(IndexError):
            stop_zone(index)


# --- pictures ------------------------------------------------------------------------------


def test_the_picture_draws_each_zone_under_the_path_with_its_name(manual_world):
    world = course()
    sim.attach(world)
    drive(60, 4.0)
    root = ET.fromstring(svg_text(world, record.ticks_since(0)))
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    shapes = root.findall(f".//{SVG}g[@class='zone']")
    assert [g.get("data-zone") for g in shapes] == ["goal", "corner"]
    for g, zone in zip(shapes, world.zones):
        rect = g.find(f"{SVG}rect")
        drawn = [float(rect.get(k)) for k in ("x", "y", "width", "height")]
        assert drawn == pytest.approx([zone.x1 - left, top - zone.y2, zone.x2 - zone.x1, zone.y2 - zone.y1], abs=1e-3)
        assert g.find(f"{SVG}text").text == zone.name
    order = [element.get("id") for element in root.iter() if element.get("id") in ("zones", "path")]
    assert order == ["zones", "path"]  # the path is drawn over the zones


def test_the_replay_page_knows_when_the_robot_is_in_each_zone(manual_world):
    world = course()
    sim.attach(world)
    drive(60, 4.0)
    drive(-60, 3.0)
    ticks = record.ticks_since(0)
    page = html_text(world, ticks)
    data = page_data(page)
    assert [z["name"] for z in data["zones"]] == ["goal", "corner"]
    flips = data["zones"][0]["flips"]
    # Inside at tick i when an odd number of flips come at or before it.
    assert [sum(f <= i for f in flips) % 2 == 1 for i in range(len(ticks))] == [in_goal(t) for t in ticks]
    assert data["zones"][1]["flips"] == []
    assert 'id="zones-now"' in page and 'data-zone="goal"' in page
    assert 'id="zones-now"' not in html_text(sim.World(), [])
