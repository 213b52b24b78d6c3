"""Pictures of a run: the drawing's geometry against the simulation, the
still SVG and the replay page's HTML."""

from __future__ import annotations

import html
import json
import math
import random
import re
import xml.etree.ElementTree as ET

import pytest
from runner_support import page_data

from tarvik import hal, sim
from tarvik.sim import drawing, jsontext
from tarvik.sim.picture import svg_text, write_svg
from tarvik.sim.record import Tick
from tarvik.sim.replay import Replay, html_text, write_html

SVG = "{http://www.w3.org/2000/svg}"
NO_SENSORS = (None,) * 6


MOTORS = ((2, 200), (2, 200), (0, 0), (0, 0))


def tick(index, x, y, heading=0.0, *, time=None, contact=False, sensors=NO_SENSORS):
    return Tick(
        index, 0.05 * (index + 1) if time is None else time, x, y, heading, (5.0, 5.0), MOTORS, sensors, contact
    )


def straight_run(count, start=(20.0, 50.0), step=0.5):
    return [tick(i, start[0] + step * (i + 1), start[1]) for i in range(count)]


def arena():
    world = sim.World(name="Arena", table=(200.0, 120.0), start=(20.0, 50.0, 0.0))
    world.add_wall(150, 10, 150, 110, width=4.0)
    world.add_wall(20, 100, 60, 100)
    world.add_line(10, 20, 190, 20, width=2.0)
    world.add_range_sensor(1, 10.0, 0.0, max_range=80.0, name="front")
    world.add_line_sensor(2, 8.0, -4.0)
    return world


def parse_svg(text):
    root = ET.fromstring(text)
    assert root.tag == SVG + "svg"
    return root


def by_id(root, ident):
    found = root.find(f".//*[@id='{ident}']")
    assert found is not None, ident
    return found


def translate(element):
    """(tx, ty, rotation in degrees) of a `translate() rotate() scale()` transform."""
    m = re.match(r"translate\(([-\d.e]+),([-\d.e]+)\) rotate\(([-\d.e]+)\)", element.get("transform"))
    return tuple(float(v) for v in m.groups())


def polyline(element):
    return [tuple(map(float, p.split(","))) for p in element.get("points").split()]


# --- geometry against the simulation ---


@pytest.mark.parametrize(
    "drive, speeds, pose_offset, heading",
    [
        ("differential", (80, 80), (0.0, 0.0), 0.0),
        ("differential", (80, 80), (6.0, 0.0), 0.7),
        ("differential", (80, 80), (-3.0, -2.0), 2.0),
        # Sideways into a wall: the offset across the robot decides where the footprint sits.
        ("mecanum", (80, -80, -80, 80), (0.0, 4.0), 0.3),
        ("mecanum", (80, -80, -80, 80), (2.0, -5.0), 0.3),
        ("mecanum", (-80, 80, 80, -80), (2.0, -5.0), 0.0),
    ],
)
def test_the_drawn_footprint_touches_the_wall_the_robot_stopped_at(manual_world, drive, speeds, pose_offset, heading):
    """A robot driven into the table's border stops with its footprint touching
    it; the drawn footprint (centred at -pose_offset from the pose point) must
    touch the border too and not cross it."""
    world = sim.World(
        drive=drive, footprint=(10.0, 20.0), pose_offset=pose_offset, table=(100.0, 100.0), start=(50.0, 50.0, heading)
    )
    sim.attach(world)
    motors = [hal.Motor(port) for port in range(len(speeds))]
    for motor, speed in zip(motors, speeds):
        motor.set_speed(speed)
    sim.advance(8.0)
    pose = sim.pose()
    sim.advance(0.5)
    assert sim.pose() == pose  # held by the border
    corners = drawing.Geometry(world).footprint(drawing.Pose(*pose))
    gaps = [min(x, y, 100 - x, 100 - y) for x, y in corners]
    assert min(gaps) == pytest.approx(0.0, abs=0.01)


