"""Matches: several robots on one table, each robot's program in a process
of its own with its own ``tarvik.hal``, the robots in lock-step.

``python -m tarvik.sim --world match.toml --robot red=red.py --robot
blue=blue.py --fast --duration 120 [--args red="..."] [--seed N] [--trace
FILE.csv] [--summary FILE.json] [--hang SECONDS] [--stop-on-zone
ZONE[:NAME,...]]``

Each robot's run is the one-robot runner's, on its robot's world (the
match's table, walls, lines and zones) and in step with the others through
a shared file (see the native MatchLink): a process ticks its world to a
time only once every other robot's process has reached it, so the same
seed gives the same runs whatever the host's load. Each run ends as a
one-robot run does (its robot then stands where it is, motors off, and the
others go on); a process that dies is no longer waited for, and one that
takes no part (its clock stands still) for ``--hang`` real seconds while
another waits for it is killed and its robot's status is ``hung``.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import ctypes
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

from tarvik import _sim
from tarvik.sim.worldfile import load_world

FAULT_STATUS = 2
HANG_S = 5.0  # real s a robot may take no part while another waits for it
_LOOK_S = 0.02  # real s between two looks at the robots' processes
_WAITING, _GONE = 1, 2


def _pair(flag: str):
    def parse(text: str) -> tuple[str, str]:
        name, sep, value = text.partition("=")
        if not sep or not name:
            raise argparse.ArgumentTypeError(f"{flag} needs NAME=VALUE, got {text!r}")
        return name, value

    return parse


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tarvik.sim", description="Runs a match of several robots.")
    parser.add_argument("--world", required=True, metavar="WORLD.toml", help="a world file with [[robots]]")
    parser.add_argument("--robot", action="append", type=_pair("--robot"), default=[], metavar="NAME=PROGRAM")
    parser.add_argument("--args", action="append", type=_pair("--args"), default=[], metavar='NAME="ARGS"')
    parser.add_argument("--fast", action="store_true", help="simulated time, as fast as the host runs")
    parser.add_argument("--duration", type=float, metavar="SECONDS", help="simulated seconds the match lasts")
    parser.add_argument("--seed", type=int, metavar="N", help="seed of the world's noise")
    parser.add_argument("--trace", metavar="FILE.csv", help="every robot's ticks, its columns under its name")
    parser.add_argument("--summary", metavar="FILE.json", help="the match's outcome and each robot's")
    parser.add_argument("--svg", metavar="FILE.svg", help="a picture of the match: every robot in its own colour")
    parser.add_argument("--html", metavar="FILE.html", help="a replay page of the match: every robot moves")
    parser.add_argument(
        "--live", action="store_true", help="the first robot's live view, with the other robots moving on it"
    )
    parser.add_argument("--port", type=int, metavar="N", help="the live view's port (default: a free one)")
    parser.add_argument("--live-keep", action="store_true", help="with --live: serve the finished page until Ctrl-C")
    parser.add_argument("--hang", type=float, default=HANG_S, metavar="SECONDS", help="see the module")
    parser.add_argument(
        "--stop-on-zone",
        metavar="ZONE[:NAME,...]",
        help="end the match once any robot enters the zone, or once every robot and piece named is in it",
    )
    return parser


def _set_death_signal() -> None:
    """In a robot's process before it starts: it dies with the runner."""
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class _Robot:
    def __init__(self, index: int, name: str, program: str, args: list[str]) -> None:
        self.index, self.name, self.program, self.args = index, name, program, args
        self.process: subprocess.Popen | None = None
        self.status: str | None = None  # "hung" once the runner cut it
        self.hang = 0.0
        self.seen: tuple[int, float] | None = None
        self.still_since = 0.0
        self.cut_at: float | None = None  # simulated s it had reached when it was cut or died


