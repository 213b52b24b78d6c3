"""``python -m tarvik.sim.sweep``: many runs of one program, one CSV row each."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

from tarvik.sim.sweep.plan import Plan, SweepError, make_plan, parse_param, world_stems
from tarvik.sim.sweep.table import columns, point_key, read_csv, row_key, write_csv

PROG = "python -m tarvik.sim.sweep"

_DESCRIPTION = """\
Runs a robot program (or, with --robot NAME=PROGRAM for every robot of
worlds with [[robots]], a match: each robot's columns then carry its name,
red_status, red_final_x, red_zone_<name>_s, ...) once per world x parameter
combination x seed, each run
in fast time in a process of its own (python -m tarvik.sim --fast --seed S
--summary), and writes one CSV row per run, in the order world, parameters,
seed: world, the parameters, seed, status, exit_code, simulated_s, ticks,
distance_cm, final_x, final_y, final_heading, contacts, contact_s,
zone_<name>_s for every zone, error, real_s. Progress goes to standard error,
and at the end a summary per world: runs, how they ended, how often each zone
was reached and the median time to it (with --param, a table per world with
a row per combination of values). --report writes the same per world as one
page with charts and the runs' paths. Arguments after -- go to the program,
before the --NAME value of each --param.
"""

_EPILOG = """\
example:
  python -m tarvik.sim.sweep examples/sweep/goal_seeker.py \\
      --world examples/sweep/worlds/open.toml --world examples/sweep/worlds/pillar.toml \\
      --seeds 10 --param speed=30,50,70 --duration 40 --stop-on-zone goal \\
      --out build/sweep.csv --pictures build/sweep --report build/sweep.html