# A table with a thick wall (its face at x = 148) and a thin one at x = 40,
# and a robot whose pose point sits off the footprint's centre, with a range
# sensor ahead and one looking to its right from off the middle: seen from
# the pose point, "front" sits at (6, 0) and "right" at (4, -8).
def ray_world():
    world = sim.World(footprint=(10.0, 14.0), pose_offset=(4.0, 3.0), table=(200.0, 120.0), start=(100.0, 60.0, 0.0))
    world.add_wall(150, 10, 150, 110, width=4.0)
    world.add_wall(40, 20, 40, 50)
    world.add_range_sensor(0, 10.0, 3.0, max_range=80.0, name="front")
    world.add_range_sensor(1, 8.0, -5.0, angle=-math.pi / 2, max_range=60.0, name="right")
    return world


def drawn_rays(root):
    """{port: (origin, end)} of the rays drawn in a picture, in table cm."""
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    rays = {}
    for group in root.iter(f"{SVG}g"):
        if group.get("class") == "rayg":
            line = group.find(f"{SVG}line")
            x1, y1, x2, y2 = (float(line.get(k)) for k in ("x1", "y1", "x2", "y2"))
            rays[int(group.get("data-port"))] = ((x1 + left, top - y1), (x2 + left, top - y2))
    return rays


def drawn_wall_edges(root):
    """Every edge of the drawn walls and of the table's border, in table cm."""
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    edges = []
    for element in root.iter():
        kind = element.get("class")
        if element.tag == f"{SVG}polygon" and kind == "wall":
            corners = [(x + left, top - y) for x, y in polyline(element)]
            edges += list(zip(corners, corners[1:] + corners[:1]))
        elif element.tag == f"{SVG}line" and kind == "wall":
            x1, y1, x2, y2 = (float(element.get(k)) for k in ("x1", "y1", "x2", "y2"))
            edges.append(((x1 + left, top - y1), (x2 + left, top - y2)))
        elif element.tag == f"{SVG}rect" and kind == "border":
            x, y = float(element.get("x")) + left, top - float(element.get("y"))
            w, h = float(element.get("width")), float(element.get("height"))
            corners = [(x, y), (x + w, y), (x + w, y - h), (x, y - h)]
            edges += list(zip(corners, corners[1:] + corners[:1]))
    return edges


def distance_to_edge(point, edge):
    (ax, ay), (bx, by) = edge
    ex, ey = bx - ax, by - ay
    t = max(0.0, min(1.0, ((point[0] - ax) * ex + (point[1] - ay) * ey) / (ex * ex + ey * ey)))
    return math.hypot(point[0] - ax - t * ex, point[1] - ay - t * ey)


R45 = math.sqrt(0.5)


@pytest.mark.parametrize(
    "pose, port, distance, reading, at_wall",
    [
        ((122.0, 38.0, 0.0), 0, 20.0, 421, True),  # the thick wall's face
        ((122.0, 38.0, 0.0), 1, 30.0, 279, True),  # the table's border, from the off-centre mount
        ((115.0, 94.0, math.pi / 2), 0, 20.0, 421, True),  # up, to the border
        ((115.0, 94.0, math.pi / 2), 1, 25.0, 341, True),  # the right-hand sensor looks along +x
        ((148 - 30 * R45 - 6 * R45, 50.0, math.pi / 4), 0, 30.0, 279, True),  # slanting onto the face
        ((58.0, 35.0, math.pi), 0, 12.0, 586, True),  # the thin wall
        ((58.0, 35.0, math.pi), 1, 60.0, 275, False),  # nothing within its range
        ((60.0, 100.0, 0.0), 0, 80.0, 275, False),  # the wall lies 2 cm beyond the range
    ],
)
def test_the_drawn_ray_is_the_ray_the_simulation_reads(manual_world, pose, port, distance, reading, at_wall):
    """The picture draws each range ray from the sensor's mount to where the
    simulation's reading says the wall is, and that point lies on a drawn
    wall: the picture and the simulation share one geometry."""
    world = ray_world()
    sim.attach(world)
    sim.set_pose(*pose)
    assert hal.AnalogSensor(port).read() == reading
    root = parse_svg(svg_text(world, [tick(0, *pose)]))
    origin, end = drawn_rays(root)[port]
    mount = {0: (6.0, 0.0), 1: (4.0, -8.0)}[port]
    x, y, heading = pose
    c, s = math.cos(heading), math.sin(heading)
    assert origin == pytest.approx((x + c * mount[0] - s * mount[1], y + s * mount[0] + c * mount[1]), abs=2e-3)
    direction = heading + world.sensors[port]["angle"]
    assert end == pytest.approx(
        (origin[0] + distance * math.cos(direction), origin[1] + distance * math.sin(direction)), abs=2e-3
    )
    nearest = min(distance_to_edge(end, edge) for edge in drawn_wall_edges(root))
    assert (nearest < 2e-3) == at_wall


