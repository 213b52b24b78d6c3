"""The closing summary of a sweep, per world: runs, how they ended, how
often each zone was reached, the median time to reach it, and how many of
the world's pieces ended in it."""

from __future__ import annotations

import statistics
from collections.abc import Sequence

from tarvik.sim.outcome import FAILURES, STATUS_ORDER
from tarvik.sim.sweep.table import zone_column


def failed(row: dict) -> bool:
    return row.get("status") in FAILURES or row.get("status") is None


def summary_lines(rows: Sequence[dict], worlds: Sequence[str], zones: dict[str, list[str]]) -> list[str]:
    """One block per world, in the worlds' order."""
    lines: list[str] = []
    for world in worlds:
        mine = [row for row in rows if row.get("world") == world]
        counts: dict[str, int] = {}
        for row in mine:
            status = row.get("status") or "unknown"
            counts[status] = counts.get(status, 0) + 1
        order = [s for s in STATUS_ORDER if s in counts] + sorted(set(counts) - set(STATUS_ORDER))
        statuses = ", ".join(f"{s} {counts[s]}" for s in order) or "none"
        lines.append(f"{world}: {len(mine)} run{'' if len(mine) == 1 else 's'} ({statuses})")
        for name in zones.get(world, []):
            times = [row[zone_column(name)] for row in mine if row.get(zone_column(name)) is not None]
            share = f"{100 * len(times) / len(mine):.0f}%" if mine else "-"
            median = f", median {statistics.median(times):.2f} s" if times else ""
            lines.append(f"  zone {name}: reached in {len(times)} of {len(mine)} ({share}){median}")
            ended = _pieces_in(mine, name)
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
