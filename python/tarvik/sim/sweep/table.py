"""The result table: one row per run, as dicts and as a CSV file.

Columns: ``world``, one per parameter, ``seed``, then the runner's outcome
flattened (:data:`OUTCOME`, ``zone_<name>_s`` for every zone,
``piece_<name>_x``, ``piece_<name>_y`` and ``piece_<name>_in`` (the zones it
ends in, ``;``-joined) for every piece, ``error``),
and ``real_s`` last. Every cell but ``real_s`` depends only on the run
itself, and is written the same way every time (numbers as Python's
shortest exact text, error messages on one line and without memory
addresses), so two sweeps of the same runs give the same file
byte for byte but for that column, whichever executor ran them.
"""

from __future__ import annotations

import csv
import os
import re
import tempfile
from collections.abc import Iterable, Sequence

from tarvik.sim.sweep.plan import Plan, Point, SweepError

OUTCOME = (
    "status",
    "exit_code",
    "simulated_s",
    "ticks",
    "distance_cm",
    "final_x",
    "final_y",
    "final_heading",
    "contacts",
    "contact_s",
)
_INTS = frozenset({"seed", "exit_code", "ticks", "contacts"})
_FLOATS = frozenset({"simulated_s", "distance_cm", "final_x", "final_y", "final_heading", "contact_s", "real_s"})


def zone_column(name: str) -> str:
    return f"zone_{name}_s"


def piece_columns(name: str) -> list[str]:
    return [f"piece_{name}_x", f"piece_{name}_y", f"piece_{name}_in"]


# A match's own columns, and each robot's under its name (``red_status``, ...).
MATCH_OUTCOME = ("status", "simulated_s")
ROBOT_OUTCOME = (
    "status",
    "exit_code",
    "simulated_s",
    "distance_cm",
    "final_x",
    "final_y",
    "final_heading",
    "contacts",
    "robot_contacts",
)


def robot_columns(robot: str, zone_names: Sequence[str]) -> list[str]:
    return [f"{robot}_{key}" for key in ROBOT_OUTCOME] + [f"{robot}_{zone_column(name)}" for name in zone_names]


def columns(
    param_names: Sequence[str],
    zone_names: Sequence[str],
    piece_names: Sequence[str] = (),
    robot_names: Sequence[str] = (),
) -> list[str]:
    """The table's columns; in a sweep of matches (``robot_names``) the
    match's status and time, ``zone_<name>_s`` the first time any robot
    entered the zone, the pieces, then each robot's columns."""
    pieces = [column for name in piece_names for column in piece_columns(name)]
    if robot_names:
        robots = [column for robot in robot_names for column in robot_columns(robot, zone_names)]
        outcome = [*MATCH_OUTCOME, *map(zone_column, zone_names), *pieces, *robots]
        return ["world", *param_names, "seed", *outcome, "error", "real_s"]
    return ["world", *param_names, "seed", *OUTCOME, *map(zone_column, zone_names), *pieces, "error", "real_s"]


def _match_row(plan: Plan, outcome: dict, row: dict) -> None:
    """A match's outcome into ``row``: the match's, then each robot's."""
    robots = outcome.get("robots") or {}
    row["status"], row["simulated_s"] = outcome.get("status"), outcome.get("simulated_s")
    for name in plan.zone_names:
        times = [r["zones"][name] for r in robots.values() if (r.get("zones") or {}).get(name) is not None]
        row[zone_column(name)] = min(times) if times else None
    for robot in plan.robots:
        record = robots.get(robot) or {}
        pose = record.get("final_pose") or [None, None, None]
        flat = dict(record, final_x=pose[0], final_y=pose[1], final_heading=pose[2])
        for key in ROBOT_OUTCOME:
            row[f"{robot}_{key}"] = flat.get(key)
        for name in plan.zone_names:
            row[f"{robot}_{zone_column(name)}"] = (record.get("zones") or {}).get(name)
    errors = [f"{name}: {r['error']}" for name, r in robots.items() if r.get("error")]
    row["error"] = clean_error(outcome.get("error") or "; ".join(errors) or None)


