"""One picture per world of a sweep: every run's path drawn over the
table, coloured by how the run ended."""

from __future__ import annotations

import os
from collections.abc import Sequence

from tarvik.sim import drawing
from tarvik.sim.drawing import num, text
from tarvik.sim.sweep.report import STATUS_ORDER

PIXELS = 900  # the longer side of the picture, px

COLOURS = {
    "zone": "#2f855a",  # reached the zone it was to stop on
    "ended": "#2b6cb0",
    "duration": "#d69e2e",
    "exit": "#c53030",
    "raised": "#c53030",
    "signal": "#4a5568",
    "crashed": "#805ad5",
    "timeout": "#9c4221",
}
OTHER = "#1a202c"


def colour(status: str | None) -> str:
    return COLOURS.get(status or "", OTHER)


def svg_text(world, runs: Sequence[dict], title: str) -> str:
    """The picture as SVG text. ``runs``: one dict per run, with ``status``,
    ``path`` (``[[x, y], ...]`` cm, may be empty) and ``label`` (shown as the
    path's tooltip)."""
    start = drawing.start_pose(world)
    extra = [tuple(p) for run in runs for p in run["path"]]
    frame = drawing.frame_for(world, [], extra)
    pen = frame.pen
    band = pen * 28
    legend_h = pen * 14
    total_h = frame.height + 2 * band + legend_h
    scale = PIXELS / max(frame.width, total_h)

    counts: dict[str, int] = {}
    for run in runs:
        counts[run["status"] or "unknown"] = counts.get(run["status"] or "unknown", 0) + 1
    order = [s for s in STATUS_ORDER if s in counts] + sorted(set(counts) - set(STATUS_ORDER))

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{num(frame.width * scale, 1)}" '
        f'height="{num(total_h * scale, 1)}" viewBox="0 {num(-band)} {num(frame.width)} {num(total_h)}" '
        f'data-left="{num(frame.left)}" data-top="{num(frame.top)}">',
        f"<title>{text(title)}</title>",
        f"<style>{drawing.STYLE}.run{{fill:none;stroke-opacity:.55;stroke-linejoin:round;"
        "stroke-linecap:round}</style>",
        f'<rect x="0" y="{num(-band)}" width="{num(frame.width)}" height="{num(total_h)}" fill="#fff"/>',
        drawing.static_layer(frame, world),
    ]
    if getattr(world, "zones", None) and hasattr(drawing, "zone_layer"):
        parts.append(drawing.zone_layer(frame, world))
    parts.append('<g id="runs">')
    for run in runs:
        points = [(start.x, start.y)] + [tuple(p) for p in run["path"]]
        keep = drawing.thin_path(points, tolerance=pen / 4, limit=drawing.PATH_POINTS)
        coords = [frame.to_svg(*points[i]) for i in keep]
        d = f"M{num(coords[0][0])},{num(coords[0][1])}"
        if len(coords) > 1:
            d += "L" + " ".join(f"{num(x)},{num(y)}" for x, y in coords[1:])
        status = run["status"] or "unknown"
        parts.append(
            f'<path class="run" data-status="{text(status)}" stroke="{colour(status)}" '
            f'stroke-width="{num(pen * 1.2)}" d="{d}"><title>{text(run["label"])}</title></path>'
        )
    parts.append("</g>")
    parts.append(
        f'<g id="start" class="start" transform="{frame.pose_transform(start)}">{drawing.robot_body(world, frame)}</g>'
    )
    parts.append(drawing.scale_bar(frame, frame.height + band * 0.6))
    parts.append(_legend(frame, order, counts, frame.height + band + legend_h * 0.5))
    parts.append(
        f'<text id="caption" class="label" x="{num(frame.width * 0.02)}" y="{num(-band * 0.35)}" '
        f'font-size="{num(pen * 12)}">{text(title)}</text>'
    )
    parts.append("</svg>\n")
    return "\n".join(parts)


def _legend(frame, order: Sequence[str], counts: dict[str, int], y: float) -> str:
    pen = frame.pen
    x = frame.width * 0.02
    out = ['<g id="legend">']
    for status in order:
        label = f"{status} {counts[status]}"
        out.append(
            f'<line x1="{num(x)}" y1="{num(y)}" x2="{num(x + pen * 12)}" y2="{num(y)}" stroke="{colour(status)}" '
            f'stroke-width="{num(pen * 2.5)}"/>'
            f'<text class="label" x="{num(x + pen * 15)}" y="{num(y + pen * 3.5)}" font-size="{num(pen * 10)}">'
            f"{text(label)}</text>"
        )
        x += pen * (22 + 6.5 * len(label))
    out.append("</g>")
    return "".join(out)


def write_svg(path: str | os.PathLike, world, runs: Sequence[dict], title: str) -> None:
    """Writes the picture of :func:`svg_text` to ``path``."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(svg_text(world, runs, title))
