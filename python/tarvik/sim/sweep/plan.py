"""What a sweep runs: the seeds, the parameter combinations, the worlds,
checked before any run starts, and the job each run is given.

Runs are numbered in a fixed order: world, then parameter combination
(every ``--param`` in the order given, the last one changing fastest), then
seed. That order is the order of the result table, whatever ran first.
"""

from __future__ import annotations

import itertools
import math
import os
import re
import uuid
from collections.abc import Iterable, Mapping, Sequence, Sized
from dataclasses import dataclass, field

MAX_SEED = 0xFFFFFFFF
# The most runs one sweep takes (worlds x parameter combinations x seeds):
# a plan is counted before it is built, and one beyond it is refused.
MAX_RUNS = 1_000_000

# Columns of the result table that are not parameters (see table.py): a
# parameter may not take one of these names.
FIXED_COLUMNS = frozenset(
    {
        "world",
        "seed",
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
        "error",
        "real_s",
    }
)
_PARAM_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_-]{0,63}")


class SweepError(ValueError):
    """Input a sweep cannot start with, or a sweep the executor lost runs
    of: one line for the user. ``rows``: the rows of the runs that ended
    (in the table's order) when runs were lost; empty otherwise."""

    def __init__(self, message: str, rows: Sequence[dict] = ()) -> None:
        super().__init__(message)
        self.rows = list(rows)


# --- seeds and parameters ------------------------------------------------------


def parse_seeds(given: str) -> list[int]:
    """``N`` (seeds 0..N-1), ``A..B`` (A to B inclusive) or a comma list,
    of at most :data:`MAX_RUNS` seeds."""
    text = given.strip()
    where = f"--seeds {given if len(given) <= 40 else given[:37] + '...'!r}"
    try:
        if ".." in text:
            low, _, high = text.partition("..")
            first, last = _seed(low), _seed(high)
            if last < first:
                raise SweepError(f"{where}: the range ends before it starts")
            check_runs(last - first + 1, where)
            return list(range(first, last + 1))
        if "," in text:
            parts = text.split(",")
            check_runs(len(parts), where)
            seeds = [_seed(part) for part in parts]
            _once(seeds, lambda seed: f"{where}: seed {seed} is given twice")
            return seeds
        count = _seed(text)
        if count == 0:
            raise SweepError(f"{where}: a count of seeds must be at least 1")
        check_runs(count, where)
        return list(range(count))
    except _NotASeed as bad:
        raise SweepError(f"{where}: {bad} (give N for seeds 0..N-1, A..B, or a comma list such as 1,5,9)") from None


class _NotASeed(Exception):
    pass


def check_runs(count: int, where: str) -> None:
    """SweepError if ``count`` runs are more than a sweep takes."""
    if count > MAX_RUNS:
        raise SweepError(f"{where}: {count:,} runs, more than the {MAX_RUNS:,} a sweep takes")


def _once(values: Sequence, message) -> None:
    """SweepError ``message(value)`` for the first value given twice."""
    seen: set = set()
    for value in values:
        if value in seen:
            raise SweepError(message(value))
        seen.add(value)


def _seed(text: str) -> int:
    text = text.strip()
    if not re.fullmatch(r"[0-9]+", text):
        raise _NotASeed(f"{text!r} is not a whole number" if text else "a seed is missing")
    value = int(text)
    if value > MAX_SEED:
        raise _NotASeed(f"{value} is beyond the largest seed, {MAX_SEED}")
    return value


def check_seeds(seeds: int | str | Iterable[int]) -> list[int]:
    """The seeds of :func:`tarvik.sim.sweep.run`: a count, a ``--seeds`` text,
    or the seeds themselves."""
    if isinstance(seeds, str):
        return parse_seeds(seeds)
    if isinstance(seeds, int) and not isinstance(seeds, bool):
        return parse_seeds(str(seeds))
    if isinstance(seeds, Sized) and not isinstance(seeds, bytes):
        check_runs(len(seeds), "seeds")
    try:
        values = list(itertools.islice(seeds, MAX_RUNS + 1))
    except TypeError:
        raise SweepError(f"seeds must be a count, a text such as '0..9' or a list of seeds, got {seeds!r}") from None
    if not values:
        raise SweepError("seeds: no seed given")
    if len(values) > MAX_RUNS:
        raise SweepError(f"seeds: more runs than the {MAX_RUNS:,} a sweep takes")
    checked = [_one_seed(value) for value in values]
    _once(checked, lambda seed: f"seeds: seed {seed} is given twice")
    return checked


