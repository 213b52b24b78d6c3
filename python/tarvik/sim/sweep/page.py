"""The report page of a sweep (``--report FILE.html``): per world, a chart
per zone of how often it was reached and how fast against each
combination of parameter values, the overlay picture, and the table of the
summary. One HTML file that holds everything, so it loads nothing."""

from __future__ import annotations

import base64
import html
import json
import os
import string
from collections.abc import Sequence
from importlib import resources

from tarvik.sim.sweep.report import Group, groups, run_key, table_cells, tally


def _asset(name: str) -> str:
    return resources.files("tarvik.sim.pages").joinpath(name).read_text(encoding="utf-8")


def _label(group: Group, param_names: Sequence[str]) -> str:
    """A combination's short name under a chart: the values alone."""
    return ", ".join(group.values) if param_names else "all runs"


def _world_data(world: str, title: str, found: Sequence[Group], names: Sequence[str], param_names) -> dict:
    return {
        "world": world,
        "title": title,
        "zones": list(names),
        "groups": [
            {
                "key": run_key(param_names, group.values) or "all runs",
                "label": _label(group, param_names),
                "values": list(group.values),
                "runs": group.runs,
                "statuses": [list(status) for status in group.statuses],
                "zones": {name: {"reached": zone.reached, "median_s": zone.median_s} for name, zone in group.zones},
            }
            for group in found
        ],
    }


def _table(cells: list[list[str]], param_names: Sequence[str]) -> str:
    texts = {*range(len(param_names)), len(param_names) + 1}  # values and statuses; the rest are numbers
    head = "".join(
        f'<th class="{"text" if i in texts else "number"}" scope="col">{html.escape(cell)}</th>'
        for i, cell in enumerate(cells[0])
    )
    body = "".join(
        "<tr>"
        + "".join(
            f'<td class="{"text" if i in texts else "number"}">{html.escape(cell)}</td>' for i, cell in enumerate(line)
        )
        + "</tr>"
        for line in cells[1:]
    )
    return f'<table class="groups"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def page_text(
    title: str,
    rows: Sequence[dict],
    worlds: Sequence[str],
    titles: dict[str, str],
    zones: dict[str, list[str]],
    param_names: Sequence[str],
    pictures: dict[str, str | list[tuple[str, str]]],
) -> str:
    """The page as HTML text. ``rows``: the sweep's table; ``titles``: a
    heading per world; ``pictures``: the overlay SVG text per world, or
    for a sweep of matches (caption, SVG text) for each robot's paths."""
    sections, data = [], []
    for index, world in enumerate(worlds):
        names = zones.get(world, [])
        mine = [row for row in rows if row.get("world") == world]
        found = groups(mine, world, param_names, names) if param_names else [tally(mine, names)]
        data.append(_world_data(world, titles[world], found, names, param_names))
        whole = tally(mine, names)
        cells = table_cells(found, param_names, names)
        entries = pictures.get(world, [])
        if isinstance(entries, str):
            entries = [("every run\u2019s path", entries)]
        picture = ""
        for caption, svg in entries:
            encoded = base64.b64encode(svg.encode("utf-8")).decode("ascii")
            picture += (
                f'<figure class="overlay"><img alt="{html.escape(caption)} in {html.escape(titles[world])}" '
                f'src="data:image/svg+xml;base64,{encoded}"><figcaption>{html.escape(caption)}</figcaption></figure>'
            )
        sections.append(
            f'<section class="world" data-index="{index}" data-world="{html.escape(world)}">'
            f"<h2>{html.escape(titles[world])}</h2>"
            f'<p class="help">{html.escape(world)}: {whole.runs} run{"" if whole.runs == 1 else "s"} '
            f"({html.escape(whole.status_text())})</p>"
            f'<div class="row"><div class="charts"></div>{picture}</div>'
            f"{_table(cells, param_names)}</section>"
        )
    axis = ", ".join(param_names) if param_names else ""
    payload = {"axis": axis, "params": list(param_names), "worlds": data}
    text = json.dumps(payload, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
    runs = len(rows)
    about = f"{runs} run{'' if runs == 1 else 's'} in {len(worlds)} world{'' if len(worlds) == 1 else 's'}"
    if param_names:
        about += "; parameters " + ", ".join(param_names)
    template = string.Template(_asset("sweep.html"))
    return template.substitute(
        title=html.escape(title),
        about=html.escape(about),
        worlds="\n".join(sections),
        data=text,
        style=_asset("sweep.css"),
        script=_asset("sweep.js"),
    )


def write_page(path: str | os.PathLike, text: str) -> None:
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
