"""An animated replay of a run: one self-contained HTML page.

The page holds the ticks it is given as compact JSON (the runner gives it a
bounded number, thinned evenly over a long run), the table drawn as SVG,
and a small script that moves the robot over it; the page's HTML, style
and script are files of their own (:mod:`tarvik.sim.pages`), inlined into
it. It loads nothing from anywhere: it opens from disk in any browser,
without network.
"""

from __future__ import annotations

import html
import math
import os
from collections.abc import Sequence

from tarvik import _sim
from tarvik.sim import drawing, jsontext, pages, trace
from tarvik.sim.drawing import num, text
from tarvik.sim.record import Tick
from tarvik.sim.world import World


def _sensor_ports(world: World, ticks: Sequence[Tick]) -> list[int]:
    """The analog ports a page shows: the world's sensors' and any a tick read."""
    return sorted(
        {s["port"] for s in drawing.sensors(world)}
        | {p for tick in ticks for p, reading in enumerate(tick.sensors) if reading is not None}
    )


def _tick_columns(world: World, ticks: Sequence[Tick], times, ports: Sequence[int]) -> dict:
    """The per-tick columns the page's script reads (``times`` in seconds
    from the run's start): index, time, pose, wheel speeds, motor commands,
    sensor readings, the positions of the ticks with a wall contact, and
    in worlds that have them, the servo angles and the levels of the
    digital ports the world drives."""
    wheels = max((len(t.wheel_speeds) for t in ticks), default=0)
    motor_ports = max((len(t.motors) for t in ticks), default=0)
    extra = {}
    if trace.servo_ports(world):
        extra["sv"] = {
            str(p): [None if t.servos[p] is None else round(t.servos[p], 2) for t in ticks]
            for p in trace.servo_ports(world)
        }
    if world.grippers and all(len(t.jaws) == len(world.grippers) for t in ticks):
        extra["jw"] = [[round(t.jaws[k], 3) for t in ticks] for k in range(len(world.grippers))]
    if world.bumpers or world.inputs:
        extra["dg"] = {str(p): [int(t.digital_level(p)) for t in ticks] for p in trace.digital_ports(world)}
    return extra | {
        "index": [t.index for t in ticks],
        "t": jsontext.Numbers(times, 4),
        "x": jsontext.Numbers([t.x for t in ticks], 3),
        "y": jsontext.Numbers([t.y for t in ticks], 3),
        "h": jsontext.Numbers([t.heading for t in ticks], 5),
        "w": [jsontext.Numbers([t.wheel_speeds[k] for t in ticks], 3) for k in range(wheels)],
        "mm": [[t.motors[p][0] for t in ticks] for p in range(motor_ports)],
        "md": [[t.motors[p][1] for t in ticks] for p in range(motor_ports)],
        "s": {str(p): [t.sensors[p] for t in ticks] for p in ports},
        "c": [i for i, t in enumerate(ticks) if t.contact],
        "p": [
            [jsontext.Numbers([t.pieces[k][axis] for t in ticks], 3 if axis < 2 else 5) for axis in range(3)]
            for k in range(min((len(t.pieces) for t in ticks), default=0))
        ],
    }


def _piece_path(world: World, ticks: Sequence[Tick], k: int, pen: float) -> list[int]:
    """The tick positions of the drawn path of piece ``k``'s centre (-1 for
    its start), thinned as the robot's is."""
    points = [(p.x, p.y) for p in drawing.piece_poses(world, ticks, k)]
    return [i - 1 for i in drawing.thin_path(points, tolerance=pen / 4)]


