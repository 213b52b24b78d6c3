"""A still picture of a run, as one SVG file.

From the command line it draws a run after the fact, from its trace file:

    python -m tarvik.sim.picture TRACE.csv --world W.toml (--svg FILE | --html FILE)
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from tarvik.sim import drawing
from tarvik.sim.drawing import num, text
from tarvik.sim.record import Tick
from tarvik.sim.world import World

PIXELS = 900  # size of the longer side of the picture, px


def svg_text(world: World, ticks: Sequence[Tick], title: str | None = None) -> str:
    """The picture of a run as SVG text (see :func:`write_svg`)."""
    geometry = drawing.Geometry(world)
    final = drawing.final_pose(world, ticks)
    rays = [
        (sensor["port"], *geometry.range_ray(sensor, final))
        for sensor in drawing.sensors(world)
        if sensor["kind"] == "range"
    ]
    frame = drawing.frame_for(geometry, ticks, [end for _port, _origin, end in rays])
    pen = frame.pen
    band = pen * 28  # room for the title above and the scale bar below
    total_h = frame.height + 2 * band
    scale = PIXELS / max(frame.width, total_h)

    points, _lead = drawing.path_points(world, ticks)
    keep = drawing.thin_path(points, tolerance=pen / 4)
    caption = drawing.caption(world, ticks, title)

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{num(frame.width * scale, 1)}" '
        f'height="{num(total_h * scale, 1)}" viewBox="0 {num(-band)} {num(frame.width)} {num(total_h)}" '
        f'data-left="{num(frame.left)}" data-top="{num(frame.top)}">',
        f"<title>{text(caption)}</title>",
        f"<style>{drawing.STYLE}</style>",
        f'<rect x="0" y="{num(-band)}" width="{num(frame.width)}" height="{num(total_h)}" fill="#fff"/>',
        drawing.static_layer(frame, geometry),
        drawing.zone_layer(frame, world),
    ]
    if world.pieces:
        parts.append(drawing.piece_layer(frame, world, ticks))
    if len(keep) > 1:
        parts.append(
            f'<polyline id="path" class="path" stroke-width="{num(pen * 1.5)}" '
            f'points="{frame.points(points[i] for i in keep)}"/>'
        )
    marks = drawing.contact_marks(geometry, ticks, drawing.mark_spacing(frame))
    parts += [drawing.contact_mark(frame, x, y, i) for i, x, y in marks]
    start = drawing.start_pose(world)
    parts.append(
        f'<g id="start" class="start" transform="{frame.pose_transform(start)}">{drawing.robot_body(world, frame)}</g>'
    )
    parts += [drawing.ray(frame, origin, end, port) for port, origin, end in rays]
    last = ticks[-1] if ticks else None
    parts.append(
        f'<g id="robot" class="final" transform="{frame.pose_transform(final)}" data-x="{num(final.x, 4)}" '
        f'data-y="{num(final.y, 4)}" data-heading="{num(final.heading, 5)}">'
        f"{drawing.robot_body(world, frame, drawing.line_sensor_readings(world, last), drawing.pressed_bumpers(world, last), last.servos if last else (), last.jaws if last else ())}</g>"
    )
    parts.append(drawing.scale_bar(frame, frame.height + band * 0.6))
    parts.append(
        f'<text id="caption" class="label" x="{num(frame.width * 0.02)}" y="{num(-band * 0.35)}" '
        f'font-size="{num(pen * 12)}">{text(caption)}</text>'
    )
    parts.append("</svg>\n")
    return "\n".join(parts)


def write_svg(path: str | os.PathLike, world: World, ticks: Sequence[Tick], title: str | None = None) -> None:
    """Writes a picture of a run to ``path`` as SVG.

    It shows the table and its border, the walls with their thickness, the
    floor lines, the zones (translucent, with their names), the pieces
    (faded where they started, their centres' paths, where they ended), the
    driven path, the robot's footprint at the start (dashed)
    and at the end with its sensors (range rays to the nearest wall or their
    maximum range, line sensors' spots dark over a line), where the robot
    touched a wall, a centimetre scale bar, and a title with the world's
    name (or ``title``) and the simulated time. ``ticks`` may be empty: the
    picture then shows the world and the start pose.
    """
    with open(path, "w", encoding="utf-8") as out:
        out.write(svg_text(world, ticks, title))


def main(argv: list[str] | None = None) -> int:
    """Draws the run of a trace file: ``--svg`` as this picture, ``--html``
    as the replay page (a long run's ticks thinned as the runner thins
    them, see :class:`tarvik.sim.tickfeed.TickList`). Returns the exit
    status (2, with one line on standard error, for a missing or faulty
    file)."""
    import argparse
    import sys

    from tarvik.sim.tickfeed import TickList
    from tarvik.sim.trace import iter_ticks
    from tarvik.sim.worldfile import load_world

    parser = argparse.ArgumentParser(
        prog="python -m tarvik.sim.picture",
        description="Draws a run from its trace file (python -m tarvik.sim --trace) and its world file.",
    )
    parser.add_argument("trace", metavar="TRACE.csv", help="the run's trace")
    parser.add_argument("--world", metavar="W.toml", required=True, help="the world file the run used")
    output = parser.add_mutually_exclusive_group(required=True)
    output.add_argument("--svg", metavar="FILE", help="write a still picture")
    output.add_argument("--html", metavar="FILE", help="write a self-contained replay page")
    args = parser.parse_args(argv)
    try:
        world = load_world(args.world)
        # A long trace is thinned as the runner thins the ticks of its pictures.
        kept = TickList()
        batch: list = []
        for tick in iter_ticks(args.trace, world):
            batch.append(tick)
            if len(batch) == 4096:
                kept.add(batch)
                batch = []
        kept.add(batch)
        ticks = kept.ticks()
        if args.svg is not None:
            write_svg(args.svg, world, ticks)
        else:
            from tarvik.sim.replay import write_html

            write_html(args.html, world, ticks)
    except ValueError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{parser.prog}: {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