"""

_WRITE_EVERY = 1.0  # s between two writes of the table while runs go (for --resume after a crash)
LOST_STATUS = 3  # the exit status of a sweep whose executor lost runs


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, status 2
        self.exit(2, f"{PROG}: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG, description=_DESCRIPTION, epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("program", metavar="PROGRAM.py", nargs="?", help="the robot program")
    parser.add_argument(
        "--robot",
        metavar="NAME=PROGRAM",
        action="append",
        default=[],
        help="in a sweep of matches (worlds with [[robots]]): the program of robot NAME; one for every robot",
    )
    parser.add_argument(
        "--args",
        metavar='NAME="ARGS"',
        action="append",
        default=[],
        dest="robot_args",
        help="in a sweep of matches: robot NAME's program's own arguments",
    )
    parser.add_argument(
        "--world",
        metavar="WORLD.toml",
        action="append",
        required=True,
        help="a world file; give --world again for more worlds",
    )
    parser.add_argument(
        "--seeds", metavar="SEEDS", required=True, help="N (seeds 0..N-1), A..B (inclusive) or a comma list"
    )
    parser.add_argument(
        "--param",
        metavar="NAME=V1,V2,...",
        action="append",
        default=[],
        help="pass --NAME V to the program for each value V; several --param run every combination",
    )
    parser.add_argument("--duration", metavar="S", help="stop each run after S simulated seconds")
    parser.add_argument(
        "--stop-on-zone",
        metavar="NAME[:PIECE,...]",
        help="stop each run when the robot enters zone NAME (or every named piece is in it)",
    )
    parser.add_argument(
        "--input",
        metavar="PORT=VALUE@S",
        action="append",
        default=[],
        dest="inputs",
        help="pass --input PORT=VALUE@S to every run (the world sets an input at a time); repeatable",
    )
    parser.add_argument("--jobs", metavar="N", help="runs at once with the local executor (default: one per core)")
    parser.add_argument(
        "--executor",
        metavar="local|dask:ADDRESS|ray[:ADDRESS]",
        default="local",
        help="where the runs take place: this machine (default), a Dask scheduler "
        "(dask:tcp://HOST:PORT) or a Ray cluster (ray, ray:ADDRESS)",
    )
    parser.add_argument("--timeout", metavar="S", help="kill a run still going after S real seconds (status timeout)")
    parser.add_argument("--out", metavar="results.csv", required=True, help="the result table")
    parser.add_argument("--traces", metavar="DIR", help="keep each run's trace in DIR")
    parser.add_argument(
        "--pictures",
        metavar="DIR",
        help="draw one SVG per world with every run's path in DIR, coloured by parameter values "
        "(by status without --param)",
    )
    parser.add_argument(
        "--report",
        metavar="FILE.html",
        help="write one self-contained page: per world, charts of each zone reached and the time to it "
        "per parameter value, the paths of the runs, and the summary table",
    )
    parser.add_argument("--resume", action="store_true", help="keep the rows already in --out and run only the others")
    return parser


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    own, program_args = (argv[: argv.index("--")], argv[argv.index("--") + 1 :]) if "--" in argv else (argv, [])
    options = _parser().parse_args(own)
    try:
        # A scheduler that does not answer is found when the executor opens,
        # still before any run and any file.
        return _execute(_prepare(options, program_args))
    except SweepError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2


class _Setup:
    def __init__(self, options, plan: Plan, jobs: int | None, kept: dict[int, dict]) -> None:
        self.options, self.plan, self.jobs, self.kept = options, plan, jobs, kept


def _prepare(options, program_args: list[str]) -> _Setup:
    """Everything that can be checked before a run starts."""
    from tarvik.sim.sweep.executors import check_executor

    robots, robot_args = _pairs("--robot", options.robot), _pairs("--args", options.robot_args)
    if not robots and options.program is None:
        raise SweepError("give the program (PROGRAM.py), or for a match every robot's (--robot NAME=PROGRAM)")
    if robots and program_args:
        raise SweepError('in a sweep of matches each robot\'s arguments go in --args NAME="...", not after --')
    import shlex

    plan = make_plan(
        options.program,
        options.world,
        options.seeds,
        params=[parse_param(text) for text in options.param],
        duration=options.duration,
        stop_on_zone=options.stop_on_zone,
        inputs=options.inputs,
        args=program_args,
        timeout=options.timeout,
        robots=robots,
        robot_args={name: shlex.split(text) for name, text in robot_args.items()},
    )
    jobs = None
    if options.jobs is not None:
        try:
            jobs = int(options.jobs)
        except ValueError:
            jobs = 0
        if jobs < 1:
            raise SweepError(f"--jobs: must be a whole number of at least 1, got {options.jobs!r}")
    check_executor(options.executor)
    out = options.out
    if os.path.isdir(out):
        raise SweepError(f"--out: {out} is a folder")
    folder = os.path.dirname(out) or "."
    if not os.path.isdir(folder):
        raise SweepError(f"--out: no folder {folder} for {out}")
    for flag, path in (("--traces", options.traces), ("--pictures", options.pictures)):
        if path is not None and os.path.exists(path) and not os.path.isdir(path):
            raise SweepError(f"{flag}: {path} is not a folder")
    if options.report is not None:
        _check_writable("--report", options.report)
    kept = _kept_rows(plan, out) if options.resume else {}
    return _Setup(options, plan, jobs, kept)


def _pairs(flag: str, texts: list[str]) -> dict[str, str]:
    pairs: dict[str, str] = {}
    for text in texts:
        name, sep, value = text.partition("=")
        if not sep or not name:
            raise SweepError(f"{flag} needs NAME=VALUE, got {text!r}")
        if name in pairs:
            raise SweepError(f"{flag} {name} is given twice")
        pairs[name] = value
    return pairs


def _check_writable(flag: str, path: str) -> None:
    """Refuses, before any run, a file the sweep could not write at its end
    (the check leaves no file behind)."""
    if os.path.isdir(path):
        raise SweepError(f"{flag}: {path} is a folder")
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise SweepError(f"{flag}: no folder {folder} for {path}")
    existed = os.path.exists(path)
    try:
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError as error:
        raise SweepError(f"{flag}: cannot write {path}: {error.strerror}") from None
    if not existed:
        os.unlink(path)


def _kept_rows(plan: Plan, out: str) -> dict[int, dict]:
    """The rows of ``out`` that are runs of this sweep, by run number."""
    if not os.path.exists(out):
        return {}
    try:
        header, rows = read_csv(out)
    except OSError as error:
        raise SweepError(f"--resume: {out}: {error.strerror}") from None
    if not header:
        return {}
    names = plan.param_names
    expected = ["world", *names, "seed"]
    if header[: len(expected)] != expected:
        raise SweepError(
            f"--resume: {out} has the columns {', '.join(header[: len(expected)])}, "
            f"not those of this sweep ({', '.join(expected)})"
        )
    index = {point_key(point): i for i, point in enumerate(plan.points)}
    kept: dict[int, dict] = {}
    for row in rows:
        i = index.get(row_key(row, names))
        if i is not None and i not in kept:
            kept[i] = row
    return kept


def _execute(setup: _Setup) -> int:
    from tarvik.sim.sweep.dispatch import execute
    from tarvik.sim.sweep.executors import opened
    from tarvik.sim.sweep.report import failed, summary_lines

    options, plan = setup.options, setup.plan
    points = plan.points
    header = columns(plan.param_names, plan.zone_names, plan.piece_names, list(plan.robots))
    rows: dict[int, dict] = dict(setup.kept)
    todo = [i for i in range(len(points)) if i not in rows]
    paths: dict[int, list] = {}
    with opened(options.executor, setup.jobs) as executor:
        # Folders are made once the executor answers: bad input writes nothing.
        for folder in (options.traces, options.pictures):
            if folder is not None:
                os.makedirs(folder, exist_ok=True)
        if setup.kept:
            print(
                f"{PROG}: {len(setup.kept)} of {len(points)} runs kept from {options.out}; {len(todo)} to run",
                file=sys.stderr,
            )
        stop = threading.Event()
        taker = _take_signals(stop)
        progress = _progress(len(todo))
        failures = 0
        written, last_write = len(rows), time.monotonic()

        def on_row(index: int, row: dict, outcome: dict) -> None:
            nonlocal failures
            rows[index] = row
            if "path" in outcome:
                paths[index] = outcome["path"]
            elif "paths" in outcome:  # a match: each robot's
                paths[index] = outcome["paths"]
            failures += failed(row)
            progress.set_postfix_str(f"failures {failures}", refresh=False)
            progress.update(1)

        def on_poll() -> None:
            nonlocal written, last_write
            if len(rows) != written and time.monotonic() - last_write >= _WRITE_EVERY:
                write_csv([rows[i] for i in sorted(rows)], options.out, header)
                written, last_write = len(rows), time.monotonic()

        try:
            ran = execute(
                plan,
                todo,
                executor,
                traces=options.traces,
                paths=options.pictures is not None or options.report is not None,
                on_row=on_row,
                on_poll=on_poll,
                stop=stop,
            )
        finally:
            progress.close()
            write_csv([rows[i] for i in sorted(rows)], options.out, header)
    signum = (taker.close() or taker.signal) if taker is not None else 0
    if signum or stop.is_set():
        print(
            f"{PROG}: interrupted after {len(rows)} of {len(points)} runs; the rows so far are in "
            f"{options.out} (--resume runs the rest)",
            file=sys.stderr,
        )
        if signum:
            from tarvik import _sim

            sys.stderr.flush()
            _sim.end_by_signal()
        return 130
    if ran.lost:
        print(
            f"{PROG}: {ran.lost_line(len(todo))}; the rows of the {len(rows)} runs that ended are in "
            f"{options.out} (--resume runs the rest)",
            file=sys.stderr,
        )
        return LOST_STATUS
    table = [rows[i] for i in range(len(points))]
    for line in summary_lines(table, plan.worlds, plan.zones, plan.param_names):
        print(line, file=sys.stderr)
    print(f"results: {options.out}", file=sys.stderr)
    pictures = {}
    if options.pictures is not None or options.report is not None:
        drawn = _match_pictures(plan, table, paths, options) if plan.robots else _pictures(plan, table, paths, options)
        for world, path, picture, *robot in drawn:
            if robot:  # a match: a picture per robot
                pictures.setdefault(world, []).append((f"{robot[0]}: every run\u2019s path", picture))
            else:
                pictures[world] = picture
            if path is not None:
                print(f"picture: {path}", file=sys.stderr)
    if options.report is not None:
        from tarvik.sim.sweep.page import page_text, write_page

        stems = world_stems(plan.worlds)
        titles = {world: plan.loaded[world].name or stems[world] for world in plan.worlds}
        text = page_text(
            f"Sweep of {_what(plan)}",
            table,
            plan.worlds,
            titles,
            plan.zones,
            plan.param_names,
            pictures,
        )
        try:
            write_page(options.report, text)
        except OSError as error:
            print(f"{PROG}: --report: cannot write {options.report}: {error.strerror}", file=sys.stderr)
            return 2
        print(f"report: {options.report}", file=sys.stderr)
    return 0


def _progress(total: int):
    from tqdm import tqdm

    # Into a log rather than a terminal, a line every 10 s is enough.
    every = 0.5 if sys.stderr.isatty() else 10.0
    return tqdm(
        total=total,
        desc="runs",
        unit="run",
        file=sys.stderr,
        dynamic_ncols=True,
        mininterval=every,
        smoothing=0.05,
        postfix="failures 0",
    )


def _take_signals(stop: threading.Event):
    """Ctrl-C or SIGTERM stop the sweep: runs not started are dropped, runs
    going are killed, and the rows so far are written before the process
    ends by the signal."""
    if threading.current_thread() is not threading.main_thread():
        return None
    from tarvik.sim.signals import SignalTaker

    return SignalTaker(lambda _signum: stop.set(), 30.0)


def _what(plan: Plan) -> str:
    """What a sweep runs, for its report's title."""
    if plan.robots:
        return "matches of " + ", ".join(f"{name} {os.path.basename(p)}" for name, p in plan.robots.items())
    return os.path.basename(plan.program)