def run_data(
    world: World,
    ticks: Sequence[Tick],
    frame: drawing.Frame,
    path: list[int],
    marks: list[int],
    geometry: drawing.Geometry | None = None,
) -> dict:
    """Everything the page's script needs, every tick kept: ``path`` and
    ``marks`` are the tick positions of the drawn path's points (-1 for the
    start pose) and of the drawn contact marks; each of ``zones`` lists the
    tick positions where the robot goes into or out of that zone; each range
    sensor's ``d`` the distance the simulation measures at each tick (``d0``
    at the start pose)."""
    geometry = drawing.Geometry(world) if geometry is None else geometry
    ranges = [s for s in drawing.sensors(world) if s["kind"] == "range"]
    poses = [tuple(drawing.start_pose(world))] + [(t.x, t.y, t.heading) for t in ticks] if ranges else []
    sensors = []
    for s in drawing.sensors(world):
        bx, by = drawing.mount_in_body(world, s)
        entry = {"kind": s["kind"], "port": s["port"], "bx": bx, "by": by}
        if s["kind"] == "range":
            distances = geometry.range_distances(s, poses)
            entry |= {
                "angle": s["angle"],
                "ray": ranges.index(s),
                "d0": round(distances[0], 3),
                "d": jsontext.Numbers(distances[1:], 3),
            }
        sensors.append(entry)
    zones = []
    for k, zone in enumerate(world.zones):
        flips, was = [], False
        for i, t in enumerate(ticks):
            now = (t.zones >> k) & 1 == 1
            if now != was:
                flips.append(i)
                was = now
        zones.append({"name": zone[0], "flips": flips})
    return {
        "frame": [frame.left, frame.top],
        "start": list(world.start),
        "pieceStart": [[p["x"], p["y"], p["heading"]] for p in world.pieces],
        "piecePath": [_piece_path(world, ticks, k, frame.pen) for k in range(len(world.pieces))],
        **_tick_columns(world, ticks, drawing.elapsed_times(ticks), _sensor_ports(world, ticks)),
        "path": path,
        "marks": marks,
        "sensors": sensors,
        "zones": zones,
        "bumpers": [{"port": b["port"], "pressed": int(b["pressed"])} for b in world.bumpers],
        "grippers": [
            {k: g[k] for k in ("servo", "open", "closed", "width")} | {"y": g["y"] - world.pose_offset[1]}
            for g in world.grippers
        ],
        "plot": _plot_names(world),
    }


def _plot_names(world: World) -> dict:
    """What the page's plots call their series, as the trace names its
    columns, and the motor registers' duty per percent of a speed command."""
    names = trace.series_names(world)
    return {
        "wheels": names.wheels,
        "motors": names.motors,
        "sensors": {str(port): name for port, name in names.sensors.items()},
        "dutyPerPercent": _sim.DUTY_PER_PERCENT,
    }


