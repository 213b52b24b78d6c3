"""The closing summary of a sweep, per world and, when the sweep has
parameters, per combination of their values: runs, how they ended, how
often each zone was reached, the median time to reach it, and how many of
the world's pieces ended in it."""

from __future__ import annotations

import statistics
from collections.abc import Sequence
from dataclasses import dataclass

from tarvik.sim.outcome import FAILURES, STATUS_ORDER
from tarvik.sim.sweep.table import zone_column


def failed(row: dict) -> bool:
    return row.get("status") in FAILURES or row.get("status") is None


def run_key(names: Sequence[str], values: Sequence[str]) -> str:
    """What a combination of parameter values is called in the pictures and
    the report: ``"speed 30, gain 2"``."""
    return ", ".join(f"{name} {value}" for name, value in zip(names, values))


@dataclass(frozen=True)
class ZoneTally:
    reached: int  # runs that reached the zone
    median_s: float | None  # the median time to it of those runs

    def share(self, runs: int) -> float | None:
        return 100 * self.reached / runs if runs else None


@dataclass(frozen=True)
class Group:
    """The runs of one world with one combination of parameter values."""

    values: tuple[str, ...]  # one per parameter, in the parameters' order; () for all runs of a world
    runs: int
    statuses: tuple[tuple[str, int], ...]  # (status, runs), in the statuses' order
    zones: tuple[tuple[str, ZoneTally], ...]  # (zone, tally), in the world's order

    def status_text(self) -> str:
        return ", ".join(f"{status} {count}" for status, count in self.statuses) or "none"


def tally(rows: Sequence[dict], zones: Sequence[str], values: tuple[str, ...] = ()) -> Group:
    counts: dict[str, int] = {}
    for row in rows:
        status = row.get("status") or "unknown"
        counts[status] = counts.get(status, 0) + 1
    order = [s for s in STATUS_ORDER if s in counts] + sorted(set(counts) - set(STATUS_ORDER))
    found = []
    for name in zones:
        times = [row[zone_column(name)] for row in rows if row.get(zone_column(name)) is not None]
        found.append((name, ZoneTally(len(times), statistics.median(times) if times else None)))
    return Group(values, len(rows), tuple((s, counts[s]) for s in order), tuple(found))


def groups(rows: Sequence[dict], world: str, param_names: Sequence[str], zones: Sequence[str]) -> list[Group]:
    """The runs of ``world`` per combination of parameter values, in the
    order the combinations first come in ``rows`` (the sweep's order)."""
    by_values: dict[tuple[str, ...], list[dict]] = {}
    for row in rows:
        if row.get("world") == world:
            by_values.setdefault(tuple(str(row.get(name)) for name in param_names), []).append(row)
    return [tally(mine, zones, values) for values, mine in by_values.items()]


def _seconds(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f} s"


def _percent(value: float | None) -> str:
    return "-" if value is None else f"{value:.0f}%"


def table_cells(group_list: Sequence[Group], param_names: Sequence[str], zones: Sequence[str]) -> list[list[str]]:
    """The table of a world's combinations: a header row, then one row per
    combination (its values, runs, statuses, and per zone the share of runs
    that reached it and the median time)."""
    header = [*param_names, "runs", "statuses"]
    for name in zones:
        header += [f"{name} reached", f"{name} median"]
    cells = [header]
    for group in group_list:
        line = [*group.values, str(group.runs), group.status_text()]
        for _name, zone in group.zones:
            line += [_percent(zone.share(group.runs)), _seconds(zone.median_s)]
        cells.append(line)
    return cells


def summary_lines(
    rows: Sequence[dict], worlds: Sequence[str], zones: dict[str, list[str]], param_names: Sequence[str] = ()
) -> list[str]:
    """One block per world, in the worlds' order: a line of its runs and how
    they ended, then, for a sweep without parameters, a line per zone; for
    one with parameters, a table with a row per combination; and how many
    pieces end in each zone, where the world has pieces."""
    lines: list[str] = []
    for world in worlds:
        names = zones.get(world, [])
        mine = [row for row in rows if row.get("world") == world]
        whole = tally(mine, names)
        lines.append(f"{world}: {whole.runs} run{'' if whole.runs == 1 else 's'} ({whole.status_text()})")
        if not param_names:
            for name, zone in whole.zones:
                share = f"{zone.share(whole.runs):.0f}%" if whole.runs else "-"
                median = f", median {zone.median_s:.2f} s" if zone.median_s is not None else ""
                lines.append(f"  zone {name}: reached in {zone.reached} of {whole.runs} ({share}){median}")
                lines.extend(_pieces_lines(mine, [name]))
            continue
        cells = table_cells(groups(mine, world, param_names, names), param_names, names)
        widths = [max(len(line[i]) for line in cells) for i in range(len(cells[0]))]
        left = {*range(len(param_names)), len(param_names) + 1}  # values and statuses; numbers align right
        for line in cells:
            texts = [
                cell.ljust(width) if i in left else cell.rjust(width)
                for i, (cell, width) in enumerate(zip(line, widths))
            ]
            lines.append(("  " + "  ".join(texts)).rstrip())
        lines.extend(_pieces_lines(mine, names))
    return lines


def _pieces_lines(rows: Sequence[dict], zones: Sequence[str]) -> list[str]:
    """A line per zone of how many pieces end the runs in it, where the runs
    have pieces."""
    lines = []
    for name in zones:
        ended = _pieces_in(rows, name)
        if ended is not None:
            lines.append(f"  zone {name}: {ended} pieces in it at the end, on average")
    return lines


def _pieces_in(rows: Sequence[dict], zone: str) -> str | None:
    """The mean number of pieces that end a run in ``zone`` (None: the runs
    have no pieces)."""
    columns = sorted(
        {
            key
            for row in rows
            for key, value in row.items()
            if key.startswith("piece_") and key.endswith("_in") and value is not None
        }
    )
    if not columns or not rows:
        return None
    counts = [sum(zone in (row.get(c) or "").split(";") for c in columns) for row in rows]
    return f"{statistics.mean(counts):.1f} of {len(columns)}"