def test_the_outline_is_the_simulations():
    world = sim.World(table=(100.0, 50.0))
    world.add_wall(10, 10, 10, 40, width=2.0)
    world.add_wall(20, 10, 30, 10)
    world.add_wall(60, 10, 60, 40, width=0.005)  # too thin to have sides: one segment
    geometry = drawing.Geometry(world)
    assert geometry.outline() == [
        (9.0, 10.0, 9.0, 40.0),
        (9.0, 40.0, 11.0, 40.0),
        (11.0, 40.0, 11.0, 10.0),
        (11.0, 10.0, 9.0, 10.0),
        (20.0, 10.0, 30.0, 10.0),
        (60.0, 10.0, 60.0, 40.0),
        (0.0, 0.0, 100.0, 0.0),
        (100.0, 0.0, 100.0, 50.0),
        (100.0, 50.0, 0.0, 50.0),
        (0.0, 50.0, 0.0, 0.0),
    ]
    assert geometry.wall_outlines() == [
        [(9.0, 10.0), (9.0, 40.0), (11.0, 40.0), (11.0, 10.0)],
        [(20.0, 10.0), (30.0, 10.0)],
        [(60.0, 10.0), (60.0, 40.0)],
    ]
    root = parse_svg(svg_text(world, []))
    assert len(root.findall(f".//{SVG}polygon[@class='wall']")) == 1
    assert len(root.findall(f".//{SVG}line[@class='wall']")) == 2


def test_a_contact_is_marked_where_the_footprint_meets_the_wall():
    world = sim.World(footprint=(10.0, 20.0), start=(0.0, 0.0, 0.0))
    world.add_wall(100, -50, 100, 50)
    ticks = [
        tick(0, 80.0, 7.0, contact=False),
        tick(1, 90.0, 7.0, contact=True),
        tick(2, 90.0, 7.0, contact=True),
        tick(3, 90.0, 30.0, contact=True),
    ]
    marks = drawing.contact_marks(world, ticks)
    # The front edge lies flush on the wall: marked at its middle; a robot
    # held in place is marked once.
    assert [i for i, _x, _y in marks] == [1, 3]
    assert marks[0][1:] == pytest.approx((100.0, 7.0))
    assert marks[1][1:] == pytest.approx((100.0, 30.0))


def test_thinning_keeps_the_shape_and_both_ends_of_a_long_path():
    # A spiral of 12,000 points with a sharp turn in the middle.
    points = [(i * 0.01 * math.cos(i * 0.01), i * 0.01 * math.sin(i * 0.01)) for i in range(6000)]
    points += [(points[-1][0] + i * 0.02, points[-1][1]) for i in range(1, 6001)]
    keep = drawing.thin_path(points, tolerance=0.05, limit=3000)
    assert keep[0] == 0 and keep[-1] == len(points) - 1
    assert len(keep) <= 3000
    assert 5999 in keep  # the corner
    kept = [points[i] for i in keep]

    def distance_to_segment(px, py, ax, ay, bx, by):
        ex, ey = bx - ax, by - ay
        t = min(1.0, max(0.0, ((px - ax) * ex + (py - ay) * ey) / (ex * ex + ey * ey))) if ex or ey else 0.0
        return math.hypot(px - ax - t * ex, py - ay - t * ey)

    def distance_to_polyline(p):
        best = math.inf
        for (ax, ay), (bx, by) in zip(kept, kept[1:]):
            best = min(best, distance_to_segment(*p, ax, ay, bx, by))
        return best

    assert max(distance_to_polyline(p) for p in points[::97]) <= 0.05 + 1e-9


@pytest.mark.parametrize("count", [0, 1, 2])
def test_thinning_keeps_short_paths_whole(count):
    assert drawing.thin_path([(float(i), 0.0) for i in range(count)], tolerance=1.0) == list(range(count))