def html_text(
    world: World,
    ticks: Sequence[Tick],
    title: str | None = None,
    *,
    start: float | None = None,
    at_end: bool = False,
    frame: drawing.Frame | None = None,
    live: dict | None = None,
    shown: tuple[int, str] | None = None,
    others: tuple[str, list] | None = None,
) -> str:
    """The replay page of a run as HTML text (see :func:`write_html`).

    ``start``: the clock reading the run started at, for the times shown
    (default: worked out from the first tick). ``at_end``: the page opens
    at the last tick. ``frame``: the part of the table drawn (default: all
    the run reaches). ``live``: the page follows a run that goes on, from
    the server of :mod:`tarvik.sim.liveview`, which gives ``events`` (the
    address of its events) and ``run`` (the run's token). ``shown``: how
    many ticks the run had and how those on the page were chosen, where the
    page's own words would not be right. ``others``: in a match, the SVG
    of the other robots (each ``other-<k>``, drawn under the robot) and
    their data (each ``start``, ``t``, ``x``, ``y``, ``h``), which the
    page's script moves with the time on screen."""
    geometry = drawing.Geometry(world)
    final = drawing.final_pose(world, ticks)
    ranges = [s for s in drawing.sensors(world) if s["kind"] == "range"]
    ray_ends = [geometry.range_ray(s, final) for s in ranges]
    if frame is None:
        frame = drawing.frame_for(geometry, ticks, [end for _origin, end in ray_ends])
    pen = frame.pen
    band = pen * 28
    total_h = frame.height + band

    points, lead = drawing.path_points(world, ticks)
    keep = drawing.thin_path(points, tolerance=pen / 4)
    path = [i - lead for i in keep]  # tick positions; -1 is the start pose
    marks = drawing.contact_marks(geometry, ticks, drawing.mark_spacing(frame))
    data = run_data(world, ticks, frame, path, [i for i, _x, _y in marks], geometry)
    caption = drawing.caption(world, ticks, title)
    if start is not None:
        data["t"] = jsontext.Numbers([t.time - start for t in ticks], 4)
    data["atEnd"] = at_end
    if others is not None:
        data["others"] = others[1]
    if live is not None:
        # New path points once the robot is a pen's width from the last one.
        data["live"] = live | {
            "after": ticks[-1].index if ticks else -1,
            "step": pen,
            "margin": math.hypot(*world.footprint),
            "heading": caption.rsplit(" · ", 1)[0],
        }
    payload = jsontext.dumps(data).replace("</", "<\\/")

    shown = _shown_live(ticks) if live is not None else _shown(ticks, *(shown or ()))
    start_pose = drawing.start_pose(world)
    svg = [
        f'<svg id="view" viewBox="0 0 {num(frame.width)} {num(total_h)}" role="img" '
        f'aria-label="{text(caption)}" data-left="{num(frame.left)}" data-top="{num(frame.top)}">',
        f"<style>{drawing.STYLE}</style>",
        drawing.static_layer(frame, geometry),
        drawing.zone_layer(frame, world),
    ]
    if world.pieces:
        svg.append(drawing.piece_layer(frame, world, ticks, moving=True))
    if len(keep) > 1 or live is not None:
        svg.append(
            f'<polyline id="pathall" class="pathall" stroke-width="{num(pen * 1.2)}" '
            f'points="{frame.points(points[i] for i in keep)}"/>'
        )
    svg.append(f'<polyline id="path" class="path" stroke-width="{num(pen * 1.5)}" points=""/>')
    svg.append(
        '<g id="contacts">' + "".join(drawing.contact_mark(frame, x, y, i, hidden=True) for i, x, y in marks) + "</g>"
    )
    svg.append(
        f'<g id="start" class="start" transform="{frame.pose_transform(start_pose)}">'
        f"{drawing.robot_body(world, frame)}</g>"
    )
    if others is not None:
        svg.append(others[0])
    rays = "".join(drawing.ray(frame, origin, end, s["port"]) for s, (origin, end) in zip(ranges, ray_ends))
    svg.append(f'<g id="rays">{rays}</g>')
    svg.append(
        f'<g id="robot" transform="{frame.pose_transform(final)}" data-x="{final.x}" data-y="{final.y}" '
        f'data-heading="{final.heading}">{drawing.robot_body(world, frame)}</g>'
    )
    svg.append(drawing.scale_bar(frame, frame.height + band * 0.6))
    svg.append("</svg>")

    readings = "".join(
        f'<tr><th>{text(drawing.sensor_label(s))}</th><td data-port="{s["port"]}">–</td></tr>'
        for s in drawing.sensors(world)
    )
    readings += "".join(
        f'<tr><th>{text(drawing.digital_label(world, p))}</th><td data-digital="{p}">–</td></tr>'
        for p in trace.digital_ports(world)
    )
    readings += "".join(
        f'<tr><th>servo {p}<br><small>degrees</small></th><td data-servo="{p}">–</td></tr>'
        for p in trace.servo_ports(world)
    )
    if others is not None:  # in a match: where each other robot stands at the time on screen
        readings += "".join(
            f'<tr><th>{text(other["name"])}<br><small>pose</small></th><td data-other="{k}">–</td></tr>'
            for k, other in enumerate(others[1])
        )
    wheels = data["plot"]["wheels"]
    if world.drive == "differential":
        wheels = [f"{name} ({side})" for name, side in zip(wheels, ("left", "right"))]
    wheel_names = ", ".join(wheels)
    return pages.page(
        caption=text(caption),
        live_state=' data-live="starting"' if live is not None else "",
        picture="".join(svg),
        last=max(len(ticks) - 1, 0),
        shown=shown,
        wheel_names=wheel_names,
        zone_row='\n<tr><th>in zones</th><td id="zones-now"></td></tr>' if world.zones else "",
        readings=readings,
        zone_help="; green: zones (darker while the robot is in one)" if world.zones else "",
        bumper_help="; grey bars: bump switches (red while pressed)" if world.bumpers else "",
        run_data=payload,
    )


def _shown_live(ticks: Sequence[Tick]) -> str:
    """What a live page says of its ticks before the first news comes."""
    words = f"live: {len(ticks):,} ticks so far" if ticks else "live: waiting for the first tick"
    return f'<p id="shown" class="help" data-shown="{len(ticks)}">{words}</p>'