def _match_pictures(plan: Plan, table: list[dict], paths: dict[int, dict], options) -> list[tuple]:
    """For a sweep of matches: per world, one SVG per robot with its path in
    every match, coloured as :func:`_pictures` colours them (by the
    robot's own status without --param); (world, file or None, SVG text,
    robot) each."""
    from tarvik.sim.sweep import overlay
    from tarvik.sim.sweep.plan import trace_names
    from tarvik.sim.sweep.report import run_key
    from tarvik.sim.sweep.worker import robot_path

    names = trace_names(plan)
    stems = world_stems(plan.worlds)
    points = plan.points
    colours = None
    if plan.param_names:
        combinations = list(dict.fromkeys(point.values for point in points))
        keys = [run_key(plan.param_names, values) for values in combinations]
        numbers = [values[0] for values in combinations] if len(plan.param_names) == 1 else None
        colours = overlay.value_colours(keys, numbers)
    written = []
    for world in plan.worlds:
        for robot in plan.robots:
            runs = []
            for i, point in enumerate(points):
                if point.world != world:
                    continue
                path = (paths.get(i) or {}).get(robot)
                if path is None and options.traces is not None:
                    trace = os.path.join(options.traces, names[i])
                    path = robot_path(trace, robot) if os.path.exists(trace) else None
                if path is None:
                    continue
                key = run_key(plan.param_names, point.values)
                status = table[i].get(f"{robot}_status")
                label = ", ".join([f"seed {point.seed}", key] if key else [f"seed {point.seed}"])
                runs.append({"status": status, "path": path, "key": key, "label": f"{label}: {robot} {status}"})
            alone = plan.loaded[world].robot_world(robot)
            title = (
                f"{plan.loaded[world].name or stems[world]} · {robot} · {len(runs)} run{'' if len(runs) == 1 else 's'}"
            )
            if options.pictures is None:
                written.append((world, None, overlay.svg_text(alone, runs, title, colours), robot))
                continue
            target = os.path.join(options.pictures, f"{stems[world]}-{robot}.svg")
            written.append((world, target, overlay.write_svg(target, alone, runs, title, colours), robot))
    return written


