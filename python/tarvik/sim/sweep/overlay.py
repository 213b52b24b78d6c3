"""One picture per world of a sweep: every run's path drawn over the
table, coloured by how the run ended or, for a sweep with parameters, by
the run's parameter values (runs that failed then dashed)."""

from __future__ import annotations

import os
from collections.abc import Sequence

from tarvik.sim import drawing
from tarvik.sim.drawing import num, text
from tarvik.sim.sweep.report import STATUS_ORDER, failed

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


# Values of one number parameter, low to high: blue, magenta, orange.
RAMP = ((0x2C, 0x3E, 0x9E), (0x9C, 0x17, 0x9E), (0xE8, 0x59, 0x0C))
# Any other values (words, combinations of several parameters), in turn.
CATEGORIES = ("#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9", "#1a202c", "#8c6d1f")


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def value_colours(keys: Sequence[str], numbers: Sequence[str] | None = None) -> dict[str, str]:
    """A colour per key. With ``numbers`` (one text per key) that all read
    as numbers, the colours follow the ramp from the lowest number to the
    highest, so a parameter's trend shows; otherwise each key takes the
    next colour of a set that tells neighbours apart."""
    values = [_number(text) for text in numbers] if numbers is not None else [None]
    if numbers is not None and len(keys) > 1 and None not in values and min(values) < max(values):
        low, high = min(values), max(values)
        found = {}
        for key, value in zip(keys, values):
            where = (value - low) / (high - low) * (len(RAMP) - 1)
            i = min(int(where), len(RAMP) - 2)
            t = where - i
            found[key] = "#" + "".join(f"{round(a + (b - a) * t):02x}" for a, b in zip(RAMP[i], RAMP[i + 1]))
        return found
    return {key: CATEGORIES[i % len(CATEGORIES)] for i, key in enumerate(keys)}


def svg_text(world, runs: Sequence[dict], title: str, colours: dict[str, str] | None = None) -> str:
    """The picture as SVG text. ``runs``: one dict per run, with ``status``,
    ``path`` (``[[x, y], ...]`` cm, may be empty) and ``label`` (shown as the
    path's tooltip). Without ``colours``, paths are coloured by status; with
    it (a colour per key, in the legend's order), each run also has a
    ``key`` and takes its colour, and runs that failed are dashed."""
    start = drawing.start_pose(world)
    extra = [tuple(p) for run in runs for p in run["path"]]
    frame = drawing.frame_for(world, [], extra)
    pen = frame.pen
    band = pen * 28
    counts: dict[str, int] = {}
    for run in runs:
        counts[run["status"] or "unknown"] = counts.get(run["status"] or "unknown", 0) + 1
    order = [s for s in STATUS_ORDER if s in counts] + sorted(set(counts) - set(STATUS_ORDER))
    entries = [(status, f"{status} {counts[status]}", colour(status), False) for status in order]
    if colours is not None:
        keyed: dict[str, int] = {}
        for run in runs:
            keyed[run["key"]] = keyed.get(run["key"], 0) + 1
        entries = [(key, f"{key} ({keyed.get(key, 0)})", shade, False) for key, shade in colours.items()]
        if any(failed(run) for run in runs):
            entries.append(("failed", "failed: dashed", OTHER, True))
    rows = _legend_rows(frame, entries)
    legend_h = pen * 14 * len(rows)
    total_h = frame.height + 2 * band + legend_h
    scale = PIXELS / max(frame.width, total_h)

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
        if colours is None:
            style = f'stroke="{colour(status)}"'
        else:
            style = f'data-key="{text(run["key"])}" stroke="{colours[run["key"]]}" style="stroke-opacity:.85"'
            if failed(run):
                style += f' stroke-dasharray="{num(pen * 4)} {num(pen * 2.5)}"'
        parts.append(
            f'<path class="run" data-status="{text(status)}" {style} '
            f'stroke-width="{num(pen * 1.2)}" d="{d}"><title>{text(run["label"])}</title></path>'
        )
    parts.append("</g>")
    parts.append(
        f'<g id="start" class="start" transform="{frame.pose_transform(start)}">{drawing.robot_body(world, frame)}</g>'
    )
    parts.append(drawing.scale_bar(frame, frame.height + band * 0.6))
    parts.append(_legend(frame, rows, frame.height + band + pen * 7, pen * 14))
    parts.append(
        f'<text id="caption" class="label" x="{num(frame.width * 0.02)}" y="{num(-band * 0.35)}" '
        f'font-size="{num(pen * 12)}">{text(title)}</text>'
    )
    parts.append("</svg>\n")
    return "\n".join(parts)


def _legend_rows(frame, entries: Sequence[tuple[str, str, str, bool]]) -> list[list[tuple[float, tuple]]]:
    """The legend's entries laid out in rows as wide as the picture: (x, entry)."""
    pen = frame.pen
    left = x = frame.width * 0.02
    rows: list[list[tuple[float, tuple]]] = [[]]
    for entry in entries:
        width = pen * (22 + 6.5 * len(entry[1]))
        if rows[-1] and x + width > frame.width:
            rows.append([])
            x = left
        rows[-1].append((x, entry))
        x += width
    return rows


def _legend(frame, rows: list[list[tuple[float, tuple]]], y: float, step: float) -> str:
    """A sample line and a label per entry (key, label, colour, dashed)."""
    pen = frame.pen
    out = ['<g id="legend">']
    for row in rows:
        for x, (key, label, shade, dashed) in row:
            dash = f' stroke-dasharray="{num(pen * 3)} {num(pen * 2)}"' if dashed else ""
            out.append(
                f'<g class="entry" data-key="{text(key)}" data-colour="{shade}">'
                f'<line x1="{num(x)}" y1="{num(y)}" x2="{num(x + pen * 12)}" y2="{num(y)}" stroke="{shade}" '
                f'stroke-width="{num(pen * 2.5)}"{dash}/>'
                f'<text class="label" x="{num(x + pen * 15)}" y="{num(y + pen * 3.5)}" font-size="{num(pen * 10)}">'
                f"{text(label)}</text></g>"
            )
        y += step
    out.append("</g>")
    return "".join(out)


def write_svg(
    path: str | os.PathLike, world, runs: Sequence[dict], title: str, colours: dict[str, str] | None = None
) -> str:
    """Writes the picture of :func:`svg_text` to ``path``, and returns it."""
    picture = svg_text(world, runs, title, colours)
    with open(path, "w", encoding="utf-8") as out:
        out.write(picture)
    return picture
