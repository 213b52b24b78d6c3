"""Drawing of a run, shared by the still picture and the replay page.

Geometry of the robot, its sensors and the walls as the simulation
computes it (:class:`Geometry`, from ``tarvik._sim``), thinning of a long path, the marks of wall contacts, and the SVG
pieces both pictures are made of. Positions are in centimetres with the y
axis up; a :class:`Frame` carries them into SVG user units (one unit per
centimetre, y axis down).
"""

from __future__ import annotations

import html
import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import NamedTuple

from tarvik import _sim
from tarvik.sim.record import Tick
from tarvik.sim.world import World

Point = tuple[float, float]
Segment = tuple[float, float, float, float]

PATH_POINTS = 3000  # most points of a drawn path
MARK_SPACING = 1.0  # cm between two wall-contact marks, at least


class Pose(NamedTuple):
    x: float  # cm
    y: float  # cm
    heading: float  # rad


# --- geometry -----------------------------------------------------------------


def body_to_world(pose: Pose, bx: float, by: float) -> Point:
    """The table position of the point (bx, by) of the robot's body frame
    (x forward, y to the left, relative to the pose point)."""
    c, s = math.cos(pose.heading), math.sin(pose.heading)
    return (pose.x + c * bx - s * by, pose.y + s * bx + c * by)


def footprint_centre(world: World) -> Point:
    """Centre of the footprint in the body frame: the pose point sits at
    ``pose_offset`` from it."""
    return (-world.pose_offset[0], -world.pose_offset[1])


def sensors(world: World) -> list[dict]:
    """The world's sensors as the simulation has them: one per port (a World
    refuses a second, also in a list filled by hand)."""
    by_port = {s["port"]: s for s in world.sensors}
    return [s for s in world.sensors if by_port[s["port"]] is s]


def mount_in_body(world: World, sensor: dict) -> Point:
    """A sensor's mount point in the body frame (mounts are given relative to
    the footprint's centre)."""
    return (sensor["mount_x"] - world.pose_offset[0], sensor["mount_y"] - world.pose_offset[1])


class Geometry:
    """The simulation's own geometry of a world: the wall outline the robot
    and the range sensors meet, each wall's drawn outline, the footprint and
    the range sensors' rays, all computed by the simulation itself
    (``tarvik._sim.Geometry``), so a picture shows what the run computed.

    Built from the world's table, walls and robot body as they are now;
    make a new one after changing them."""

    def __init__(self, world: World) -> None:
        self.world = world
        self._native = _sim.Geometry(
            {
                "table": world.table,
                "walls": list(world.walls),
                "footprint": world.footprint,
                "pose_offset": world.pose_offset,
                "start": world.start,
            }
        )
        self._segments: list[Segment] | None = None
        self._outlines: list[list[Point]] | None = None

    def outline(self) -> list[Segment]:
        """The segments the robot and the range sensors meet: each thin wall,
        the four sides of each thick one, and the table's border (read from
        the simulation once; not to be changed)."""
        if self._segments is None:
            self._segments = self._native.outline()
        return self._segments

    def wall_outlines(self) -> list[list[Point]]:
        """Per wall: its two end points when the simulation takes it as one
        segment (a thin wall), else the four corners of its outline."""
        if self._outlines is None:
            self._outlines = self._native.wall_outlines()
        return self._outlines

    def footprint(self, pose: Pose) -> list[Point]:
        """The footprint's corners on the table: front left, rear left, rear right, front right."""
        return self._native.footprint(pose.x, pose.y, pose.heading)

    def range_ray(self, sensor: dict, pose: Pose) -> tuple[Point, Point]:
        """Mount point and end of a range sensor's ray at ``pose``: the
        nearest wall, or its maximum range."""
        ox, oy, ex, ey, _distance = self._native.range_ray(pose.x, pose.y, pose.heading, sensor)
        return (ox, oy), (ex, ey)

    def contact_points(self, poses: Iterable[Pose | Tick]) -> list[Point | None]:
        """Where the footprint at each of ``poses`` touches the nearest wall
        segment: the middle of the wall's stretch nearest to it; None without
        a wall within 2 cm."""
        return self._native.contact_points([(pose.x, pose.y, pose.heading) for pose in poses])

    def range_distances(self, sensor: dict, poses: Iterable[Pose | tuple[float, float, float]]) -> list[float]:
        """What a range sensor measures at each of ``poses``: the distance
        along its ray to the nearest wall, or its maximum range."""
        return self._native.range_distances([tuple(pose) for pose in poses], sensor)


