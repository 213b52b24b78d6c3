"""The simulated robot's footprint, the walls and the table as polygons,
worked out from a world's description alone, to check the simulation's
collision handling against an independent geometry library."""

from __future__ import annotations

import math

from shapely.geometry import LineString, Polygon, box

# Overlap left by pushing a footprint out to touch a wall, in cm.
OVERLAP_TOLERANCE = 0.01
# How far the footprint may reach past the table's border, in cm.
BORDER_TOLERANCE = 0.05


def footprint(world, pose: tuple[float, float, float]) -> Polygon:
    """The footprint of ``world``'s robot with its pose point at ``pose``.

    The footprint is centred on the origin of the body frame in which
    sensors are mounted; the pose point sits at ``pose_offset`` in that frame."""
    x, y, heading = pose
    width, length = world.footprint
    offset_x, offset_y = world.pose_offset
    c, s = math.cos(heading), math.sin(heading)
    corners = []
    for along, across in ((0.5, 0.5), (0.5, -0.5), (-0.5, -0.5), (-0.5, 0.5)):
        dx = along * length - offset_x
        dy = across * width - offset_y
        corners.append((x + c * dx - s * dy, y + s * dx + c * dy))
    return Polygon(corners)


def wall_shape(x1: float, y1: float, x2: float, y2: float, width: float):
    """A wall as the simulation sees it: a line if thinner than 0.01 cm or
    of no length, else the rectangle ``width`` wide around its centre line."""
    length = math.hypot(x2 - x1, y2 - y1)
    if width < 0.01 or length <= 1e-6:
        return LineString([(x1, y1), (x2, y2)]) if length > 0 else None
    nx, ny = -(y2 - y1) / length * width / 2, (x2 - x1) / length * width / 2
    return Polygon([(x1 + nx, y1 + ny), (x2 + nx, y2 + ny), (x2 - nx, y2 - ny), (x1 - nx, y1 - ny)])


def overlaps(world, pose) -> list[str]:
    """What the footprint at ``pose`` overlaps: walls by index, and the table
    border if the footprint reaches past it by more than the tolerance."""
    shape = footprint(world, pose)
    inner = shape.buffer(-OVERLAP_TOLERANCE, join_style="mitre")
    found = []
    for i, wall in enumerate(world.walls):
        outline = wall_shape(*wall)
        if outline is not None and inner.intersects(outline):
            found.append(f"wall {i} {wall}")
    width, height = world.table
    if width > 0 and height > 0:
        table = box(0, 0, width, height).buffer(BORDER_TOLERANCE, join_style="mitre")
        if not shape.within(table):
            found.append("table border")
    return found