@pytest.mark.parametrize(
    "first_index, times, expected",
    [
        (0, [0.05, 0.1, 0.15], [0.05, 0.1, 0.15]),  # manual clock from 0
        (0, [0.01, 0.06], [0.01, 0.06]),  # a first short tick
        (0, [1000.05, 1000.1], [0.05, 0.1]),  # a clock that started long before
        (99_000, [4950.05, 4950.1], [4950.05, 4950.1]),  # the oldest ticks are gone from the record
    ],
)
def test_times_count_from_attach(first_index, times, expected):
    ticks = [tick(first_index + i, 0.0, 0.0, time=t) for i, t in enumerate(times)]
    assert drawing.elapsed_times(ticks) == pytest.approx(expected)


@pytest.mark.parametrize("span, length", [(200.0, 20.0), (120.0, 20.0), (30.0, 5.0), (1000.0, 200.0), (7.0, 1.0)])
def test_the_scale_bar_has_a_round_length(span, length):
    assert drawing.scale_length(span) == length


# --- the still picture ---


def test_the_picture_shows_the_world_and_the_run(tmp_path):
    world = arena()
    world.add_range_sensor(3, 0.0, 0.0, angle=math.pi / 2, max_range=80.0)
    ticks = straight_run(200, step=0.59)  # to x = 138: the front touches the thick wall's face at 148
    ticks[-1] = ticks[-1]._replace(contact=True, sensors=(None, 0, 0, 275, None, None))
    path = tmp_path / "run.svg"
    write_svg(path, world, ticks)
    root = parse_svg(path.read_text(encoding="utf-8"))

    # One user unit per centimetre: the table is drawn 200 by 120.
    table = root.find(f".//{SVG}rect[@class='table']")
    assert (float(table.get("width")), float(table.get("height"))) == (200.0, 120.0)
    assert len(root.findall(f".//{SVG}polygon[@class='wall']")) == 1  # the thick wall's outline
    assert len(root.findall(f".//{SVG}line[@class='wall']")) == 1
    assert len(root.findall(f".//{SVG}line[@class='floorline']")) == 1
    left, top = float(root.get("data-left")), float(root.get("data-top"))

    # y up on the table is y down in the picture: the line at y = 20 is drawn
    # below (larger SVG y) the wall at y = 100.
    floor = root.find(f".//{SVG}line[@class='floorline']")
    thin_wall = root.find(f".//{SVG}line[@class='wall']")
    assert float(floor.get("y1")) == pytest.approx(top - 20)
    assert float(thin_wall.get("y1")) == pytest.approx(top - 100)
    assert float(floor.get("x1")) == pytest.approx(10 - left)

    # The path runs from the start pose to the final pose.
    points = polyline(by_id(root, "path"))
    assert points[0] == pytest.approx((20.0 - left, top - 50.0))
    assert points[-1] == pytest.approx((ticks[-1].x - left, top - ticks[-1].y))
    assert len(points) == 2  # a straight run needs no more

    tx, ty, rotation = translate(by_id(root, "robot"))
    assert (tx, ty, rotation) == pytest.approx((ticks[-1].x - left, top - ticks[-1].y, 0.0))
    assert translate(by_id(root, "start")) == pytest.approx((20.0 - left, top - 50.0, 0.0))
    assert root.find(f".//{SVG}circle[@class='spot online']") is not None  # the line sensor read 0
    marks = root.findall(f".//{SVG}g[@class='contact']/{SVG}circle")
    assert [(float(m.get("cx")), float(m.get("cy"))) for m in marks] == [pytest.approx((148.0 - left, top - 50.0))]
    front, up = root.findall(f".//{SVG}line[@class='ray']")
    # The front ray is as long as the gap to the wall: none. The other one
    # looks along +y, up on screen, to the table's edge 70 cm away.
    assert float(front.get("x1")) == pytest.approx(148.0 - left)
    assert float(front.get("x2")) == pytest.approx(148.0 - left)
    assert (float(up.get("x1")), float(up.get("y1"))) == pytest.approx((138.0 - left, top - 50.0))
    assert (float(up.get("x2")), float(up.get("y2"))) == pytest.approx((138.0 - left, top - 120.0))

    scalebar = by_id(root, "scalebar")
    assert scalebar.get("data-length-cm") == "20"  # a round length near a fifth of the width
    xs = [float(v) for v in re.findall(r"[MH]([-\d.]+)", scalebar.find(f"{SVG}path").get("d"))]
    assert xs[1] - xs[0] == pytest.approx(20.0)
    assert "20 cm" in "".join(scalebar.itertext())
    caption = by_id(root, "caption").text
    assert "Arena" in caption and "10.00 s" in caption


