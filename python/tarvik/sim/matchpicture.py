"""The still picture of a match, as one SVG file: the table, its zones and
pieces once, and every robot's path, start and end in a colour of its own,
labelled with its name."""

from __future__ import annotations

import os
from collections.abc import Sequence

from tarvik.sim import drawing
from tarvik.sim.drawing import num, text
from tarvik.sim.picture import PIXELS
from tarvik.sim.record import Tick
from tarvik.sim.world import World

# The robots' colours, in the match's order (then again from the first).
COLOURS = ("#c53030", "#2b6cb0", "#2f855a", "#6b46c1", "#b7791f", "#2c7a7b", "#d53f8c", "#4a5568")

# A match's robots' runs: each robot's name, its own world (robot_world) and its ticks.
Runs = Sequence[tuple[str, World, Sequence[Tick]]]


def colour(index: int) -> str:
    return COLOURS[index % len(COLOURS)]


def _style(count: int) -> str:
    rules = [
        f".robot-{k} .path{{stroke:{colour(k)}}}"
        f".robot-{k} .footprint{{fill:{colour(k)};stroke:{colour(k)}}}"
        f".robot-{k} .start .footprint{{fill:none}}"
        f".robot-{k} .nose{{fill:{colour(k)}}}"
        f".robot-{k} .robotname{{fill:{colour(k)}}}"
        for k in range(count)
    ]
    return drawing.STYLE + "".join(rules) + ".robotname{font-family:sans-serif;font-weight:bold}"


def _latest(runs: Runs) -> int:
    """The run whose last tick came last (at one time, the last in the
    order): its ticks hold the pieces as the match left them."""
    best = 0
    for k, (_name, _world, ticks) in enumerate(runs):
        last = ticks[-1].time if ticks else float("-inf")
        top = runs[best][2][-1].time if runs[best][2] else float("-inf")
        if last >= top:
            best = k
    return best


def match_frame(runs: Runs) -> drawing.Frame:
    """A frame that holds the table and every robot's path, start and end."""
    extra: list[tuple[float, float]] = []
    for _name, world, ticks in runs:
        geometry = drawing.Geometry(world)
        extra += drawing.path_points(world, ticks)[0]
        extra += geometry.footprint(drawing.start_pose(world))
        extra += geometry.footprint(drawing.final_pose(world, ticks))
    return drawing.frame_for(runs[0][1], runs[0][2], extra)


def legend(frame: drawing.Frame, runs: Runs, y: float) -> str:
    """Each robot's name in its colour, in a row ending at the right, at height ``y``."""
    pen = frame.pen
    out, x = [], frame.width * 0.98
    for k in reversed(range(len(runs))):
        out.append(
            f'<text class="robotname" fill="{colour(k)}" x="{num(x)}" y="{num(y)}" font-size="{num(pen * 10)}" '
            f'text-anchor="end">{text(runs[k][0])}</text>'
        )
        x -= pen * 8 * (len(runs[k][0]) + 2)
    return '<g id="legend">' + "".join(out) + "</g>"


def match_svg_text(name: str, runs: Runs, title: str | None = None) -> str:
    """The picture of the match ``name`` (see the module)."""
    first_world = runs[0][1]
    geometries = [drawing.Geometry(world) for _name, world, _ticks in runs]
    frame = match_frame(runs)
    pen = frame.pen
    band = pen * 28
    total_h = frame.height + 2 * band
    scale = PIXELS / max(frame.width, total_h)
    longest = max(runs, key=lambda run: drawing.elapsed_times(run[2])[-1] if run[2] else 0.0)
    caption = drawing.caption(first_world, longest[2], name if title is None else title)
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{num(frame.width * scale, 1)}" '
        f'height="{num(total_h * scale, 1)}" viewBox="0 {num(-band)} {num(frame.width)} {num(total_h)}" '
        f'data-left="{num(frame.left)}" data-top="{num(frame.top)}">',
        f"<title>{text(caption)}</title>",
        f"<style>{_style(len(runs))}</style>",
        f'<rect x="0" y="{num(-band)}" width="{num(frame.width)}" height="{num(total_h)}" fill="#fff"/>',
        drawing.static_layer(frame, geometries[0]),
        drawing.zone_layer(frame, first_world),
    ]
    latest = runs[_latest(runs)]
    if latest[1].pieces:
        parts.append(drawing.piece_layer(frame, latest[1], latest[2]))
    for k, (geometry, (robot, world, ticks)) in enumerate(zip(geometries, runs, strict=True)):
        points, _lead = drawing.path_points(world, ticks)
        keep = drawing.thin_path(points, tolerance=pen / 4)
        group = [f'<g id="robot-{k}" class="robot-{k}" data-name="{text(robot)}">']
        if len(keep) > 1:
            group.append(
                f'<polyline class="path" stroke-width="{num(pen * 1.5)}" '
                f'points="{frame.points(points[i] for i in keep)}"/>'
            )
        marks = drawing.contact_marks(geometry, ticks, drawing.mark_spacing(frame))
        group += [drawing.contact_mark(frame, x, y, i) for i, x, y in marks]
        group.append(
            f'<g class="start" transform="{frame.pose_transform(drawing.start_pose(world))}">'
            f"{drawing.robot_body(world, frame)}</g>"
        )
        final = drawing.final_pose(world, ticks)
        last = ticks[-1] if ticks else None
        body = drawing.robot_body(
            world,
            frame,
            drawing.line_sensor_readings(world, last),
            drawing.pressed_bumpers(world, last),
            last.servos if last else (),
            last.jaws if last else (),
        )
        group.append(
            f'<g class="final" transform="{frame.pose_transform(final)}" data-x="{num(final.x, 4)}" '
            f'data-y="{num(final.y, 4)}" data-heading="{num(final.heading, 5)}">{body}</g>'
        )
        top = max(y for _x, y in geometry.footprint(final))
        sx, sy = frame.to_svg(final.x, top)
        group.append(
            f'<text class="robotname" x="{num(sx)}" y="{num(sy - pen * 3)}" font-size="{num(pen * 10)}" '
            f'text-anchor="middle">{text(robot)}</text>'
        )
        group.append("</g>")
        parts.append("".join(group))
    parts.append(drawing.scale_bar(frame, frame.height + band * 0.6))
    parts.append(
        f'<text id="caption" class="label" x="{num(frame.width * 0.02)}" y="{num(-band * 0.35)}" '
        f'font-size="{num(pen * 12)}">{text(caption)}</text>'
    )
    parts.append("</svg>\n")
    return "\n".join(parts)


def write_match_svg(path: str | os.PathLike, name: str, runs: Runs, title: str | None = None) -> None:
    """Writes the picture of a match to ``path`` as SVG."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(match_svg_text(name, runs, title))