def main(argv: list[str]) -> int:
    options = _parser().parse_args(argv)
    try:
        world = load_world(options.world)
    except (ValueError, OSError) as error:
        print(f"tarvik.sim: {error}", file=sys.stderr)
        return FAULT_STATUS
    names = [robot.name for robot in world.robots]
    programs = dict(options.robot)
    arguments = dict(options.args)
    faults = [f"--robot {name}: the world has no robot {name!r}" for name in programs if name not in names]
    faults += [f"--args {name}: the world has no robot {name!r}" for name in arguments if name not in names]
    faults += [f"robot {name!r} needs a program: --robot {name}=PROGRAM.py" for name in names if name not in programs]
    faults += [f"program not found: {path}" for path in programs.values() if not os.path.isfile(path)]
    if not names:
        faults.append(f"{options.world}: a match needs a world with [[robots]]")
    if options.stop_on_zone is not None:
        faults += _stop_faults(options.stop_on_zone, world, names)
    if (options.port is not None or options.live_keep) and not options.live:
        faults.append("--port and --live-keep are only for --live")
    if faults:
        for fault in faults:
            print(f"tarvik.sim: {fault}", file=sys.stderr)
        return FAULT_STATUS
    robots = [_Robot(i, name, programs[name], shlex.split(arguments.get(name, ""))) for i, name in enumerate(names)]
    with tempfile.TemporaryDirectory(prefix="tarvik-match-") as folder:
        return _run(options, world, robots, folder)


def _stop_faults(value: str, world, names: list[str]) -> list[str]:
    zone, _, named = value.partition(":")
    zones = [z.name for z in world.zones]
    if zone not in zones:
        return [f"--stop-on-zone: the world has no zone {zone!r} (its zones: {', '.join(zones) or 'none'})"]
    known = names + [piece["name"] for piece in world.pieces]
    return [
        f"--stop-on-zone: the world has no robot or piece {name!r} (its robots and pieces: {', '.join(known)})"
        for name in named.split(",")
        if name and name not in known
    ]


def _run(options, world, robots: list[_Robot], folder: str) -> int:
    match = _sim.Match(world.as_dict())
    link = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else folder, f"tarvik-match-{os.getpid()}")
    corners = [[v for corner in match.footprint(r.name) for v in corner] for r in robots]
    try:
        _sim.create_match(link, corners, len(world.pieces), [match.pose(r.name) for r in robots])
    except RuntimeError as error:
        print(f"tarvik.sim: {error}", file=sys.stderr)
        return FAULT_STATUS
    received: list[int] = []
    previous = {sig: signal.signal(sig, lambda signum, _frame: received.append(signum)) for sig in _SIGNALS}
    try:
        for robot in robots:
            _start(options, robot, link, folder)
        _watch(options, robots, link, received)
    finally:
        for robot in robots:  # no process outlives the match
            if robot.process is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(robot.process.pid, signal.SIGKILL)
                robot.process.wait()
        with contextlib.suppress(OSError):
            os.unlink(link)
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    summaries = {robot.name: _robot_summary(robot, folder) for robot in robots}
    if options.trace is not None:
        _merge_traces(options.trace, robots, folder, _table_columns(world))
    if options.svg is not None or options.html is not None:
        _draw(options, world, robots, folder)
    if options.summary is not None:
        ended = max((s["simulated_s"] or 0.0 for s in summaries.values()), default=0.0)
        status = "signal" if received else "ended"
        record = {"status": status, "simulated_s": ended}
        if world.pieces:
            record["pieces"] = _pieces_summary(robots, folder)
        record["robots"] = summaries
        with open(options.summary, "w", encoding="utf-8") as out:
            out.write(json.dumps(record, indent=1) + "\n")
    if received:
        sys.stdout.flush()
        sys.stderr.flush()
        signal.signal(received[0], signal.SIG_DFL)
        os.kill(os.getpid(), received[0])
    return 0