@pytest.mark.parametrize("table", [(400.0, 100.0), (100.0, 400.0)], ids=["wide", "tall"])
def test_the_pictures_longer_side_is_900_pixels(table):
    root = parse_svg(svg_text(sim.World(table=table, start=(50.0, 50.0, 0.0)), []))
    width, height = float(root.get("width")), float(root.get("height"))
    assert max(width, height) == pytest.approx(900.0, abs=0.1)
    assert (height > width) == (table[1] > table[0])


def test_a_heading_turns_the_robot_counterclockwise_on_screen():
    world = sim.World(start=(0.0, 0.0, 0.0))
    root = parse_svg(svg_text(world, [tick(0, 10.0, 10.0, math.pi / 2)]))
    # Facing +y on the table is facing up on screen: a rotation by -90°.
    assert translate(by_id(root, "robot"))[2] == pytest.approx(-90.0)


def test_a_long_run_is_thinned_but_keeps_its_ends():
    world = sim.World(start=(0.0, 0.0, 0.0))
    ticks = [tick(i, 50 * math.cos(i * 0.003) + 0.001 * (i % 2), 50 * math.sin(i * 0.003)) for i in range(12000)]
    root = parse_svg(svg_text(world, ticks))
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    points = polyline(by_id(root, "path"))
    assert 10 < len(points) <= drawing.PATH_POINTS
    assert points[0] == pytest.approx((0.0 - left, top - 0.0), abs=1e-3)
    assert points[-1] == pytest.approx((ticks[-1].x - left, top - ticks[-1].y), abs=1e-3)


def test_a_run_without_ticks_shows_the_world_and_the_start_pose():
    world = arena()
    root = parse_svg(svg_text(world, []))
    assert root.find(".//*[@id='path']") is None
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    assert translate(by_id(root, "robot")) == pytest.approx((20.0 - left, top - 50.0, 0.0))
    assert "0.00 s" in by_id(root, "caption").text
    assert root.find(f".//{SVG}circle[@class='spot']") is not None  # no reading: not over a line


def test_without_a_table_the_picture_holds_the_walls_lines_and_path():
    world = sim.World(start=(0.0, 0.0, 0.0))
    world.add_wall(-300, 500, -250, 520, width=3.0)
    world.add_line(400, -100, 420, -100)
    ticks = straight_run(10, start=(0.0, 0.0), step=-20.0)  # to x = -200
    root = parse_svg(svg_text(world, ticks))
    assert root.find(f".//{SVG}rect[@class='table']") is None
    assert root.find(f".//{SVG}rect[@class='border']") is None
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    _x, _y, width, height = (float(v) for v in root.get("viewBox").split())
    for x, y in [(-300, 520), (-250, 500), (420, -100), (400, -100), (-200, 0)]:
        assert 0 < x - left < width and 0 < top - y  # inside, below the top
        assert top - y < height


def test_the_title_is_escaped():
    world = sim.World(name='<b>"walls" & lines</b>')
    root = parse_svg(svg_text(world, []))
    assert by_id(root, "caption").text.startswith('<b>"walls" & lines</b>')
    assert parse_svg(svg_text(world, [], title="My run")).find(".//*[@id='caption']").text.startswith("My run")


# --- the replay page ---


def test_the_page_needs_nothing_from_elsewhere(tmp_path):
    world = arena()
    path = tmp_path / "run.html"
    write_html(path, world, straight_run(50))
    text = path.read_text(encoding="utf-8")
    assert "http" not in text.lower()  # no URL of any kind, not even a namespace
    assert not re.search(r"\bsrc\s*=", text, re.I)
    assert re.findall(r'\bhref\s*=\s*"([^"]*)"', text, re.I) == ["data:,"]
    assert "@import" not in text and "url(" not in text
    assert text.count("<script") == 2  # the data and the inline script, nothing loaded


