"""The replay page of a match: the first robot's replay page (its
read-outs and plots) with every other robot drawn in its own colour and
moved with the time on screen, each as its last tick at or before that
time left it; the robots' names in their colours above the table."""

from __future__ import annotations

import os

from tarvik.sim import drawing
from tarvik.sim.drawing import num
from tarvik.sim.matchpicture import Runs, colour, legend, match_frame
from tarvik.sim.replay import html_text


def others_of(frame: drawing.Frame, runs: Runs) -> tuple[str, list]:
    """The SVG and the page data of every robot but the first."""
    pen = frame.pen
    lead = colour(0)
    svg = [
        f"<style>#robot .footprint{{fill:{lead};stroke:{lead}}}#robot .nose{{fill:{lead}}}"
        f"#path,#pathall{{stroke:{lead}}}"
        + "".join(
            f".robot-{k} .path{{stroke:{colour(k)};stroke-opacity:.35}}"
            f".robot-{k} .footprint{{fill:{colour(k)};stroke:{colour(k)}}}"
            f".robot-{k} .start .footprint{{fill:none}}.robot-{k} .nose{{fill:{colour(k)}}}"
            for k in range(1, len(runs))
        )
        + ".robotname{font-family:sans-serif;font-weight:bold}</style>",
        legend(frame, runs, frame.height + pen * 28 * 0.6),  # in the band of the scale bar
    ]
    data = []
    for k, (name, world, ticks) in enumerate(runs[1:], start=1):
        points, _lead = drawing.path_points(world, ticks)
        keep = drawing.thin_path(points, tolerance=pen / 4)
        start = drawing.start_pose(world)
        svg.append(
            f'<g class="robot-{k}" data-name="{drawing.text(name)}">'
            f'<polyline class="path" stroke-width="{num(pen * 1.5)}" points="{frame.points(points[i] for i in keep)}"/>'
            f'<g class="start" transform="{frame.pose_transform(start)}">{drawing.robot_body(world, frame)}</g>'
            f'<g id="other-{k - 1}" transform="{frame.pose_transform(start)}">{drawing.robot_body(world, frame)}</g>'
            "</g>"
        )
        data.append(
            {
                "name": name,
                "start": list(start),
                "t": [round(t.time, 4) for t in ticks],
                "x": [round(t.x, 3) for t in ticks],
                "y": [round(t.y, 3) for t in ticks],
                "h": [round(t.heading, 5) for t in ticks],
            }
        )
    return "".join(svg), data


def match_html_text(name: str, runs: Runs) -> str:
    """The replay page of the match ``name`` (see the module); the times
    are the match's clock readings, from 0 at its start."""
    frame = match_frame(runs)
    _lead_name, world, ticks = runs[0]
    return html_text(world, ticks, name, start=0.0, frame=frame, others=others_of(frame, runs))


def write_match_html(path: str | os.PathLike, name: str, runs: Runs) -> None:
    """Writes the replay page of a match to ``path``: one HTML file that
    needs nothing else."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(match_html_text(name, runs))
