"""An animated replay of a run: one self-contained HTML page.

The page holds the ticks it is given as compact JSON (the runner gives it a
bounded number, thinned evenly over a long run), the table drawn as SVG,
and a small script that moves the robot over it. It loads
nothing from anywhere: it opens from disk in any browser, without network.
"""

from __future__ import annotations

import html
import json
import math
import os
from typing import Sequence

from tarvik.sim import drawing
from tarvik.sim.drawing import num, text
from tarvik.sim.record import Tick
from tarvik.sim.world import World

_PAGE_STYLE = """
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;color:#1a202c;background:#fff}
header{padding:8px 16px;border-bottom:1px solid #e2e8f0}
h1{font-size:18px;margin:0}
main{display:flex;flex-wrap:wrap;gap:16px;padding:12px 16px;align-items:flex-start}
#stage{flex:3 1 480px;min-width:0}
#view{display:block;width:100%;height:auto;max-height:calc(100vh - 90px);background:#fff}
#panel{flex:1 1 260px;max-width:420px}
#controls{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin-bottom:8px}
button{font:inherit;padding:3px 10px;border:1px solid #a0aec0;border-radius:4px;background:#f7fafc;cursor:pointer}
button[aria-pressed=true]{background:#2b6cb0;color:#fff;border-color:#2b6cb0}
#slider{width:100%;margin:4px 0 10px}
table{border-collapse:collapse;width:100%;table-layout:fixed}
th{width:42%;overflow-wrap:anywhere}
th{text-align:left;font-weight:600;padding:2px 8px 2px 0;vertical-align:top;white-space:nowrap}
td{padding:2px 0;font-variant-numeric:tabular-nums}
.help{color:#4a5568;font-size:12px}
.hidden{display:none}
"""