def _pictures(plan: Plan, table: list[dict], paths: dict[int, list], options) -> list[tuple[str, str | None, str]]:
    """One SVG per world, coloured by the runs' parameter values when the
    sweep has parameters, by status otherwise; runs kept by --resume are
    drawn from their traces when --traces holds them. Returns (world, file
    or None without --pictures, SVG text) per picture."""
    from tarvik.sim.sweep import overlay
    from tarvik.sim.sweep.plan import trace_names
    from tarvik.sim.sweep.report import run_key
    from tarvik.sim.sweep.worker import _path

    names = trace_names(plan)
    stems = world_stems(plan.worlds)
    written = []
    points = plan.points
    combinations = list(dict.fromkeys(point.values for point in points))
    colours = None
    if plan.param_names:
        keys = [run_key(plan.param_names, values) for values in combinations]
        numbers = [values[0] for values in combinations] if len(plan.param_names) == 1 else None
        colours = overlay.value_colours(keys, numbers)
    for world in plan.worlds:
        runs = []
        for i, point in enumerate(points):
            if point.world != world:
                continue
            path = paths.get(i)
            if path is None and options.traces is not None:
                trace = os.path.join(options.traces, names[i])
                path = _path(trace) if os.path.exists(trace) else None
            if path is None:
                continue
            key = run_key(plan.param_names, point.values)
            label = ", ".join([f"seed {point.seed}", key] if key else [f"seed {point.seed}"])
            status = table[i]["status"]
            runs.append({"status": status, "path": path, "key": key, "label": f"{label}: {status}"})
        loaded = plan.loaded[world]
        title = f"{loaded.name or stems[world]} · {len(runs)} run{'' if len(runs) == 1 else 's'}"
        if options.pictures is None:
            written.append((world, None, overlay.svg_text(loaded, runs, title, colours)))
            continue
        target = os.path.join(options.pictures, f"{stems[world]}.svg")
        written.append((world, target, overlay.write_svg(target, loaded, runs, title, colours)))
    return written
