"""Fits the simulated robot's wheels to a log of your robot's.

    python -m tarvik.sim.calibrate LOG.csv [--world W.toml]

``LOG.csv`` is what ``examples/identify.py`` writes on the robot (or in the
simulator): a header ``time,port,command,position`` and one row per reading,
the time in seconds, the wheel's motor port, the duty percentage set right
after the reading (it holds until that port's next row) and the encoder
count read. Other columns are left alone.

The fit drives the simulator's own wheel model with the log's commands at
the log's times and finds, by least squares on the counts each wheel made
between two readings, each wheel's speed at 100 % and the lag
(``motor_time_constant``) and Coulomb friction that all wheels share. It
prints the world-file lines on standard output: ``max_wheel_speed`` (the
wheels' mean), ``wheel_scale`` (each wheel's ratio to it, in the order of
``wheel_ports``), ``motor_time_constant``, ``viscous_damping``,
``coulomb_friction``; on standard error how well each is determined (its
standard error) and what is left of the log that the fitted model does not
follow (the residual, in encoder ticks per reading).

On a wheel driven by duty commands, viscous damping slows the wheel exactly
as a shorter lag with a lower top speed does: a log of such commands tells
only their sum. ``viscous_damping`` is therefore taken as it is, from
``--world`` (0 by default), and the lag and top speed are fitted with it.

``--world W.toml`` gives the drive, its wheel ports and inversion and
``ticks_to_rad`` (otherwise those of the default world: a differential
drive on ports 0 and 1). A log that cannot be fitted (not a CSV log, columns
missing, values that are not numbers, too short, a wheel never driven or
that never moved, ...) gives one line saying why, and exit status 2.

Fitting runs the simulator of this process: it detaches any attached world
and leaves the steady clock in use.
"""

from __future__ import annotations

import csv
import math
import os
import sys
from dataclasses import dataclass, field

COLUMNS = ("time", "port", "command", "position")
MIN_READINGS = 100  # per wheel
MIN_SECONDS = 1.0  # per wheel
MOTOR_PORTS = range(4)
_TAU_RANGE = (1e-3, 10.0)  # s: the lags the fit considers


class LogError(ValueError):
    """A log the fit cannot use; the message is one line saying why."""


@dataclass
class WheelLog:
    """One wheel's readings, in the order of the log."""

    port: int
    times: list[float] = field(default_factory=list)
    commands: list[int] = field(default_factory=list)
    positions: list[float] = field(default_factory=list)


@dataclass(frozen=True)
class Drive:
    """What the fit takes from the robot's world: its wheels and encoders."""

    drive: str
    ports: tuple[int, ...]
    inverted: tuple[bool, ...]
    ticks_to_rad: float
    viscous_damping: float


@dataclass(frozen=True)
class Fit:
    """The fitted wheel model, with the standard error of each value."""

    max_wheel_speed: float
    wheel_scale: tuple[float, ...]
    motor_time_constant: float
    viscous_damping: float
    coulomb_friction: float
    errors: dict[str, float | tuple[float, ...]]
    residual: float  # encoder ticks per reading, RMS
    mean_step: float  # mean count change per reading, ticks
    readings: int

    def world_lines(self) -> list[str]:
        """The fit as lines of a world file."""
        return [
            f"max_wheel_speed = {_number(self.max_wheel_speed)}",
            f"wheel_scale = [{', '.join(f'{s:.4f}' for s in self.wheel_scale)}]",
            f"motor_time_constant = {_number(self.motor_time_constant)}",
            f"viscous_damping = {_number(self.viscous_damping)}",
            f"coulomb_friction = {_number(self.coulomb_friction)}",
        ]


def _number(value: float, digits: int = 4) -> str:
    """``value`` with ``digits`` significant digits, as a TOML float."""
    if value == 0 or not math.isfinite(value):
        return "0.0" if value == 0 else str(value)
    decimals = max(1, digits - 1 - math.floor(math.log10(abs(value))))
    return f"{value:.{decimals}f}"