_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _start(options, robot: _Robot, link: str, folder: str) -> None:
    command = [sys.executable, "-m", "tarvik.sim", robot.program, "--world", options.world]
    if options.trace is not None or options.svg is not None or options.html is not None:
        command += ["--trace", os.path.join(folder, f"{robot.index}.csv")]  # merged, or drawn from
    command += ["--summary", os.path.join(folder, f"{robot.index}.json")]
    if options.fast:
        command.append("--fast")
    if options.duration is not None:
        command += ["--duration", repr(options.duration)]
    if options.seed is not None:
        command += ["--seed", str(options.seed)]
    if options.stop_on_zone is not None:
        command += ["--stop-on-zone", options.stop_on_zone]
    if options.live and robot.index == 0:
        command += ["--live"] + ([] if options.port is None else ["--port", str(options.port)])
        command += ["--live-keep"] if options.live_keep else []
    if robot.args:
        command += ["--", *robot.args]
    env = dict(os.environ, TARVIK_SIM_MATCH=f"{link}:{robot.index}:{robot.name}")
    robot.process = subprocess.Popen(
        command,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        process_group=0,
        preexec_fn=_set_death_signal,
    )
    threading.Thread(target=_relay, args=(robot,), daemon=True).start()


def _relay(robot: _Robot) -> None:
    """The robot's printed lines on the runner's output, named."""
    assert robot.process is not None and robot.process.stdout is not None
    for line in robot.process.stdout:
        sys.stdout.write(f"[{robot.name}] {line.decode(errors='replace')}")
        sys.stdout.flush()


def _watch(options, robots: list[_Robot], link: str, received: list[int]) -> None:
    forwarded = 0
    while True:
        if len(received) > forwarded:
            for robot in robots:
                if robot.process is not None and robot.process.poll() is None:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(robot.process.pid, received[forwarded])
            forwarded = len(received)
        alive = [r for r in robots if r.process is not None and r.process.poll() is None]
        states = _sim.match_states(link)
        for robot in robots:
            if robot not in alive and robot.seen != (-1, 0.0):
                _sim.match_gone(link, robot.index)
                if robot.cut_at is None:
                    robot.cut_at = states[robot.index][1]
                robot.seen = (-1, 0.0)
        if not alive:
            return
        now = time.monotonic()
        someone_waits = any(states[r.index][0] == _WAITING for r in alive)
        for robot in alive:
            state = states[robot.index]
            if state != robot.seen:
                robot.seen, robot.still_since = state, now
            elif state[0] != _WAITING and someone_waits and now - robot.still_since >= options.hang:
                robot.status, robot.cut_at = "hung", state[1]
                robot.hang = options.hang
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(robot.process.pid, signal.SIGKILL)
        time.sleep(_LOOK_S)


def _robot_summary(robot: _Robot, folder: str) -> dict:
    keys = (
        "status", "exit_code", "error", "simulated_s", "distance_cm", "final_pose", "contacts", "robot_contacts", "zones"
    )  # fmt: skip
    try:
        with open(os.path.join(folder, f"{robot.index}.json"), encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError):
        code = robot.process.returncode if robot.process is not None else None
        record = {"status": "crashed", "exit_code": code, "error": _death(code), "simulated_s": robot.cut_at}
    if robot.status == "hung":
        record["status"] = "hung"
        record["error"] = f"took no part for {robot.hang:g} s of real time: cut at {robot.cut_at:.6f} s simulated"
        record["simulated_s"] = robot.cut_at
    return {key: record.get(key) for key in keys}


def _pieces_summary(robots: list[_Robot], folder: str) -> dict:
    """The pieces at the match's end, as the robot that ticked last left
    them; each zone's entry time, the first any robot saw."""
    latest: tuple[float, dict] | None = None
    entered: dict[str, dict[str, float]] = {}
    for robot in robots:
        try:
            with open(os.path.join(folder, f"{robot.index}.json"), encoding="utf-8") as file:
                record = json.load(file)
        except (OSError, ValueError):
            continue
        pieces = record.get("pieces") or {}
        if latest is None or (record.get("simulated_s") or 0.0) >= latest[0]:
            latest = (record.get("simulated_s") or 0.0, pieces)
        for name, piece in pieces.items():
            for zone, at in piece.get("zones", {}).items():
                times = entered.setdefault(name, {})
                if at is not None and (times.get(zone) is None or at < times[zone]):
                    times[zone] = at
                else:
                    times.setdefault(zone, None)
    if latest is None:
        return {}
    return {
        name: {"final": piece["final"], "zones": entered.get(name, piece["zones"]), "in": piece["in"]}
        for name, piece in latest[1].items()
    }