# The page's script. It reads the run from #run-data and draws the tick
# the slider points at: the robot, its rays and spots, the path up to it
# and the wall contacts so far. Drawing work per frame does not grow with
# the number of ticks, beyond a binary search.
_SCRIPT = r"""
(function () {
"use strict";
const D = JSON.parse(document.getElementById("run-data").textContent);
const $ = (id) => document.getElementById(id);
let n = D.t.length;
const robot = $("robot"), slider = $("slider"), playBtn = $("play"), travelled = $("path");
const rays = Array.from(document.querySelectorAll("#rays .rayg"));
const spots = Array.from(robot.querySelectorAll(".spot"));
const marks = Array.from(document.querySelectorAll("#contacts .contact"));
const zoneShapes = Array.from(document.querySelectorAll("#zones .zone"));
const contacts = new Set(D.c);
const f = (v, d) => v.toFixed(d);
const toSvg = (x, y) => [x - D.frame[0], D.frame[1] - y];

function upper(arr, v) {  // first position whose value exceeds v
  let lo = 0, hi = arr.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] <= v) lo = mid + 1; else hi = mid; }
  return lo;
}

function pose(i) { return i < 0 ? D.start : [D.x[i], D.y[i], D.h[i]]; }

const pathText = D.path.map((i) => {
  const [x, y] = pose(i), [sx, sy] = toSvg(x, y);
  return f(sx, 2) + "," + f(sy, 2);
});
const readingCells = Array.from(document.querySelectorAll("#readings td[data-port]"));
let pathCount = -1, pathPrefix = "", marksShown = 0, idx = n ? (D.atEnd ? n - 1 : 0) : -1;

function modeText(mode, duty) {
  if (mode === 2) return "fwd " + duty;
  if (mode === 1) return "rev " + duty;
  return mode === 0 ? "off" : "mode " + mode + " " + duty;
}

function show(i) {
  idx = i;
  const [x, y, h] = pose(i);
  const [sx, sy] = toSvg(x, y);
  robot.setAttribute("transform",
    "translate(" + f(sx, 4) + "," + f(sy, 4) + ") rotate(" + f(-h * 180 / Math.PI, 4) + ") scale(1,-1)");
  robot.dataset.x = x; robot.dataset.y = y; robot.dataset.heading = h; robot.dataset.index = i;
  const c = Math.cos(h), s = Math.sin(h);
  for (const sen of D.sensors) {
    if (sen.kind !== "range") continue;
    const ox = x + c * sen.bx - s * sen.by, oy = y + s * sen.bx + c * sen.by, a = h + sen.angle;
    const d = i < 0 ? sen.d0 : sen.d[i];  // as the simulation measured it
    const [x1, y1] = toSvg(ox, oy), [x2, y2] = toSvg(ox + d * Math.cos(a), oy + d * Math.sin(a));
    const g = rays[sen.ray], line = g.firstChild, end = g.lastChild;
    line.setAttribute("x1", f(x1, 3)); line.setAttribute("y1", f(y1, 3));
    line.setAttribute("x2", f(x2, 3)); line.setAttribute("y2", f(y2, 3));
    end.setAttribute("cx", f(x2, 3)); end.setAttribute("cy", f(y2, 3));
    g.dataset.distance = d;
  }
  for (const spot of spots) {
    const r = i >= 0 ? D.s[spot.dataset.port][i] : null;
    spot.classList.toggle("online", r !== null && r < 512);
  }
  // The path: the thinned points up to this tick, then the robot itself.
  const count = upper(D.path, i);
  if (count !== pathCount) {
    pathCount = count;
    pathPrefix = pathText.slice(0, count).join(" ");
  }
  travelled.setAttribute("points", pathPrefix + " " + f(sx, 2) + "," + f(sy, 2));
  const shown = i < 0 ? 0 : upper(D.marks, i);
  for (let k = Math.min(shown, marksShown); k < Math.max(shown, marksShown); k++) {
    marks[k].classList.toggle("hidden", k >= shown);
  }
  marksShown = shown;
  const inside = zonesAt(i);
  for (const g of zoneShapes) g.classList.toggle("inside", inside.includes(Number(g.dataset.index)));
  readout(i, x, y, h, inside);
  if (i >= 0) slider.value = i;
}

// The zones the pose point is in after tick i: each zone's list holds the
// tick positions where the robot goes in or out, so an odd count of them up
// to i means inside.
function zonesAt(i) {
  const inside = [];
  if (i < 0) return inside;
  D.zones.forEach((z, k) => { if (upper(z.flips, i) % 2 === 1) inside.push(k); });
  return inside;
}

function readout(i, x, y, h, inside) {
  const t = i >= 0 ? D.t[i] : 0;
  $("time").textContent = f(t, 2) + " s";
  $("time").dataset.time = t;
  $("tick").textContent = i >= 0 ? D.index[i] + " (" + (i + 1) + " of " + n + ")" : "none recorded";
  $("pose").textContent = "x " + f(x, 1) + " cm, y " + f(y, 1) + " cm, " + f(h * 180 / Math.PI, 1) + "\u00b0";
  $("wheels").textContent = i >= 0 ? D.w.map((w) => f(w[i], 2)).join(", ") + " rad/s" : "\u2013";
  $("motors").textContent =
    i >= 0 ? D.mm.map((m, p) => p + ": " + modeText(m[i], D.md[p][i])).join(" \u00b7 ") : "\u2013";
  $("contact").textContent = i >= 0 && contacts.has(i) ? "touching a wall" : "no";
  const zonesCell = $("zones-now");
  if (zonesCell) {
    zonesCell.textContent = inside.length ? inside.map((k) => D.zones[k].name).join(", ") : "none";
    zonesCell.dataset.zones = inside.map((k) => D.zones[k].name).join(",");
  }
  for (const cell of readingCells) {
    const r = i >= 0 ? D.s[cell.dataset.port][i] : null;
    cell.textContent = r === null ? "\u2013" : String(r);
  }
}

// Live: the run goes on while the page is open. Its new ticks come from the
// run's own server as events and are added to the data; while the newest
// tick is on screen the page follows them. When the run ends the server
// sends the finished run's page, which takes this one's place.
const append = (to, from) => { for (const v of from) to.push(v); };
function addTicks(F) {
  const base = n, following = idx === n - 1 && !playing;
  for (const key of ["index", "t", "x", "y", "h"]) append(D[key], F[key]);
  for (const key of ["w", "mm", "md"]) F[key].forEach((col, k) => append(D[key][k] = D[key][k] || [], col));
  for (const port in F.s) append(D.s[port] = D.s[port] || [], F.s[port]);
  for (const sen of D.sensors) if (sen.kind === "range") append(sen.d, F.d[sen.ray]);
  for (const j of F.c) contacts.add(base + j);
  F.zin.forEach((inside, j) => D.zones.forEach((z, k) => {
    if (inside.includes(k) !== (z.flips.length % 2 === 1)) z.flips.push(base + j);
  }));
  const all = $("pathall"), view = $("view");
  for (let j = 0; j < F.t.length; j++) {
    const [lx, ly] = pose(D.path.length ? D.path[D.path.length - 1] : -1);
    if (Math.hypot(F.x[j] - lx, F.y[j] - ly) < D.live.step) continue;
    const [sx, sy] = toSvg(F.x[j], F.y[j]), point = view.createSVGPoint();
    D.path.push(base + j);
    pathText.push(f(sx, 2) + "," + f(sy, 2));
    point.x = sx; point.y = sy;
    all.points.appendItem(point);
  }
  if (F.t.length) keepInView(...toSvg(F.x[F.t.length - 1], F.y[F.t.length - 1]));
  const group = $("contacts");
  for (const m of F.marks) {
    group.insertAdjacentHTML("beforeend", m.svg);
    marks.push(group.lastElementChild);
    D.marks.push(base + m.at);
  }
  n = D.t.length;
  slider.max = Math.max(n - 1, 0);
  slider.disabled = playBtn.disabled = n === 0;
  $("caption").textContent = D.live.heading + " \u00b7 " + f(D.t[n - 1], 2) + " s simulated \u00b7 live";
  // Ticks are numbered from the start of the run: the newest tells how many there were.
  const total = D.index[n - 1] + 1;
  $("shown").textContent = n === total ? "live: all " + total.toLocaleString("en") + " ticks so far"
    : "live: " + n.toLocaleString("en") + " of " + total.toLocaleString("en") +
      " ticks so far shown (a fast run is shown as it goes, skipping ticks)";
  if (following) show(n - 1);
}
// A robot without a table's border may drive out of the drawn part: it grows.
function keepInView(sx, sy) {
  const view = $("view"), box = view.viewBox.baseVal, m = D.live.margin;
  const x0 = Math.min(box.x, sx - m), y0 = Math.min(box.y, sy - m);
  const x1 = Math.max(box.x + box.width, sx + m), y1 = Math.max(box.y + box.height, sy + m);
  if (x0 < box.x || y0 < box.y || x1 > box.x + box.width || y1 > box.y + box.height) {
    view.setAttribute("viewBox", [x0, y0, x1 - x0, y1 - y0].map((v) => f(v, 2)).join(" "));
  }
}
function follow(live) {
  document.body.dataset.live = "following";
  const source = new EventSource(live.events + "?run=" + encodeURIComponent(live.run) + "&after=" + live.after);
  source.addEventListener("ticks", (e) => addTicks(JSON.parse(e.data)));
  source.addEventListener("end", (e) => {
    source.close();
    playing = false;
    document.open();
    document.write(JSON.parse(e.data).page);
    document.close();
  });
  let failures = 0;
  source.addEventListener("open", () => { failures = 0; });
  source.addEventListener("error", () => {
    // It tries again by itself; a server that stays away is gone with its run.
    if (source.readyState === EventSource.CONNECTING && ++failures < 3) return;
    source.close();
    document.body.dataset.live = "lost";
    $("shown").textContent = "live: the run's server is gone; the page keeps what it received";
  });
}

// Playback: simulated time runs at `speed` times the wall clock.
let playing = false, speed = 1, simTime = 0, lastFrame = null;
function setPlaying(on) {
  playing = on && n > 1;
  playBtn.textContent = playing ? "Pause" : "Play";
  playBtn.setAttribute("aria-pressed", String(playing));
  if (playing) {
    if (idx >= n - 1) show(0);
    simTime = D.t[idx];
    lastFrame = null;
    requestAnimationFrame(frame);
  }
}
function frame(now) {
  if (!playing) return;
  if (lastFrame !== null) simTime += (now - lastFrame) / 1000 * speed;
  lastFrame = now;
  const i = Math.max(0, upper(D.t, simTime) - 1);
  if (i !== idx) show(i);
  if (i >= n - 1) { setPlaying(false); return; }
  requestAnimationFrame(frame);
}
function step(by) {
  if (n === 0) return;
  show(Math.min(n - 1, Math.max(0, idx + by)));
  simTime = D.t[idx];
}

playBtn.addEventListener("click", () => setPlaying(!playing));
for (const b of document.querySelectorAll("button[data-speed]")) {
  b.addEventListener("click", () => {
    speed = Number(b.dataset.speed);
    for (const o of document.querySelectorAll("button[data-speed]")) o.setAttribute("aria-pressed", String(o === b));
  });
}
slider.addEventListener("input", () => { show(Number(slider.value)); simTime = D.t[idx]; });
document.addEventListener("keydown", (e) => {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const by = e.shiftKey ? 20 : 1;
  if (e.key === " ") setPlaying(!playing);
  else if (e.key === "ArrowRight" || e.key === "ArrowUp") step(by);
  else if (e.key === "ArrowLeft" || e.key === "ArrowDown") step(-by);
  else if (e.key === "Home") step(-n);
  else if (e.key === "End") step(n);
  else return;
  e.preventDefault();
});
// A focused button would also take the space bar as a click.
document.addEventListener("keyup", (e) => { if (e.key === " ") e.preventDefault(); });

if (n === 0) { slider.disabled = true; playBtn.disabled = true; }
if (D.live) follow(D.live);
show(idx);
document.body.dataset.ready = "true";
})();
"""