def _one_seed(value: object) -> int:
    try:
        return _seed(str(value))
    except _NotASeed as bad:
        raise SweepError(f"seeds: {bad}") from None


def parse_param(text: str) -> tuple[str, list[str]]:
    """``NAME=V1,V2,...`` of ``--param``."""
    name, eq, values = text.partition("=")
    if not eq:
        raise SweepError(f"--param {text!r}: give NAME=V1,V2,... (for example speed=30,40)")
    return check_param(name.strip(), values.split(","), where=f"--param {text!r}")


def check_param(name: str, values: Iterable[object], where: str | None = None) -> tuple[str, list[str]]:
    where = where or f"parameter {name!r}"
    if not _PARAM_NAME.fullmatch(name):
        raise SweepError(
            f"{where}: the name must start with a letter and hold only letters, digits, '_' and '-' "
            "(it becomes the program's option --NAME and a column)"
        )
    if name in FIXED_COLUMNS or name.startswith("zone_"):
        raise SweepError(f"{where}: {name!r} is the name of a column of the results; choose another name")
    texts = [str(v).strip() for v in itertools.islice(values, MAX_RUNS + 1)]
    if not texts or any(not v for v in texts):
        raise SweepError(f"{where}: a value is empty")
    check_runs(len(texts), where)
    _once(texts, lambda value: f"{where}: the value {value!r} is given twice")
    return name, texts


def check_params(params: Mapping[str, object] | Sequence[tuple[str, object]] | None) -> list[tuple[str, list[str]]]:
    """The parameters of :func:`tarvik.sim.sweep.run`: ``{name: values}``,
    each values a list or a ``"V1,V2"`` text."""
    if params is None:
        return []
    if isinstance(params, Mapping):
        items = list(params.items())
    elif isinstance(params, Iterable) and not isinstance(params, (str, bytes)):
        items = list(params)
    else:
        raise SweepError(f"params: give {{name: values}}, got {params!r}")
    checked: list[tuple[str, list[str]]] = []
    for item in items:
        try:
            name, values = item
        except (TypeError, ValueError):
            raise SweepError(f"params: give {{name: values}}, got {item!r}") from None
        if isinstance(values, str):
            values = values.split(",")
        elif not isinstance(values, Iterable):
            values = [values]
        checked.append(check_param(str(name), values))
    _once([name for name, _ in checked], lambda name: f"--param {name}: the parameter is given twice")
    return checked


# --- the plan ------------------------------------------------------------------


@dataclass(frozen=True)
class Point:
    """One run: the world as given, the parameters' values, the seed."""

    world: str
    values: tuple[str, ...]
    seed: int