def _field_value(name: str, text: str, line: int, where: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise LogError(f"{where} line {line}: {name} {text.strip()!r} is not a number") from None
    if not math.isfinite(value):
        raise LogError(f"{where} line {line}: {name} is {text.strip()!r}, not a finite number")
    return value


def read_log(path: str | os.PathLike[str]) -> dict[int, WheelLog]:
    """The readings of each port in the log at ``path``; LogError for a log
    that is not one (OSError for a file that cannot be read)."""
    where = os.fspath(path)
    wheels: dict[int, WheelLog] = {}
    with open(where, newline="", encoding="utf-8-sig") as file:
        try:
            rows = csv.reader(file)
            header = next(rows, None)
            if header is None:
                raise LogError(f"{where}: empty: a log starts with the header {','.join(COLUMNS)}")
            names = [name.strip().lower() for name in header]
            missing = [name for name in COLUMNS if name not in names]
            if missing:
                raise LogError(
                    f"{where}: no column {', '.join(map(repr, missing))}: a log's header holds {','.join(COLUMNS)}"
                    + (" (this is not a CSV log)" if len(names) == 1 and len(missing) == len(COLUMNS) else "")
                )
            columns = [names.index(name) for name in COLUMNS]
            for row in rows:
                if not row:
                    continue
                line = rows.line_num
                if len(row) != len(names):
                    raise LogError(f"{where} line {line}: {len(row)} values where the header has {len(names)}")
                time, port, command, position = (
                    _field_value(name, row[i], line, where) for name, i in zip(COLUMNS, columns)
                )
                if port != int(port) or int(port) not in MOTOR_PORTS:
                    raise LogError(f"{where} line {line}: port {row[columns[1]].strip()!r} is not a motor port 0..3")
                if command != int(command) or not -100 <= command <= 100:
                    raise LogError(
                        f"{where} line {line}: command {row[columns[2]].strip()!r} is not a whole percent in -100..100"
                    )
                wheel = wheels.setdefault(int(port), WheelLog(int(port)))
                if wheel.times and not time > wheel.times[-1]:
                    raise LogError(
                        f"{where} line {line}: time {time:g} s is not after port {int(port)}'s reading before "
                        f"({wheel.times[-1]:g} s)"
                    )
                wheel.times.append(time)
                wheel.commands.append(int(command))
                wheel.positions.append(position)
        except UnicodeDecodeError as error:
            raise LogError(f"{where}: not a CSV log: not UTF-8 text ({error.reason})") from None
        except csv.Error as error:
            raise LogError(f"{where} line {rows.line_num}: not a CSV log: {error}") from None
    return wheels


def drive_of(world=None) -> Drive:
    """The wheels the fit looks for, from a World (None: the default one)."""
    from tarvik.sim.world import World

    world = World() if world is None else world
    return Drive(
        world.drive,
        tuple(world.wheel_ports),
        tuple(world.wheel_inverted),
        float(world.ticks_to_rad),
        float(world.viscous_damping),
    )


def check_log(log: dict[int, WheelLog], drive: Drive, where: str) -> None:
    """LogError naming what makes ``log`` unfit for the wheels of ``drive``."""
    ports = ", ".join(map(str, drive.ports))
    for port in sorted(log):
        if port not in drive.ports:
            raise LogError(
                f"{where}: port {port} drives no wheel of the {drive.drive} drive (wheel ports {ports}); "
                "give the robot's world with --world"
            )
    if not log:
        raise LogError(f"{where}: no readings, only the header")
    for port in drive.ports:
        wheel = log.get(port)
        if wheel is None:
            raise LogError(f"{where}: no readings of the wheel on port {port}")
        readings, seconds = len(wheel.times), wheel.times[-1] - wheel.times[0]
        if readings < MIN_READINGS or seconds < MIN_SECONDS:
            raise LogError(
                f"{where}: too short: the wheel on port {port} has {readings} readings over {seconds:.2f} s; "
                f"the fit needs at least {MIN_READINGS} over {MIN_SECONDS:g} s"
            )
    if all(min(w.positions) == max(w.positions) for w in log.values()):
        raise LogError(f"{where}: no motion: no wheel's count ever changes")
    for wheel_index, port in enumerate(drive.ports):
        wheel = log[port]
        driven = set(wheel.commands)
        if driven == {0}:
            raise LogError(f"{where}: the wheel on port {port} is never driven (its command is 0 throughout)")
        if len(driven) < 2:
            raise LogError(
                f"{where}: the wheel on port {port} has one command only ({wheel.commands[0]} %): "
                "the fit needs steps of several sizes or stops"
            )
        if min(wheel.positions) == max(wheel.positions):
            raise LogError(f"{where}: the wheel on port {port} never moved (its count stays at {wheel.positions[0]:g})")
        # How much the wheel turned with its commands, and against them.
        sign = -1.0 if drive.inverted[wheel_index] else 1.0
        along = sum(sign * u * (p1 - p0) for u, p0, p1 in zip(wheel.commands, wheel.positions, wheel.positions[1:]))
        if along < 0:
            said = "turns against its motor" if drive.inverted[wheel_index] else "turns with its motor"
            raise LogError(
                f"{where}: the wheel on port {port} turns against its commands, "
                f"but the world says it {said} (wheel_inverted)"
            )


class _Replay:
    """Runs the simulator's wheel model over one wheel's log."""

    def __init__(self, drive: Drive, wheel_index: int, log: WheelLog) -> None:
        from tarvik import hal

        self.drive = drive
        self.wheel_index = wheel_index
        self.commands = log.commands[:-1]
        self.intervals = [t1 - t0 for t0, t1 in zip(log.times, log.times[1:])]
        self.steps = [p1 - p0 for p0, p1 in zip(log.positions, log.positions[1:])]
        self.motor = hal.Motor(log.port)

    def counts(self, tau: float, friction: float, speed: float, damping: float) -> list[float]:
        """The count changes the model makes between readings, ticks."""
        from tarvik import sim

        d = self.drive
        sim.attach(
            sim.World(
                drive=d.drive,
                wheel_ports=d.ports,
                wheel_inverted=d.inverted,
                ticks_to_rad=d.ticks_to_rad,
                max_wheel_speed=speed,
                motor_time_constant=tau,
                viscous_damping=damping,
                coulomb_friction=friction,
            )
        )
        set_speed, advance, angles, index = self.motor.set_speed, sim.advance, sim.wheel_angles, self.wheel_index
        scale = 1.0 / d.ticks_to_rad
        before = angles()[index]
        made = []
        for command, interval in zip(self.commands, self.intervals):
            set_speed(command)
            advance(interval)
            after = angles()[index]
            made.append((after - before) * scale)
            before = after
        set_speed(0)
        return made


def fit(log: dict[int, WheelLog], drive: Drive) -> Fit:
    """The wheel model that best follows ``log`` (checked with
    :func:`check_log`); LogError when no model of the simulator follows it."""
    import numpy as np
    from scipy.optimize import least_squares

    from tarvik import sim

    given = drive.viscous_damping
    replays = [_Replay(drive, i, log[port]) for i, port in enumerate(drive.ports)]
    measured = np.concatenate([np.asarray(r.steps, dtype=float) for r in replays])
    wheels = len(replays)

    # The fit's unknowns, each about 1 in size: the log of the lag; the
    # Coulomb friction as a share of what drives a wheel at 100 % against
    # its lag (unit / lag); each wheel's speed at 100 %, in units of the
    # fastest speed the log shows.
    speeds = [_fastest(r, drive.ticks_to_rad) for r in replays]
    unit = max(speeds)
    damping = 0.0

    def parts(x) -> list[np.ndarray]:
        """Each wheel's residuals: the model's count changes less the log's."""
        tau = math.exp(x[0])
        friction = x[1] * unit / tau
        return [
            np.asarray(r.counts(tau, friction, speed * unit, damping), dtype=float) - np.asarray(r.steps, dtype=float)
            for r, speed in zip(replays, x[2:])
        ]

    def residuals(x) -> np.ndarray:
        return np.concatenate(parts(x))

    def cost(x) -> float:
        return float(np.sum(residuals(x) ** 2))

    rows = np.cumsum([0] + [len(r.steps) for r in replays])

    def jacobian(x) -> np.ndarray:
        # Forward differences of 1 %: the simulator's single-precision counts
        # would drown smaller steps. A wheel's speed moves only its own
        # residuals, so one run of all wheels with every speed stepped gives
        # all of those columns.
        base = residuals(x)
        jac = np.zeros((len(base), len(x)))
        step = 1e-2 * np.maximum(1.0, np.abs(x))
        step[0] = -1e-2 if x[0] + 1e-2 > high[0] else 1e-2  # the lag's log: 1 %
        for j in (0, 1):
            moved = x.copy()
            moved[j] += step[j]
            jac[:, j] = (residuals(moved) - base) / step[j]
        moved = x.copy()
        moved[2:] += step[2:]
        changed = residuals(moved) - base
        for i in range(wheels):
            jac[rows[i] : rows[i + 1], 2 + i] = changed[rows[i] : rows[i + 1]] / step[2 + i]
        return jac

    low = [math.log(_TAU_RANGE[0]), 0.0] + [0.0] * wheels
    high = [math.log(_TAU_RANGE[1]), np.inf] + [np.inf] * wheels
    sim.use_manual_clock(0.0)
    try:
        # Without damping first, where lag and top speed are one answer:
        # least squares from the best few of a grid of lags and frictions,
        # with each wheel's fastest speed for its command. A reading more than a tick off counts less
        # than its square: where a wheel comes to rest a tick sooner or later
        # than the log's, those few readings would pull the fit aside.
        grid = [
            # a wheel held at 100 % settles at its top speed less the
            # friction times the lag: share * unit
            np.array([math.log(tau), share, *(s / unit + share for s in speeds)])
            for tau in np.geomspace(0.01, 1.0, 9)
            for share in (0.0, 0.05, 0.15, 0.3)
        ]
        starts = sorted(grid, key=cost)[:3]
        result = min(
            (least_squares(residuals, x, jacobian, bounds=(low, high), loss="soft_l1", f_scale=1.0) for x in starts),
            key=lambda r: r.cost,
        )
        if given > 0:
            # The damping takes its share of what slows the wheel in a tick
            # (1 - exp(-h / lag)) / h, the lag the rest, and the top speed
            # grows to match; least squares then settles it.
            h = float(np.median(np.concatenate([r.intervals for r in replays])))
            tau = math.exp(result.x[0])
            whole = (1.0 - math.exp(-h / tau)) / h
            rest = whole - given
            if rest <= 0:
                raise LogError(
                    f"viscous_damping = {given:g} from the world is more than all the damping the log shows "
                    f"({whole:.3g} 1/s, lag included): lower it"
                )
            longer = max(-h / math.log1p(-min(rest * h, 1.0 - 1e-12)), _TAU_RANGE[0] * 1.1)
            x = result.x.copy()
            x[0] = math.log(longer)
            x[1] *= longer / tau  # the same friction
            x[2:] *= whole / rest
            damping = given
            result = least_squares(residuals, x, jacobian, bounds=(low, high), loss="soft_l1", f_scale=1.0)
    finally:
        sim.detach()
        sim.use_steady_clock()

    x = result.x
    tau = math.exp(x[0])
    if not _TAU_RANGE[0] * 1.01 < tau < _TAU_RANGE[1] * 0.99:
        bound = f"{_TAU_RANGE[0]:g} s or more" if tau < 1.0 else f"{_TAU_RANGE[1]:g} s or less"
        raise LogError(f"no lag of {bound} follows the log")
    count = len(measured)
    squares = float(np.sum(result.fun**2))
    variance = squares / max(count - len(x), 1)
    jac = result.jac
    try:
        covariance = np.linalg.inv(jac.T @ jac) * variance
    except np.linalg.LinAlgError:
        covariance = np.full((len(x), len(x)), np.nan)

    friction = float(x[1] * unit / tau)
    speeds = x[2:] * unit
    mean = float(np.mean(speeds))
    # The reported values' gradients in the unknowns: lag, friction, mean
    # speed and each wheel's scale.
    gradient = np.zeros((3 + wheels, len(x)))
    gradient[0, 0] = tau
    gradient[1, 0], gradient[1, 1] = -friction, unit / tau
    gradient[2, 2:] = unit / wheels
    for i in range(wheels):
        gradient[3 + i, 2:] = -unit * speeds[i] / (wheels * mean * mean)
        gradient[3 + i, 2 + i] += unit / mean
    spread = np.sqrt(np.clip(np.diag(gradient @ covariance @ gradient.T), 0.0, None))
    return Fit(
        max_wheel_speed=mean,
        wheel_scale=tuple(float(s / mean) for s in speeds),
        motor_time_constant=tau,
        viscous_damping=given,
        coulomb_friction=friction,
        errors={
            "motor_time_constant": float(spread[0]),
            "coulomb_friction": float(spread[1]),
            "max_wheel_speed": float(spread[2]),
            "wheel_scale": tuple(float(s) for s in spread[3:]),
        },
        residual=math.sqrt(squares / count),
        mean_step=float(np.mean(np.abs(measured))),
        readings=count + wheels,
    )


def _fastest(replay: _Replay, ticks_to_rad: float) -> float:
    """A first guess of a wheel's speed at 100 %, rad/s: what it turned for
    its command over the last tenth of a second of each hold of a command
    (where the wheel has most nearly settled), the most of those; in a log
    without such holds, what it turned for its commands over any tenth of a
    second it was driven one way."""
    window = 10
    commands, steps, intervals = replay.commands, replay.steps, replay.intervals
    end = len(commands)
    held, driven = 0.0, 0.0
    for i in range(window, end + 1):
        part = commands[i - window : i]
        if min(part) * max(part) <= 0:
            continue  # stopped, or driven both ways
        turned = abs(sum(steps[i - window : i])) * ticks_to_rad
        rate = turned / sum(h * abs(c) / 100.0 for h, c in zip(intervals[i - window : i], part))
        driven = max(driven, rate)
        if min(part) == max(part) and (i == end or commands[i] != part[-1]):
            held = max(held, rate)
    return max(held or driven, 1e-3)


def report(result: Fit, drive: Drive, out=sys.stderr) -> None:
    """How well each value is determined, as lines for a person."""
    errors = result.errors
    ports = ", ".join(map(str, drive.ports))
    scales = ", ".join(f"{s:.4f} ± {_number(e, 2)}" for s, e in zip(result.wheel_scale, errors["wheel_scale"]))
    share = result.residual / result.mean_step * 100.0 if result.mean_step else 0.0
    lines = [
        f"fit of {result.readings} readings of the wheels on ports {ports}:",
        f"  max_wheel_speed      {_number(result.max_wheel_speed)} ± {_number(errors['max_wheel_speed'], 2)} rad/s",
        f"  wheel_scale          {scales}",
        f"  motor_time_constant  {_number(result.motor_time_constant)} ± {_number(errors['motor_time_constant'], 2)} s",
        f"  coulomb_friction     {_number(result.coulomb_friction)} ± {_number(errors['coulomb_friction'], 2)} rad/s^2",
        f"  viscous_damping      {_number(result.viscous_damping)} 1/s, as given (a log of duty commands "
        "cannot tell it from the lag)",
        f"  residual             {result.residual:.3g} ticks per reading, RMS ({share:.2g} % of the mean count change)",
    ]
    print("\n".join(lines), file=out)


PROG = "python -m tarvik.sim.calibrate"


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    import argparse

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Fits the simulated robot's wheels to a log of examples/identify.py and prints "
        "the world-file lines.",
    )
    parser.add_argument("log", metavar="LOG.csv", help="the log: time,port,command,position")
    parser.add_argument(
        "--world",
        metavar="W.toml",
        help="the robot's world file: its drive, wheel ports, inversion, ticks_to_rad and viscous_damping",
    )
    args = parser.parse_args(argv)
    try:
        world = None
        if args.world is not None:
            from tarvik.sim.worldfile import load_world

            world = load_world(args.world)
        drive = drive_of(world)
        log = read_log(args.log)
        check_log(log, drive, args.log)
        try:
            import numpy  # noqa: F401
            import scipy  # noqa: F401
        except ImportError as error:
            raise LogError(f"the fit needs numpy and scipy ({error}): pip install 'tarvik[calibrate]'") from None
        result = fit(log, drive)
    except ValueError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{PROG}: {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    print("\n".join(result.world_lines()))
    report(result, drive)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
