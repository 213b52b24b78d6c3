"""What the runner reports of a run: the summary on standard error, the
``--summary`` JSON file, the pictures (``--svg``, ``--html``), and its
own messages, one line each."""

from __future__ import annotations

import math
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

    from tarvik.sim.outcome import Outcome
    from tarvik.sim.runner import Options

PROG = "python -m tarvik.sim"

# The pictures of a run: the option, the module that draws it (also the
# word the summary names it by) and its writer, write(path, world, ticks).
_PICTURES = (("--svg", "svg", "picture", "write_svg"), ("--html", "html", "replay", "write_html"))


def tell(message: str) -> None:
    """One line of the runner's own on standard error."""
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def cannot_write(flag: str, path: str, errno: int | None) -> str:
    return f"{flag}: cannot write {path}: {os.strerror(errno) if errno else 'write failed'}"


def pictures_asked(options: Options) -> Iterator[tuple[str, str, str, str]]:
    """(flag, path, module, writer's name) of every picture the options ask for."""
    for flag, option, module, function in _PICTURES:
        path = getattr(options, option)
        if path is not None:
            yield flag, path, module, function


def write_pictures(options: Options, world, ticks) -> tuple[list[str], list[str]]:
    """Draws every picture asked for from ``ticks`` (a TickList); returns
    the summary's lines naming them and the lines of those that could
    not be written."""
    import importlib

    notes, failures = [], []
    for flag, path, module, function in pictures_asked(options):
        writer = getattr(importlib.import_module(f"tarvik.sim.{module}"), function)
        try:
            writer(path, world, ticks.ticks())
        except OSError as error:
            failures.append(cannot_write(flag, path, error.errno))
        else:
            notes.append(f"{module}: {path}")
    return notes, failures


def summary_record(options: Options, outcome: Outcome, tally, zones: dict) -> dict:
    """The ``--summary`` file's object: what was run, and how it went."""
    return {
        "program": options.program,
        "world": options.world,
        "seed": options.seed,
        "args": options.program_args,
        "status": outcome.status,
        "exit_code": outcome.exit_code,
        "simulated_s": round(outcome.simulated, 6),
        "real_s": round(outcome.real, 6),
        "ticks": tally.ticks,
        "distance_cm": round(tally.distance, 4),
        "final_pose": [round(tally.x, 4), round(tally.y, 4), round(tally.heading, 6)],
        "contacts": tally.contacts,
        "contact_s": round(tally.contact_time, 6),
        "zones": {name: None if at is None else round(at, 6) for name, at in zones.items()},
        "error": outcome.error,
    }


def piece_summary(world) -> dict:
    """Each piece of the attached ``world`` at the end of its run: where it
    stands, when it first entered each zone and the zones it ends in."""
    from tarvik import _sim

    final = _sim.pieces()
    times = _sim.piece_zone_times()
    summary = {}
    for name, (x, y, heading) in final.items():
        inside = [z.name for z in world.zones if z.x1 <= x <= z.x2 and z.y1 <= y <= z.y2]
        summary[name] = {
            "final": [round(x, 4), round(y, 4), round(heading, 6)],
            "zones": {zone: None if at is None else round(at, 6) for zone, at in times.get(name, {}).items()},
            "in": inside,
        }
    return summary


def write_summary_file(
    options: Options, outcome: Outcome, tally, zones: dict, pieces: dict | None = None
) -> str | None:
    """Writes the ``--summary`` file if asked for (with ``pieces``, from
    :func:`piece_summary`, for a world that has them); returns the line
    saying it could not be written, or None."""
    if options.summary is None:
        return None
    import json

    from tarvik.sim.lifecycle import MATCH_ENV

    record = summary_record(options, outcome, tally, zones)
    if os.environ.get(MATCH_ENV) is not None:
        record["robot_contacts"] = tally.robot_contacts  # a robot's run in a match
    if pieces is not None:
        record["pieces"] = pieces
    try:
        with open(options.summary, "w", encoding="utf-8") as out:
            out.write(json.dumps(record, indent=1) + "\n")
    except OSError as error:
        return cannot_write("--summary", options.summary, error.errno)
    return None


def summary_text(options: Options, world, outcome: Outcome, tally, zones: dict, notes: list[str]) -> str:
    """The summary the runner prints on standard error."""
    simulated, real = outcome.simulated, outcome.real
    mode = "fast time" if options.fast else "real time"
    speed = f"{simulated / real:.0f}x, " if real > 0 and simulated > 0 else ""
    timing = f"{simulated:.2f} s simulated in {real:.3f} s real ({speed}{mode})"
    lines = [
        "--- tarvik.sim summary ---",
        f"program:       {options.program}: {outcome.ended}",
        f"world:         {world.name or options.world}" + ("" if options.seed is None else f" (seed {options.seed})"),
        f"time:          {timing}",
        f"driven:        {tally.distance:.1f} cm in {tally.ticks} ticks"
        + (f" ({tally.missed} ticks dropped by the record before they were read)" if tally.missed else ""),
        f"final pose:    x={tally.x:.1f} cm y={tally.y:.1f} cm heading={tally.heading:+.3f} rad "
        f"({math.degrees(tally.heading):+.1f} deg)",
        f"wall contacts: {tally.contacts} ({tally.contact_time:.2f} s touching)",
    ]
    if zones:
        entries = (f"{name} {'-' if at is None else f'{at:.2f} s'}" for name, at in zones.items())
        lines.append("zones entered: " + ", ".join(entries))
    lines += notes
    return "\n".join(lines)