@dataclass
class Plan:
    """Everything a sweep runs, checked."""

    program: str
    worlds: list[str]
    params: list[tuple[str, list[str]]]
    seeds: list[int]
    args: list[str] = field(default_factory=list)
    duration: float | None = None
    stop_on_zone: str | None = None
    inputs: list[str] = field(default_factory=list)  # as --input takes them
    timeout: float | None = None
    zones: dict[str, list[str]] = field(default_factory=dict)  # world: its zones' names
    pieces: dict[str, list[str]] = field(default_factory=dict)  # world: its pieces' names
    loaded: dict = field(default_factory=dict)  # world: its tarvik.sim.World
    # A sweep of matches: each robot's program and its own arguments, in
    # the worlds' robot order (``program`` is then unused).
    robots: dict[str, str] = field(default_factory=dict)
    robot_args: dict[str, list[str]] = field(default_factory=dict)
    token: str = field(default_factory=lambda: uuid.uuid4().hex)

    @property
    def param_names(self) -> list[str]:
        return [name for name, _ in self.params]

    @property
    def points(self) -> list[Point]:
        combos = list(itertools.product(*(values for _, values in self.params)))
        return [Point(world, combo, seed) for world in self.worlds for combo in combos for seed in self.seeds]

    @property
    def zone_names(self) -> list[str]:
        """Every zone of the worlds, in the order the worlds and their files name them."""
        names: list[str] = []
        for world in self.worlds:
            names += [name for name in self.zones.get(world, []) if name not in names]
        return names

    @property
    def piece_names(self) -> list[str]:
        """Every piece of the worlds, in the order the worlds and their files name them."""
        names: list[str] = []
        for world in self.worlds:
            names += [name for name in self.pieces.get(world, []) if name not in names]
        return names

    def program_args(self, point: Point, robot: str | None = None) -> list[str]:
        """The program's own arguments (in a match, ``robot``'s): the fixed
        ones, then ``--NAME value`` for every parameter."""
        args = list(self.args if robot is None else self.robot_args.get(robot, []))
        for (name, _), value in zip(self.params, point.values):
            args += [f"--{name}", value]
        return args

    def job(self, index: int, point: Point, trace: str | None = None, path: bool = False) -> dict:
        """What :func:`tarvik.sim.sweep.run_one` is given for ``point``: plain
        data, with absolute paths, since the run may take place on another
        machine (where the files must lie at the same paths)."""
        if self.robots:
            match = {
                "robots": {name: os.path.abspath(program) for name, program in self.robots.items()},
                "robot_args": {name: self.program_args(point, name) for name in self.robots},
            }
        else:
            match = {}
        return match | {
            "program": os.path.abspath(self.program) if self.program else None,
            "world": os.path.abspath(point.world),
            "seed": point.seed,
            "args": self.program_args(point),
            "duration": self.duration,
            "stop_on_zone": self.stop_on_zone,
            "inputs": list(self.inputs),
            "timeout": self.timeout,
            "trace": None if trace is None else os.path.abspath(trace),
            "path": path,
            "cwd": os.getcwd(),
            # Equal jobs are never one: executors that cache the results of
            # equal calls (Dask's pure tasks) must still run each.
            "key": f"{self.token}-{index}",
        }


def make_plan(
    program,
    worlds,
    seeds,
    *,
    params=None,
    duration=None,
    stop_on_zone=None,
    inputs=(),
    args=(),
    timeout=None,
    load=True,
    robots=None,
    robot_args=None,
) -> Plan:
    """Checks a sweep's input before any run starts (SweepError naming the
    fault): the program, every world file (loaded as the runner loads it),
    the seeds, the parameters, the zone to stop on, the inputs (as each
    world takes them) and the limits. With ``robots`` (``{name:
    program}``, ``program`` None) each run is a match of every world's
    robots, each with its program and its ``robot_args``; every world must
    have exactly those robots."""
    robots = dict(robots or {})
    robot_args = {name: [str(a) for a in values] for name, values in (robot_args or {}).items()}
    if robots and program is not None:
        raise SweepError("give either the program or a --robot NAME=PROGRAM for every robot, not both")
    for name in robot_args:
        if name not in robots:
            raise SweepError(f"--args {name}: no --robot {name}=PROGRAM")
    if robots and inputs:
        raise SweepError("--input is not taken by matches")
    for path in [program] if not robots else list(robots.values()):
        path = _path("the program", path)
        if os.path.isdir(path):
            raise SweepError(f"the program is a folder: {path}")
        if not os.path.isfile(path):
            raise SweepError(f"program not found: {path}")
    program = None if robots else _path("the program", program)
    if isinstance(worlds, (str, os.PathLike)) or not isinstance(worlds, Iterable):
        worlds = [worlds]
    worlds = [_path("a world", w) for w in worlds]
    if not worlds:
        raise SweepError("no world given (--world FILE.toml)")
    _once(worlds, lambda world: f"--world {world} is given twice")
    if isinstance(args, (str, bytes)) or not isinstance(args, Iterable):
        raise SweepError(f"args: give the program's arguments as a list of texts, got {args!r}")
    params, seeds = check_params(params), check_seeds(seeds)
    check_runs(len(worlds) * math.prod(len(values) for _, values in params) * len(seeds), "the sweep")
    plan = Plan(
        program=program,
        worlds=worlds,
        params=params,
        seeds=seeds,
        args=[str(a) for a in args],
        duration=_seconds("--duration", duration),
        stop_on_zone=stop_on_zone,
        inputs=_inputs(inputs),
        timeout=_seconds("--timeout", timeout),
        robots=robots,
        robot_args=robot_args,
    )
    if load:
        for world in worlds:
            plan.loaded[world] = loaded = _load(world)
            plan.zones[world] = [zone[0] for zone in getattr(loaded, "zones", ())]
            plan.pieces[world] = [piece["name"] for piece in getattr(loaded, "pieces", ())]
            _inputs_fit(plan.inputs, world, loaded)
            names = [robot.name for robot in getattr(loaded, "robots", ())]
            if robots and sorted(names) != sorted(robots):
                given = ", ".join(robots)
                raise SweepError(f"{world}: its robots are {', '.join(names) or 'none'}, the sweep's {given}")
            if robots:
                plan.robots = {name: robots[name] for name in names}  # the columns in the world's order
            if not robots and names:
                raise SweepError(f"{world} holds a match: give each robot's program with --robot NAME=PROGRAM")
    if stop_on_zone is not None:
        zone, _, pieces = stop_on_zone.partition(":")
        for world in worlds:
            if zone not in plan.zones.get(world, []):
                known = ", ".join(plan.zones.get(world, [])) or "none"
                raise SweepError(f"--stop-on-zone: {world} has no zone {zone!r} (its zones: {known})")
            for piece in filter(None, pieces.split(",")):
                if load and piece not in plan.pieces.get(world, []) and piece not in robots:
                    known = ", ".join(plan.pieces.get(world, [])) or "none"
                    raise SweepError(f"--stop-on-zone: {world} has no piece {piece!r} (its pieces: {known})")
    return plan