def _column(values, digits: int) -> list:
    return [round(v, digits) for v in values]


def _sensor_ports(world: World, ticks: Sequence[Tick]) -> list[int]:
    """The analog ports a page shows: the world's sensors' and any a tick read."""
    return sorted({s["port"] for s in drawing.sensors(world)}
                  | {p for tick in ticks for p, reading in enumerate(tick.sensors) if reading is not None})


def _tick_columns(ticks: Sequence[Tick], times, ports: Sequence[int]) -> dict:
    """The per-tick columns the page's script reads (``times`` in seconds
    from the run's start): index, time, pose, wheel speeds, motor commands,
    sensor readings, and the positions of the ticks with a wall contact."""
    wheels = max((len(t.wheel_speeds) for t in ticks), default=0)
    motor_ports = max((len(t.motors) for t in ticks), default=0)
    return {
        "index": [t.index for t in ticks],
        "t": _column(times, 4),
        "x": _column((t.x for t in ticks), 3),
        "y": _column((t.y for t in ticks), 3),
        "h": _column((t.heading for t in ticks), 5),
        "w": [_column((t.wheel_speeds[k] for t in ticks), 3) for k in range(wheels)],
        "mm": [[t.motors[p][0] for t in ticks] for p in range(motor_ports)],
        "md": [[t.motors[p][1] for t in ticks] for p in range(motor_ports)],
        "s": {str(p): [t.sensors[p] for t in ticks] for p in ports},
        "c": [i for i, t in enumerate(ticks) if t.contact],
    }