def _death(code: int | None) -> str:
    if code is not None and code < 0:
        return f"the program's process died by {signal.Signals(-code).name}"
    return f"the program's process ended with status {code} without a summary"


def _draw(options, world, robots: list[_Robot], folder: str) -> None:
    """The match's picture and replay page, from each robot's own trace
    (thinned as a one-robot run's pictures are)."""
    from tarvik.sim.matchpicture import write_match_svg
    from tarvik.sim.matchreplay import write_match_html
    from tarvik.sim.tickfeed import TickList
    from tarvik.sim.trace import iter_ticks

    runs = []
    for robot in robots:
        alone = world.robot_world(robot.name)
        kept = TickList()
        batch: list = []
        with contextlib.suppress(OSError, ValueError):  # a robot that died first: what it wrote
            for tick in iter_ticks(os.path.join(folder, f"{robot.index}.csv"), alone):
                batch.append(tick)
                if len(batch) == 4096:
                    kept.add(batch)
                    batch = []
        kept.add(batch)
        runs.append((robot.name, alone, kept.ticks()))
    for flag, path, write in (("--svg", options.svg, write_match_svg), ("--html", options.html, write_match_html)):
        if path is not None:
            try:
                write(path, world.name or "match", runs)
            except OSError as error:
                print(f"tarvik.sim: {flag}: cannot write {path}: {error.strerror}", file=sys.stderr)


def _table_columns(world) -> list[str]:
    """The trace columns that are the table's, not a robot's: where each
    piece stands (whether a robot's claw holds it is that robot's)."""
    return [f"{piece['name']}_{axis}" for piece in world.pieces for axis in ("x", "y", "heading")]


def _merge_traces(path: str, robots: list[_Robot], folder: str, table: list[str]) -> None:
    """One trace: time, the table's columns, then each robot's columns under
    its name, a row for every time any robot ticked, each robot's values as
    of its last tick; the table's as the last tick of any robot left it (at
    one time, the last in the match's order ticks last)."""
    tables = []
    texts: dict[float, str] = {}  # each time as a robot's trace writes it
    for robot in robots:
        try:
            with open(os.path.join(folder, f"{robot.index}.csv"), newline="", encoding="utf-8") as file:
                rows = list(csv.reader(file))
        except OSError:
            rows = [["time"]]
        columns = rows[0][1:]
        own = [i for i, column in enumerate(columns) if column not in table]
        shared = [columns.index(column) if column in columns else None for column in table]
        tables.append(
            (robot.name, [columns[i] for i in own], own, shared, [(float(r[0]), r[1:]) for r in rows[1:] if r])
        )
        for row in rows[1:]:
            if row:
                texts.setdefault(float(row[0]), row[0])
    header = ["time", *table] + [f"{name}_{column}" for name, columns, *_rest in tables for column in columns]
    positions = [0] * len(tables)
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        for t in sorted(texts):
            values: list[str] = []
            latest = None  # (time, robot) of the newest tick, and its row
            for k, (_name, columns, own, shared, rows) in enumerate(tables):
                while positions[k] < len(rows) and rows[positions[k]][0] <= t:
                    positions[k] += 1
                if positions[k]:
                    at, row = rows[positions[k] - 1]
                    values.extend(row[i] for i in own)
                    if latest is None or at >= latest[0]:
                        latest = (at, row, shared)
                else:
                    values.extend([""] * len(columns))
            if latest is None:
                table_values = [""] * len(table)
            else:
                table_values = ["" if i is None else latest[1][i] for i in latest[2]]
            writer.writerow([texts[t], *table_values, *values])