def _inputs(inputs) -> list[str]:
    """The texts of ``inputs``, each of the form --input takes."""
    from tarvik.sim.inputs import parse_input

    if isinstance(inputs, (str, bytes)) or not isinstance(inputs, Iterable):
        raise SweepError(f"inputs: give them as a list of texts such as '9=1@0.5', got {inputs!r}")
    texts = [str(text) for text in inputs]
    for text in texts:
        try:
            parse_input(text)
        except ValueError as error:
            raise SweepError(f"--input {error}") from None
    return texts


def _inputs_fit(inputs: list[str], world: str, loaded) -> None:
    """SweepError if the world refuses one of ``inputs`` (a port its bumper holds, ...)."""
    if not inputs or loaded is None:
        return
    import copy

    from tarvik.sim.inputs import add_inputs

    try:
        add_inputs(copy.deepcopy(loaded), inputs)
    except ValueError as error:
        raise SweepError(f"--input {error} (in {world})") from None


def _path(what: str, value) -> str:
    try:
        return os.fspath(value)
    except TypeError:
        raise SweepError(f"{what} must be a file's path, got {value!r}") from None


def _load(world: str):
    if os.path.isdir(world):
        raise SweepError(f"the world file is a folder: {world}")
    if not os.path.isfile(world):
        raise SweepError(f"world file not found: {world}")
    from tarvik.sim import load_world

    try:
        return load_world(world)
    except ValueError as error:
        raise SweepError(str(error).splitlines()[0] if str(error) else f"{world}: not a world file") from None
    except OSError as error:
        raise SweepError(f"{world}: {error.strerror}") from None


def _seconds(flag: str, value) -> float | None:
    if value is None:
        return None
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        raise SweepError(f"{flag}: not a number of seconds: {value!r}") from None
    if not (math.isfinite(seconds) and seconds > 0):
        raise SweepError(f"{flag}: must be a positive number of seconds, got {value!r}")
    return seconds


# --- file names ----------------------------------------------------------------


def _part(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9.=+-]+", "_", text).strip("_.") or "_"


def world_stems(worlds: Sequence[str]) -> dict[str, str]:
    """A short, distinct name for every world: its file's stem, numbered
    when two files share one."""
    stems: dict[str, str] = {}
    used: set[str] = set()
    for world in worlds:
        base = _part(os.path.splitext(os.path.basename(world))[0])
        stem, n = base, 1
        while stem in used:
            n += 1
            stem = f"{base}-{n}"
        used.add(stem)
        stems[world] = stem
    return stems


def trace_names(plan: Plan) -> list[str]:
    """The trace file of every run: ``<world>_<name>=<value>_..._seed=<seed>.csv``,
    numbered in the rare case that two runs' names come out alike."""
    stems = world_stems(plan.worlds)
    names: list[str] = []
    used: set[str] = set()
    for point in plan.points:
        parts = [stems[point.world]] + [f"{_part(n)}={_part(v)}" for n, v in zip(plan.param_names, point.values)]
        base = "_".join(parts + [f"seed={point.seed}"])
        name, n = base, 1
        while name in used:
            n += 1
            name = f"{base}-{n}"
        used.add(name)
        names.append(name + ".csv")
    return names