def run_data(world: World, ticks: Sequence[Tick], frame: drawing.Frame, path: list[int], marks: list[int],
             geometry: drawing.Geometry | None = None) -> dict:
    """Everything the page's script needs, every tick kept: ``path`` and
    ``marks`` are the tick positions of the drawn path's points (-1 for the
    start pose) and of the drawn contact marks; each of ``zones`` lists the
    tick positions where the robot goes into or out of that zone; each range
    sensor's ``d`` the distance the simulation measures at each tick (``d0``
    at the start pose)."""
    geometry = drawing.Geometry(world) if geometry is None else geometry
    ranges = [s for s in drawing.sensors(world) if s["kind"] == "range"]
    sensors = []
    for s in drawing.sensors(world):
        bx, by = drawing.mount_in_body(world, s)
        entry = {"kind": s["kind"], "port": s["port"], "bx": bx, "by": by}
        if s["kind"] == "range":
            distances = geometry.range_distances(s, [drawing.start_pose(world)]
                                                 + [drawing.Pose(t.x, t.y, t.heading) for t in ticks])
            entry |= {"angle": s["angle"], "ray": ranges.index(s), "d0": round(distances[0], 3),
                      "d": _column(distances[1:], 3)}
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
        **_tick_columns(ticks, drawing.elapsed_times(ticks), _sensor_ports(world, ticks)),
        "path": path,
        "marks": marks,
        "sensors": sensors,
        "zones": zones,
    }