def test_the_page_keeps_every_tick_and_thins_only_the_drawing():
    world = arena()
    ticks = [
        tick(
            i,
            60 + 40 * math.cos(i * 0.002),
            60 + 40 * math.sin(i * 0.002),
            i * 0.002 + math.pi / 2,
            sensors=(None, 275, 1023, None, None, None),
            contact=(i % 1000 == 0),
        )
        for i in range(12000)
    ]
    data = page_data(html_text(world, ticks))
    for column in ("t", "x", "y", "h", "index"):
        assert len(data[column]) == 12000
    assert data["x"][-1] == pytest.approx(ticks[-1].x, abs=1e-3)
    assert data["h"][-1] == pytest.approx(ticks[-1].heading, abs=1e-5)
    assert data["t"][-1] == pytest.approx(600.0)
    assert len(data["w"]) == 2 and len(data["mm"]) == 4 and set(data["s"]) == {"1", "2"}
    assert data["c"] == list(range(0, 12000, 1000))
    assert len(data["path"]) <= drawing.PATH_POINTS
    assert data["path"][0] == -1 and data["path"][-1] == 11999  # from the start pose to the last tick


@pytest.mark.parametrize("digits", [0, 2, 3, 4, 5])
def test_the_pages_columns_are_the_numbers_python_rounds(digits):
    """The page's columns, rounded and written natively, read as Python's
    own ``round`` gives them, whatever their size and sign."""
    rng = random.Random(digits)
    values = [rng.uniform(-1, 1) * 10 ** rng.uniform(-7, 17) for _ in range(5000)]
    values += [0.0, -0.0, 1.0, -2.5, 0.5, 1.5, 1e-05, 4.9999e-05, 0.0001, 1e16, 123456789012345.6]
    data = {"x": jsontext.Numbers(values, digits), "w": [jsontext.Numbers(values[:3], digits)], "n": [1, None]}
    expected = {"x": [round(v, digits) for v in values], "w": [[round(v, digits) for v in values[:3]]], "n": [1, None]}
    assert jsontext.dumps(data) == json.dumps(expected, separators=(",", ":"))
    with pytest.raises(ValueError):
        jsontext.Numbers([1.0, math.nan], digits)


def test_a_hostile_name_cannot_end_the_script_or_the_markup():
    world = sim.World(name="</script><script>alert(1)</script>")
    text = html_text(world, straight_run(3))
    assert text.count("<script") == 2
    assert page_data(text)["index"] == [0, 1, 2]
    assert '<h1 id="caption">&lt;/script&gt;' in text


def test_replay_shows_inline_in_a_notebook_and_saves(tmp_path):
    world = arena()
    replay = Replay(world, straight_run(5), title="Trial")
    inline = replay._repr_html_()
    assert inline.startswith('<iframe srcdoc="')
    srcdoc = html.unescape(re.match(r'<iframe srcdoc="([^"]*)"', inline).group(1))
    assert srcdoc == replay.html()
    replay.save(tmp_path / "r.html")
    assert (tmp_path / "r.html").read_text(encoding="utf-8") == replay.html()
    assert "<title>Trial" in replay.html()


def test_a_record_that_lost_its_oldest_ticks_draws_no_jump_from_the_start():
    world = sim.World(start=(0.0, 0.0, 0.0))
    ticks = [tick(500 + i, 100.0 + i, 40.0) for i in range(5)]
    root = parse_svg(svg_text(world, ticks))
    left, top = float(root.get("data-left")), float(root.get("data-top"))
    points = polyline(by_id(root, "path"))
    assert points[0] == pytest.approx((100.0 - left, top - 40.0))


def test_the_pictures_of_the_recorded_run_show_the_world_as_it_was_attached(manual_world, tmp_path):
    from tarvik.sim import record

    world = arena()
    sim.attach(world)
    motors = hal.Motor(0), hal.Motor(1)
    for motor in motors:
        motor.set_speed(60)
    sim.advance(1.0)
    world.add_wall(0, 0, 10, 10)  # after the attach: not part of the run
    sim.svg(tmp_path / "run.svg")
    sim.replay_html(tmp_path / "run.html")
    ticks = record.ticks_since(0)
    assert len(ticks) == 20
    write_svg(tmp_path / "expected.svg", arena(), ticks)
    write_html(tmp_path / "expected.html", arena(), ticks)
    assert (tmp_path / "run.svg").read_text() == (tmp_path / "expected.svg").read_text()
    assert (tmp_path / "run.html").read_text() == (tmp_path / "expected.html").read_text()
    assert sim.replay_view()._repr_html_() == Replay(arena(), ticks)._repr_html_()