def geometry_of(source: World | Geometry) -> Geometry:
    """``source`` itself when it is a :class:`Geometry`, else the geometry of the World."""
    return source if isinstance(source, Geometry) else Geometry(source)


def contact_marks(
    source: World | Geometry, ticks: Sequence[Tick], spacing: float = MARK_SPACING
) -> list[tuple[int, float, float]]:
    """Where the robot touched a wall: (position in ``ticks``, x, y), marks
    at least about ``spacing`` cm apart, the earliest kept."""
    geometry = geometry_of(source)
    if not geometry.outline():
        return []
    looked: list[int] = []  # positions of the ticks whose touch is worked out
    last: Tick | None = None
    for i, tick in enumerate(ticks):
        if not tick.contact:
            continue
        # A robot held against or sliding along a wall touches it near the
        # last mark for many ticks: one look per half a mark's spacing.
        if (
            last is not None
            and math.hypot(tick.x - last.x, tick.y - last.y) < spacing / 2
            and abs(_wrap(tick.heading - last.heading)) < 0.05
        ):
            continue
        last = tick
        looked.append(i)
    marks: list[tuple[int, float, float]] = []
    cells: set[tuple[int, int]] = set()
    for i, point in zip(looked, geometry.contact_points(ticks[i] for i in looked)):
        if point is None:
            continue
        cell = (math.floor(point[0] / spacing), math.floor(point[1] / spacing))
        if any((cell[0] + dx, cell[1] + dy) in cells for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
            continue
        cells.add(cell)
        marks.append((i, point[0], point[1]))
    return marks


def _wrap(angle: float) -> float:
    return (angle + math.pi) % (2 * math.pi) - math.pi


def thin_path(points: Sequence[Point], tolerance: float, limit: int = PATH_POINTS) -> list[int]:
    """Indices of the points that keep the path's shape within ``tolerance``
    (Douglas-Peucker), first and last always kept; the tolerance grows until
    at most ``limit`` points are left."""
    return _sim.thin_path(points, tolerance, limit)


def elapsed_times(ticks: Sequence[Tick]) -> list[float]:
    """Seconds since the world was attached at the end of each tick.

    The clock's readings count from wherever the clock started. Each tick
    lasts at most 0.05 s, so attach is placed that long per tick before the
    first recorded one (never before the clock's zero): exact for a manual
    clock started at 0 and advanced in whole ticks, within a tick otherwise.
    """
    if not ticks:
        return []
    first = ticks[0]
    start = first.time - min((first.index + 1) * _sim.MAX_STEP, max(first.time, 0.0))
    return [tick.time - start for tick in ticks]


def caption(world: World, ticks: Sequence[Tick], title: str | None = None) -> str:
    """The title of a picture: ``title``, else the world's name, and the simulated time."""
    elapsed = elapsed_times(ticks)
    heading = title if title is not None else (world.name or "Simulated run")
    return f"{heading} · {elapsed[-1] if elapsed else 0.0:.2f} s simulated"


def start_pose(world: World) -> Pose:
    return Pose(*world.start)


def final_pose(world: World, ticks: Sequence[Tick]) -> Pose:
    """The pose after the last tick, or the start pose when nothing was recorded."""
    if not ticks:
        return start_pose(world)
    last = ticks[-1]
    return Pose(last.x, last.y, last.heading)


def path_points(world: World, ticks: Sequence[Tick]) -> tuple[list[Point], int]:
    """The driven path, from the start pose when the record reaches back to
    attach, and how many leading points are not ticks (0 or 1)."""
    points = [(t.x, t.y) for t in ticks]
    if not ticks or ticks[0].index == 0:
        return [tuple(world.start[:2])] + points, 1
    return points, 0


# --- the frame --------------------------------------------------------------------


@dataclass(frozen=True)
class Frame:
    """The visible part of the table: world bounds and the SVG units around them.

    SVG user units are centimetres: (x, y) on the table is drawn at
    (x - left, top - y). ``pen`` is the width of a thin stroke."""

    left: float
    bottom: float
    right: float
    top: float

    @property
    def width(self) -> float:
        return self.right - self.left

    @property
    def height(self) -> float:
        return self.top - self.bottom

    @property
    def pen(self) -> float:
        return max(self.width, self.height) / 500

    def to_svg(self, x: float, y: float) -> Point:
        return (x - self.left, self.top - y)

    def points(self, points: Iterable[Point]) -> str:
        return " ".join(f"{num(sx)},{num(sy)}" for sx, sy in (self.to_svg(x, y) for x, y in points))

    def pose_transform(self, pose: Pose) -> str:
        """Transform that draws the body frame at ``pose``."""
        sx, sy = self.to_svg(pose.x, pose.y)
        return f"translate({num(sx)},{num(sy)}) rotate({num(-math.degrees(pose.heading), 4)}) scale(1,-1)"


def frame_for(source: World | Geometry, ticks: Sequence[Tick], extra: Iterable[Point] = ()) -> Frame:
    """A frame that holds the table, walls, lines, the path, the start and
    final footprints and ``extra`` points, with a margin the robot fits in."""
    geometry = geometry_of(source)
    world = geometry.world
    xs: list[float] = []
    ys: list[float] = []

    def add(points: Iterable[Point]) -> None:
        for x, y in points:
            xs.append(x)
            ys.append(y)

    width, height = world.table
    if width > 0 and height > 0:
        add([(0, 0), (width, height)])
    for corners in geometry.wall_outlines():
        add(corners)
    for x1, y1, x2, y2, line_width, *_reflectance in world.lines:
        r = max(line_width / 2, 0.75)
        add([(x1 - r, y1 - r), (x1 + r, y1 + r), (x2 - r, y2 - r), (x2 + r, y2 + r)])
    for zone in world.zones:
        add([(zone[1], zone[2]), (zone[3], zone[4])])
    add(path_points(world, ticks)[0])
    add(geometry.footprint(start_pose(world)))
    add(geometry.footprint(final_pose(world, ticks)))
    add(extra)
    reach = max(
        [math.hypot(*footprint_centre(world)) + math.hypot(*world.footprint) / 2]
        + [math.hypot(*mount_in_body(world, s)) for s in sensors(world)]
    )
    span = max(max(xs) - min(xs), max(ys) - min(ys), 20.0)
    margin = max(span * 0.04, reach)
    cx, cy = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2
    half_w = max((max(xs) - min(xs)) / 2, 10.0) + margin
    half_h = max((max(ys) - min(ys)) / 2, 10.0) + margin
    return Frame(cx - half_w, cy - half_h, cx + half_w, cy + half_h)


# --- SVG pieces ----------------------------------------------------------------


def num(value: float, digits: int = 3) -> str:
    """A number as short SVG text."""
    text = f"{value:.{digits}f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def text(value: str) -> str:
    """Text escaped for SVG and HTML."""
    return html.escape(value, quote=True)


STYLE = """
.table{fill:#f6f3ea;stroke:none}
.border{fill:none;stroke:#4a4a4a}
.wall{fill:#7a5c44;stroke:#4d3a2b}
.floorline{fill:none;stroke:#1b1b1b;stroke-linecap:round}
.path{fill:none;stroke:#1f77b4;stroke-linejoin:round;stroke-linecap:round}
.pathall{fill:none;stroke:#1f77b4;stroke-opacity:.25;stroke-linejoin:round}
.footprint{fill:#2b6cb0;fill-opacity:.28;stroke:#1a365d}
.start .footprint{fill:none;stroke:#718096;stroke-dasharray:2 1}
.nose{fill:#1a365d}
.start .nose{fill:#a0aec0}
.posept{fill:#c53030}
.mount{fill:#dd6b20}
.ray{stroke:#dd6b20;stroke-opacity:.9}
.rayend{fill:#dd6b20}
.spot{fill:#fff;stroke:#dd6b20}
.spot.online{fill:#111}
.contact{fill:none;stroke:#e53e3e}
.scalebar{stroke:#222;fill:none}
.label{fill:#222;font-family:sans-serif}
.zone rect{fill:#38a169;fill-opacity:.14;stroke:#2f855a;stroke-opacity:.7}
.zone.inside rect{fill-opacity:.34}
.zonelabel{fill:#276749;font-family:sans-serif}
.piece{fill:#b7791f;fill-opacity:.75;stroke:#744210}
.piecestart .piece{fill-opacity:.15;stroke-opacity:.35;stroke-dasharray:1 .5}
.piecepath{fill:none;stroke:#b7791f;stroke-opacity:.6;stroke-linejoin:round}
.bumper{stroke:#4a5568;stroke-linecap:round}
.bumper.lit{stroke:#e53e3e}
.start .bumper{stroke:#a0aec0}
.jaw{stroke:#2d3748;stroke-linecap:round}
.start .jaw{stroke:#a0aec0}
"""


def static_layer(frame: Frame, source: World | Geometry) -> str:
    """Table, border, walls (as the simulation outlines them) and floor lines, to scale."""
    geometry = geometry_of(source)
    world = geometry.world
    pen = frame.pen
    out = []
    width, height = world.table
    if width > 0 and height > 0:
        x, y = frame.to_svg(0, height)
        out.append(f'<rect class="table" x="{num(x)}" y="{num(y)}" width="{num(width)}" height="{num(height)}"/>')
    for x1, y1, x2, y2, line_width, *_reflectance in world.lines:
        (a, b), (c, d) = frame.to_svg(x1, y1), frame.to_svg(x2, y2)
        # Drawn as wide as a line sensor sees it: at least 0.75 cm each side.
        out.append(
            f'<line class="floorline" x1="{num(a)}" y1="{num(b)}" x2="{num(c)}" y2="{num(d)}" '
            f'stroke-width="{num(max(line_width, 1.5))}"/>'
        )
    if width > 0 and height > 0:
        x, y = frame.to_svg(0, height)
        out.append(
            f'<rect class="border" x="{num(x)}" y="{num(y)}" width="{num(width)}" height="{num(height)}" '
            f'stroke-width="{num(pen * 2)}"/>'
        )
    for corners in geometry.wall_outlines():
        if len(corners) == 2:  # a thin wall
            (a, b), (c, d) = frame.to_svg(*corners[0]), frame.to_svg(*corners[1])
            out.append(
                f'<line class="wall" x1="{num(a)}" y1="{num(b)}" x2="{num(c)}" y2="{num(d)}" '
                f'stroke-width="{num(pen * 2.5)}" stroke-linecap="round"/>'
            )
        else:
            out.append(f'<polygon class="wall" points="{frame.points(corners)}" stroke-width="{num(pen)}"/>')
    return '<g id="world">' + "".join(out) + "</g>"


def zone_layer(frame: Frame, world: World) -> str:
    """The world's zones: each a translucent rectangle with its name in its
    top left corner (drawn over the table, under the path)."""
    pen = frame.pen
    out = []
    for index, (name, x1, y1, x2, y2) in enumerate(world.zones):
        x, y = frame.to_svg(x1, y2)
        width, height = x2 - x1, y2 - y1
        # The label fits the zone where it can (a letter is about 0.6 of its size wide).
        size = max(min(pen * 9, height * 0.8, (width - pen * 3) / (0.6 * len(name))), pen * 3)
        out.append(
            f'<g class="zone" data-zone="{text(name)}" data-index="{index}">'
            f'<rect x="{num(x)}" y="{num(y)}" width="{num(width)}" height="{num(height)}" '
            f'stroke-width="{num(pen)}"/>'
            f'<text class="zonelabel" x="{num(x + pen * 2)}" y="{num(y + size + pen)}" '
            f'font-size="{num(size)}">{text(name)}</text></g>'
        )
    return '<g id="zones">' + "".join(out) + "</g>"


def scale_length(span: float) -> float:
    """A round length (1, 2 or 5 times a power of ten cm) near a fifth of ``span``."""
    target = max(span / 5, 1e-6)
    power = 10 ** math.floor(math.log10(target))
    for step in (5, 2, 1):
        if step * power <= target:
            return step * power
    return power


def scale_bar(frame: Frame, y: float) -> str:
    """A centimetre scale bar at SVG height ``y`` (below the table), left aligned."""
    length = scale_length(frame.width)
    pen, x0 = frame.pen, frame.width * 0.02
    tick = pen * 6
    label = f"{num(length)} cm"
    return (
        f'<g id="scalebar" data-length-cm="{num(length)}">'
        f'<path class="scalebar" stroke-width="{num(pen * 1.5)}" d="M{num(x0)},{num(y - tick)}V{num(y)}'
        f'H{num(x0 + length)}V{num(y - tick)}"/>'
        f'<text class="label" x="{num(x0 + length + pen * 5)}" y="{num(y)}" font-size="{num(pen * 10)}">'
        f"{label}</text></g>"
    )


def mark_spacing(frame: Frame) -> float:
    """Distance between two drawn contact marks: about their size."""
    return max(MARK_SPACING, frame.pen * 8)


def contact_mark(frame: Frame, x: float, y: float, index: int, hidden: bool = False) -> str:
    """A mark where the robot touched a wall, during tick ``index``; a hidden
    one is shown by the replay once its tick is reached."""
    sx, sy = frame.to_svg(x, y)
    r, pen = frame.pen * 5, frame.pen
    classes = "contact hidden" if hidden else "contact"
    return (
        f'<g class="{classes}" data-tick="{index}"><circle cx="{num(sx)}" cy="{num(sy)}" r="{num(r)}" '
        f'stroke-width="{num(pen * 1.5)}"/><path d="M{num(sx - r)},{num(sy - r)}l{num(2 * r)},{num(2 * r)}'
        f'm0,{num(-2 * r)}l{num(-2 * r)},{num(2 * r)}" stroke-width="{num(pen)}"/></g>'
    )


def ray(frame: Frame, origin: Point, end: Point, port: int) -> str:
    """A range sensor's ray from its mount to where it ends."""
    (a, b), (c, d) = frame.to_svg(*origin), frame.to_svg(*end)
    return (
        f'<g class="rayg" data-port="{port}"><line class="ray" x1="{num(a)}" y1="{num(b)}" x2="{num(c)}" '
        f'y2="{num(d)}" stroke-width="{num(frame.pen * 1.2)}"/>'
        f'<circle class="rayend" cx="{num(c)}" cy="{num(d)}" r="{num(frame.pen * 2)}"/></g>'
    )


def robot_body(
    world: World,
    frame: Frame,
    line_readings: dict[int, int | None] | None = None,
    lit: set[int] | None = None,
    servos: tuple[float | None, ...] = (),
    jaws: tuple[float, ...] = (),
) -> str:
    """The robot in its body frame: footprint, nose, pose point, sensor mounts,
    line sensors' spots (dark over a line), bump switches' levers (lit
    where their port is in ``lit``) and the claws' jaws, ``jaws`` cm apart
    (by claw), else as open as the servo angles ``servos`` make them."""
    pen = frame.pen
    cx, cy = footprint_centre(world)
    width, length = world.footprint
    out = [
        f'<rect class="footprint" x="{num(cx - length / 2)}" y="{num(cy - width / 2)}" '
        f'width="{num(length)}" height="{num(width)}" stroke-width="{num(pen * 1.5)}"/>'
    ]
    nose = max(min(width, length) * 0.3, pen * 4)
    front = cx + length / 2
    out.append(
        f'<polygon class="nose" points="{num(front)},{num(cy)} {num(front - nose)},{num(cy + nose * 0.5)} '
        f'{num(front - nose)},{num(cy - nose * 0.5)}"/>'
    )
    out.append(f'<circle class="posept" r="{num(pen * 2.5)}"/>')
    readings = line_readings or {}
    for sensor in sensors(world):
        mx, my = mount_in_body(world, sensor)
        if sensor["kind"] == "line":
            reading = readings.get(sensor["port"])
            on = " online" if reading is not None and reading < 512 else ""
            out.append(
                f'<circle class="spot{on}" data-port="{sensor["port"]}" cx="{num(mx)}" cy="{num(my)}" '
                f'r="{num(max(sensor.get("spot", world.line_spot), 0.75, pen * 2.5))}" stroke-width="{num(pen)}"/>'
            )
        else:
            out.append(f'<circle class="mount" cx="{num(mx)}" cy="{num(my)}" r="{num(pen * 2.5)}"/>')
    ox, oy = world.pose_offset
    for bumper in world.bumpers:
        on = " lit" if lit and bumper["port"] in lit else ""
        out.append(
            f'<line class="bumper{on}" data-port="{bumper["port"]}" x1="{num(bumper["x1"] - ox)}" '
            f'y1="{num(bumper["y1"] - oy)}" x2="{num(bumper["x2"] - ox)}" y2="{num(bumper["y2"] - oy)}" '
            f'stroke-width="{num(pen * 3)}"/>'
        )
    for k, gripper in enumerate(world.grippers):
        angle = servos[gripper["servo"]] if gripper["servo"] < len(servos) else None
        half = (jaws[k] if k < len(jaws) else jaw_opening(gripper, angle)) / 2
        x1, x2 = gripper["x"] - ox - gripper["depth"] / 2, gripper["x"] - ox + gripper["depth"] / 2
        for side in (1, -1):
            y = gripper["y"] - oy + side * half
            out.append(
                f'<line class="jaw" data-servo="{gripper["servo"]}" data-side="{side}" x1="{num(x1)}" y1="{num(y)}" '
                f'x2="{num(x2)}" y2="{num(y)}" stroke-width="{num(pen * 2)}"/>'
            )
    return "".join(out)


def jaw_opening(gripper: dict, angle: float | None) -> float:
    """How far apart a claw's jaws stand at a servo angle, cm: fully open
    without one, shut at ``closed``, linear between (the simulation's rule;
    a held piece stops them at its width, which the drawing leaves out)."""
    if angle is None:
        return gripper["width"]
    share = (angle - gripper["closed"]) / (gripper["open"] - gripper["closed"])
    return gripper["width"] * min(max(share, 0.0), 1.0)


def pressed_bumpers(world: World, tick: Tick | None) -> set[int]:
    """The ports of the bumpers pressed after ``tick`` (none without one)."""
    if tick is None:
        return set()
    return {b["port"] for b in world.bumpers if tick.digital_level(b["port"]) == b["pressed"]}


def digital_label(world: World, port: int) -> str:
    """How a digital port the world drives is named on a page."""
    for bumper in world.bumpers:
        if bumper["port"] == port:
            return f"bumper {bumper['name']} (digital {port})" if bumper["name"] else f"bumper, digital {port}"
    return f"input, digital {port}"


def sensor_label(sensor: dict) -> str:
    """How a sensor is named on the page: its name, else its kind and port."""
    return sensor["name"] or f"{sensor['kind']} sensor, port {sensor['port']}"


def line_sensor_readings(world: World, tick: Tick | None) -> dict[int, int | None]:
    if tick is None:
        return {}
    return {s["port"]: tick.sensors[s["port"]] for s in sensors(world) if s["kind"] == "line"}


def piece_shape(piece: dict, pen: float) -> str:
    """A piece's outline in its own frame (centre at the origin, heading
    along x), for a ``pose_transform`` to place."""
    if piece["shape"] == "disc":
        return f'<circle class="piece" r="{num(piece["radius"])}" stroke-width="{num(pen * 0.6)}"/>'
    width, length = piece["size"]
    return (
        f'<rect class="piece" x="{num(-length / 2)}" y="{num(-width / 2)}" width="{num(length)}" '
        f'height="{num(width)}" stroke-width="{num(pen * 0.6)}"/>'
    )


def piece_poses(world: World, ticks: Sequence[Tick], k: int) -> list[Pose]:
    """Where piece ``k`` of ``world`` stood: at the start, then after each tick."""
    piece = world.pieces[k]
    start = Pose(piece["x"], piece["y"], piece["heading"])
    return [start] + [Pose(*t.pieces[k]) for t in ticks if len(t.pieces) > k]


def piece_layer(frame: Frame, world: World, ticks: Sequence[Tick], moving: bool = False) -> str:
    """The pieces: each at the start (faded), its centre's path and where it
    ends (``moving``: the end is the piece a page's script moves, ``id``
    ``piece-<k>``, its path drawn by the script as well)."""
    out = []
    pen = frame.pen
    for k, piece in enumerate(world.pieces):
        poses = piece_poses(world, ticks, k)
        shape = piece_shape(piece, pen)
        name = text(piece["name"])
        out.append(f'<g class="piecestart" transform="{frame.pose_transform(poses[0])}">{shape}</g>')
        points = [(p.x, p.y) for p in poses]
        keep = thin_path(points, tolerance=pen / 4)
        drawn = "" if moving else frame.points(points[i] for i in keep)
        out.append(f'<polyline class="piecepath" id="piecepath-{k}" stroke-width="{num(pen)}" points="{drawn}"/>')
        end = poses[-1]
        out.append(
            f'<g class="pieceend" id="piece-{k}" data-name="{name}" data-x="{num(end.x, 4)}" '
            f'data-y="{num(end.y, 4)}" data-heading="{num(end.heading, 5)}" '
            f'transform="{frame.pose_transform(end)}">{shape}</g>'
        )
    return '<g id="pieces">' + "".join(out) + "</g>"