def html_text(world: World, ticks: Sequence[Tick], title: str | None = None, *, start: float | None = None,
              at_end: bool = False, frame: drawing.Frame | None = None, live: dict | None = None,
              shown: tuple[int, str] | None = None) -> str:
    """The replay page of a run as HTML text (see :func:`write_html`).

    ``start``: the clock reading the run started at, for the times shown
    (default: worked out from the first tick). ``at_end``: the page opens
    at the last tick. ``frame``: the part of the table drawn (default: all
    the run reaches). ``live``: the page follows a run that goes on, from
    the server of :mod:`tarvik.sim.liveview`, which gives ``events`` (the
    address of its events) and ``run`` (the run's token). ``shown``: how
    many ticks the run had and how those on the page were chosen, where the
    page's own words would not be right."""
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
        data["t"] = _column((t.time - start for t in ticks), 4)
    data["atEnd"] = at_end
    if live is not None:
        # New path points once the robot is a pen's width from the last one.
        data["live"] = live | {"after": ticks[-1].index if ticks else -1, "step": pen,
                               "margin": math.hypot(*world.footprint), "heading": caption.rsplit(" · ", 1)[0]}
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")

    shown = _shown_live(ticks) if live is not None else _shown(ticks, *(shown or ()))
    start_pose = drawing.start_pose(world)
    svg = [
        f'<svg id="view" viewBox="0 0 {num(frame.width)} {num(total_h)}" role="img" '
        f'aria-label="{text(caption)}" data-left="{num(frame.left)}" data-top="{num(frame.top)}">',
        f"<style>{drawing.STYLE}</style>",
        drawing.static_layer(frame, geometry),
        drawing.zone_layer(frame, world),
    ]
    if len(keep) > 1 or live is not None:
        svg.append(
            f'<polyline id="pathall" class="pathall" stroke-width="{num(pen * 1.2)}" '
            f'points="{frame.points(points[i] for i in keep)}"/>'
        )
    svg.append(f'<polyline id="path" class="path" stroke-width="{num(pen * 1.5)}" points=""/>')
    svg.append(
        '<g id="contacts">'
        + "".join(drawing.contact_mark(frame, x, y, i, hidden=True) for i, x, y in marks)
        + "</g>"
    )
    svg.append(
        f'<g id="start" class="start" transform="{frame.pose_transform(start_pose)}">'
        f"{drawing.robot_body(world, frame)}</g>"
    )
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
    wheel_names = "left, right" if world.drive == "differential" else "wheels 1–4"
    zone_row = '\n<tr><th>in zones</th><td id="zones-now"></td></tr>' if world.zones else ""
    zone_help = "; green: zones (darker while the robot is in one)" if world.zones else ""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{text(caption)}</title>
<link rel="icon" href="data:,">
<style>{_PAGE_STYLE}</style>
</head>
<body{' data-live="starting"' if live is not None else ""}>
<header><h1 id="caption">{text(caption)}</h1></header>
<main>
<div id="stage">{"".join(svg)}</div>
<aside id="panel">
<div id="controls">
<button id="play" type="button" aria-pressed="false">Play</button>
<span>speed</span>
<button type="button" data-speed="1" aria-pressed="true">×1</button>
<button type="button" data-speed="4" aria-pressed="false">×4</button>
<button type="button" data-speed="16" aria-pressed="false">×16</button>
</div>
<input id="slider" type="range" min="0" max="{max(len(ticks) - 1, 0)}" step="1" value="0"
 aria-label="time">
{shown}
<table>
<tbody>
<tr><th>time</th><td id="time">0.00 s</td></tr>
<tr><th>tick</th><td id="tick"></td></tr>
<tr><th>pose</th><td id="pose"></td></tr>
<tr><th>wheel speeds<br><small>{wheel_names}</small></th><td id="wheels"></td></tr>
<tr><th>motors<br><small>port: mode duty</small></th><td id="motors"></td></tr>
<tr><th>wall contact</th><td id="contact"></td></tr>{zone_row}
</tbody>
<tbody id="readings">{readings}</tbody>
</table>
<p class="help">Space: play or pause · ← →: step one tick (with Shift: 20) · Home, End: start, end.
Robot: solid; start: dashed; orange: range rays and line sensors (dark over a line); red: wall contacts{zone_help}.</p>
</aside>
</main>
<script id="run-data" type="application/json">{payload}</script>
<script>{_SCRIPT}</script>
</body>
</html>
"""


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
        **_tick_columns(ticks, (t.time - start for t in ticks), _sensor_ports(world, ticks)),
        "zin": [[k for k in range(len(world.zones)) if t.zones >> k & 1] for t in ticks],
        "d": [_column(geometry.range_distances(s, poses), 3) for s in ranges],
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
        words = (f"{len(ticks):,} of {total:,} ticks shown: a long run is thinned evenly, keeping "
                 "the start of every wall contact and every zone entry and exit")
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
    in the picture) of the tick on screen. Every tick given is kept in the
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