def make_row(plan: Plan, point: Point, outcome: dict) -> dict:
    """The row of a run from the outcome :func:`~tarvik.sim.sweep.run_one` returned."""
    row: dict = {"world": point.world}
    row.update(zip(plan.param_names, point.values))
    row["seed"] = point.seed
    if plan.robots:
        _match_row(plan, outcome, row)
        _piece_cells(plan, outcome, row)
        row["real_s"] = outcome.get("real_s")
        return row
    pose = outcome.get("final_pose") or [None, None, None]
    flat = dict(outcome, final_x=pose[0], final_y=pose[1], final_heading=pose[2])
    for key in OUTCOME:
        row[key] = flat.get(key)
    zones = outcome.get("zones") or {}
    for name in plan.zone_names:
        row[zone_column(name)] = zones.get(name)
    for name in sorted(set(zones) - set(plan.zone_names)):  # a world file changed under the sweep
        row[zone_column(name)] = zones[name]
    _piece_cells(plan, outcome, row)
    row["error"] = clean_error(outcome.get("error"))
    row["real_s"] = outcome.get("real_s")
    return row


def _piece_cells(plan: Plan, outcome: dict, row: dict) -> None:
    pieces = outcome.get("pieces") or {}
    for name in plan.piece_names:
        piece = pieces.get(name)
        x, y, inside = piece_columns(name)
        row[x] = piece["final"][0] if piece else None
        row[y] = piece["final"][1] if piece else None
        row[inside] = ";".join(piece["in"]) if piece else None


_ADDRESS = re.compile(r"\bat 0x[0-9A-Fa-f]+")


def clean_error(error: str | None) -> str | None:
    """An error message on one line, without the memory addresses of the
    objects it names (``<Motor object at 0x7f...>``), which differ from one
    process to the next: the same fault gives the same cell."""
    if error is None:
        return None
    return _ADDRESS.sub("at 0x...", " ".join(str(error).split()))


def row_key(row: dict, param_names: Sequence[str]) -> tuple:
    """What identifies a run in the table: world, parameters' values, seed."""
    return (str(row["world"]), *(str(row[name]) for name in param_names), str(row["seed"]))


def point_key(point: Point) -> tuple:
    return (point.world, *point.values, str(point.seed))


def cell(value: object) -> str:
    """A value as the table writes it: empty for None, floats as their
    shortest exact text, so that equal values are equal text."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, float):
        return repr(value)
    return str(value)


def header_of(rows: Iterable[dict]) -> list[str]:
    """Every column the rows hold, in their order, with ``error`` and
    ``real_s`` last."""
    header: list[str] = []
    for row in rows:
        header += [key for key in row if key not in header]
    tail = [key for key in ("error", "real_s") if key in header]
    return [key for key in header if key not in tail] + tail


def write_csv(rows: Sequence[dict], path: str | os.PathLike, header: Sequence[str] | None = None) -> None:
    """Writes the rows of a sweep to ``path`` as CSV (a header line, then
    one line per row). The file is replaced whole, never left half written."""
    path = os.fspath(path)
    header = list(header) if header is not None else header_of(rows)
    folder = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(prefix=".sweep-", suffix=".csv", dir=folder)
    try:
        # mkstemp makes the file private; the table gets the permissions of
        # any new file (the umask's), so that others sharing the folder can
        # read it.
        os.fchmod(fd, 0o666 & ~_umask())
        with open(fd, "w", newline="", encoding="utf-8") as out:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(header)
            for row in rows:
                writer.writerow([cell(row.get(column)) for column in header])
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def read_csv(path: str | os.PathLike) -> tuple[list[str], list[dict]]:
    """The header and the rows of a result table, numbers read back as numbers."""
    with open(path, newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        header = next(reader, None)
        if not header:
            return [], []
        rows = []
        for line, values in enumerate(reader, start=2):
            if not values:
                continue
            if len(values) != len(header):
                raise SweepError(f"{os.fspath(path)}, line {line}: {len(values)} cells under {len(header)} columns")
            rows.append({name: _typed(name, value, path, line) for name, value in zip(header, values)})
    return header, rows


def _typed(name: str, value: str, path, line: int):
    if value == "":
        return None
    try:
        if name in _INTS or name.endswith(("_exit_code", "_contacts")):
            return int(value)
        if (
            name in _FLOATS
            or name.endswith(("_simulated_s", "_distance_cm", "_final_x", "_final_y", "_final_heading"))
            or ("_zone_" in name and name.endswith("_s"))
            or (name.startswith("zone_") and name.endswith("_s"))
            or (name.startswith("piece_") and name.endswith(("_x", "_y")))
        ):
            return float(value)
    except ValueError:
        raise SweepError(f"{os.fspath(path)}, line {line}: {name} {value!r} is not a number") from None
    return value