def live_ticks(world: World, geometry: drawing.Geometry, ticks: Sequence[Tick], marks, start: float) -> dict:
    """Ticks a live page adds to its run, in the columns of :func:`run_data`
    (times from the clock reading ``start``), with ``zin`` (the zones each
    tick is in), ``d`` (each range sensor's distances) and the contact
    ``marks`` (each ``.index``, its tick, and ``.svg``) that come with them."""
    ranges = [s for s in drawing.sensors(world) if s["kind"] == "range"]
    poses = [drawing.Pose(t.x, t.y, t.heading) for t in ticks]
    positions = {t.index: j for j, t in enumerate(ticks)}
    return {
        **_tick_columns(world, ticks, [t.time - start for t in ticks], _sensor_ports(world, ticks)),
        "zin": [[k for k in range(len(world.zones)) if t.zones >> k & 1] for t in ticks],
        "d": [jsontext.Numbers(geometry.range_distances(s, poses), 3) for s in ranges],
        "marks": [{"at": positions[m.index], "svg": m.svg} for m in marks if m.index in positions],
    }


def _shown(ticks: Sequence[Tick], total: int | None = None, how: str | None = None) -> str:
    """How many of the run's ticks the page holds: all of them, or, for a
    long run the runner thinned (its ticks are numbered without gaps from
    the first to the last, unless ``total`` says how many there were), n of
    N, and ``how`` they were chosen."""
    if total is None:
        total = ticks[-1].index - ticks[0].index + 1 if ticks else 0
    if how is not None and len(ticks) < total:
        words = f"{len(ticks):,} of {total:,} ticks shown: {how}"
    elif len(ticks) < total:
        words = (
            f"{len(ticks):,} of {total:,} ticks shown: a long run is thinned evenly, keeping "
            "the start of every wall contact and every zone entry and exit"
        )
    else:
        words = f"all {total:,} ticks shown" if total else "no ticks recorded"
    return f'<p id="shown" class="help" data-shown="{len(ticks)}" data-total="{total}">{words}</p>'


def write_html(path: str | os.PathLike, world: World, ticks: Sequence[Tick], title: str | None = None) -> None:
    """Writes an animated replay of a run to ``path``: one HTML file that
    needs nothing else (no scripts, fonts or requests from elsewhere).

    The page draws the table, walls and lines to scale with a centimetre
    scale bar, the zones with their names, the robot moving along its path
    with its range rays and line sensors' spots, and the wall contacts as
    they happen. It has play and pause, speeds ×1, ×4 and ×16, a time slider
    and keys (space, arrows, Home, End), and shows the time, pose, motor
    commands, sensor readings and the zones the robot is in (shaded darker
    in the picture) of the tick on screen, and under them plots of the
    sensor readings, wheel speeds and motor commands (percent) over time,
    each series to show or hide, with that tick marked. Every tick given is kept in the
    page; only the drawing of the path and the contacts is thinned. The page
    says how many of the run's ticks it holds (``n of N ticks shown`` where
    ``ticks`` skip some, as the runner's do for a long run: see
    :class:`tarvik.sim.tickfeed.TickList`).
    """
    with open(path, "w", encoding="utf-8") as out:
        out.write(html_text(world, ticks, title))


class Replay:
    """The replay page of a run, for notebooks: shown inline by Jupyter.

    ``Replay(world, ticks)`` holds the run; :meth:`save` writes the page,
    :meth:`html` returns it."""

    def __init__(self, world: World, ticks: Sequence[Tick], title: str | None = None) -> None:
        self.world = world
        self.ticks = list(ticks)
        self.title = title

    def html(self) -> str:
        """The page as HTML text."""
        return html_text(self.world, self.ticks, self.title)

    def save(self, path: str | os.PathLike) -> None:
        """Writes the page to ``path``."""
        write_html(path, self.world, self.ticks, self.title)

    def _repr_html_(self) -> str:
        return (
            f'<iframe srcdoc="{html.escape(self.html(), quote=True)}" '
            'style="width:100%;height:640px;border:1px solid #e2e8f0" title="run replay"></iframe>'
        )

    def __repr__(self) -> str:
        return f"Replay({self.world!r}, {len(self.ticks)} ticks)"
