"""Calibration: examples/identify.py logs a robot's wheels, python -m
tarvik.sim.calibrate fits the simulated wheels to the log. Checked against
the simulator itself: logs made in worlds of known settings are fitted back,
a world written from a fit makes the same log again, and logs that cannot be
fitted are refused with one line."""

from __future__ import annotations

import csv
import importlib.util
import math
import random
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from conftest import run_python
from runner_support import EXAMPLES, run_sim

IDENTIFY = EXAMPLES / "identify.py"
MOTOR_KEYS = ("max_wheel_speed", "wheel_scale", "motor_time_constant", "viscous_damping", "coulomb_friction")


def toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, list | tuple):
        return "[" + ", ".join(map(toml_value, value)) + "]"
    return repr(value)


def write_world(path: Path, keys: dict) -> Path:
    path.write_text("".join(f"{key} = {toml_value(value)}\n" for key, value in keys.items()))
    return path


def identify(folder: Path, world: Path, keys: dict, name: str = "identify.csv") -> Path:
    """The log of identify.py run in ``world`` (in fast time)."""
    log = folder / name
    ports = [str(p) for p in keys.get("wheel_ports", [0, 1, 2, 3] if keys.get("drive") == "mecanum" else [0, 1])]
    done = run_sim(IDENTIFY, "--world", world, "--fast", "--seed", SEED, "--", log, "--ports", *ports)
    assert done.returncode == 0, done.stderr
    return log


def calibrate(log: Path, *args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "tarvik.sim.calibrate", str(log), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=60,
    )


def fitted(done: subprocess.CompletedProcess) -> dict:
    assert done.returncode == 0, done.stderr
    values = tomllib.loads(done.stdout)
    assert list(values) == list(MOTOR_KEYS)
    return values


def read_log(path: Path) -> dict[int, list[tuple[float, int, int]]]:
    """Each port's (time, command, position) rows."""
    rows: dict[int, list] = {}
    with open(path, newline="") as file:
        for row in csv.DictReader(file):
            rows.setdefault(int(row["port"]), []).append(
                (float(row["time"]), int(row["command"]), int(row["position"]))
            )
    return rows


# The robots of the tests: known wheel settings, with what may disturb the
# fit (encoder noise in the BEMF, coarse encoders, inverted wheels on other
# ports, four wheels).
WORLDS = {
    "no friction": {"max_wheel_speed": 15.0, "motor_time_constant": 0.1},
    "coulomb, BEMF noise": {
        "max_wheel_speed": 12.0,
        "motor_time_constant": 0.15,
        "coulomb_friction": 4.0,
        "bemf_noise": 20.0,
    },
    "viscous and coulomb": {
        "max_wheel_speed": 18.0,
        "motor_time_constant": 0.08,
        "viscous_damping": 1.5,
        "coulomb_friction": 6.0,
    },
    "quick, coarse encoder, inverted wheel": {
        "wheel_ports": [2, 3],
        "wheel_inverted": [False, True],
        "ticks_to_rad": 2 * math.pi / 360,
        "max_wheel_speed": 20.0,
        "motor_time_constant": 0.05,
        "coulomb_friction": 10.0,
    },
    "unequal wheels, slip, noisy sensors": {
        "odometry": "encoders",
        "wheel_scale": [1.06, 0.95],
        "wheel_slip": 0.05,
        "range_noise": 0.03,
        "line_noise": 20.0,
        "bemf_noise": 10.0,
        "max_wheel_speed": 15.0,
        "motor_time_constant": 0.12,
        "viscous_damping": 0.8,
        "coulomb_friction": 3.0,
    },
    "mismatched wheels": {
        "wheel_mismatch": 0.04,
        "wheel_slip": 0.03,
        "max_wheel_speed": 14.0,
        "motor_time_constant": 0.1,
        "coulomb_friction": 2.5,
    },
    "mecanum, slow, unequal wheels": {
        "drive": "mecanum",
        "wheel_ports": [2, 0, 3, 1],
        "wheel_scale": [1.05, 0.97, 1.0, 0.93],
        "wheel_slip": 0.05,
        "max_wheel_speed": 8.0,
        "motor_time_constant": 0.3,
        "viscous_damping": 0.5,
        "coulomb_friction": 2.0,
    },
}
SEED = 5


def top_speeds(keys: dict) -> list[float]:
    """Each wheel's speed at 100 % in the world of ``keys`` run with SEED:
    its top speed times its scale, and times the factor its mismatch drew,
    read from a frictionless copy of the world (the draw depends on the seed
    alone), where a wheel driven at 100 % settles at exactly that speed."""
    wheels = 4 if keys.get("drive") == "mecanum" else 2
    if "wheel_mismatch" not in keys:
        return [keys["max_wheel_speed"] * scale for scale in keys.get("wheel_scale", [1.0] * wheels)]
    script = f"""
        from tarvik import hal, sim
        keys = {dict(keys, viscous_damping=0.0, coulomb_friction=0.0, seed=SEED)!r}
        sim.use_manual_clock()
        sim.attach(sim.World(**keys))
        world = sim.World(**keys)
        motors = [hal.Motor(port) for port in world.wheel_ports]
        for motor in motors:
            motor.set_speed(100)
        sim.advance(5.0)
        print(*sim.wheel_speeds())
    """
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    return [float(word) for word in done.stdout.split()]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each world's file, its identify.py log and the fit of the log with
    the world, made once for the module."""
    made: dict[str, tuple[Path, Path, subprocess.CompletedProcess]] = {}

    def run(name: str) -> tuple[Path, Path, subprocess.CompletedProcess]:
        if name not in made:
            folder = tmp_path_factory.mktemp("calibrate")
            world = write_world(folder / "world.toml", WORLDS[name])
            log = identify(folder, world, WORLDS[name])
            made[name] = world, log, calibrate(log, "--world", world)
        return made[name]

    return run


@pytest.mark.parametrize("name", list(WORLDS))
def test_a_log_made_in_a_known_world_is_fitted_back(runs, name):
    _world, _log, done = runs(name)
    keys = WORLDS[name]
    values = fitted(done)
    speeds = top_speeds(keys)
    top = sum(speeds) / len(speeds)
    assert values["max_wheel_speed"] == pytest.approx(top, rel=0.05)
    assert [scale * values["max_wheel_speed"] for scale in values["wheel_scale"]] == pytest.approx(speeds, rel=0.05)
    assert values["motor_time_constant"] == pytest.approx(keys["motor_time_constant"], rel=0.05)
    # viscous damping cannot be told from the lag: the world's is kept
    assert values["viscous_damping"] == keys.get("viscous_damping", 0.0)
    friction = keys.get("coulomb_friction", 0.0)
    assert values["coulomb_friction"] == pytest.approx(friction, rel=0.10, abs=0.01 * top)


def test_the_report_gives_each_value_with_its_standard_error_and_the_residual(runs):
    report = runs("coulomb, BEMF noise")[2].stderr
    for key in ("max_wheel_speed", "wheel_scale", "motor_time_constant", "coulomb_friction"):
        line = next(line for line in report.splitlines() if line.split()[:1] == [key])
        pairs = re.findall(r"(\S+) ± ([^\s,]+)", line)  # "key value ± error [, value ± error] unit"
        assert len(pairs) == (2 if key == "wheel_scale" else 1), line
        for value, error in pairs:
            assert 0 < float(error) < 0.02 * float(value), line
    assert "viscous_damping" in report and "as given" in report
    residual = next(line for line in report.splitlines() if line.split()[:1] == ["residual"])
    # what is left is the encoder's rounding: half a tick or so
    assert 0.1 < float(residual.split()[1]) < 1.0, residual


def test_without_a_world_the_default_robot_is_fitted(runs):
    log = runs("no friction")[1]
    values = fitted(calibrate(log))
    assert values["max_wheel_speed"] == pytest.approx(15.0, rel=0.05)
    assert values["motor_time_constant"] == pytest.approx(0.1, rel=0.05)


def replaced(keys: dict, values: dict) -> dict:
    """The world of ``keys`` with the fitted values; the measured wheel
    scales take the place of a mismatch."""
    return {**{k: v for k, v in keys.items() if k not in (*MOTOR_KEYS, "wheel_mismatch")}, **values}


@pytest.mark.parametrize(
    "name, calibration_keys",
    [
        ("coulomb, BEMF noise", {}),
        ("unequal wheels, slip, noisy sensors", {}),
        ("mismatched wheels", {}),
        ("mecanum, slow, unequal wheels", {}),
        # with the damping left out of the fit, a shorter lag and a lower top
        # speed take its place, and make the same log
        ("viscous and coulomb", {"viscous_damping": 0.0}),
    ],
)
def test_a_world_written_from_a_fit_makes_the_log_again(runs, tmp_path, name, calibration_keys):
    _world, log, done = runs(name)
    keys = WORLDS[name]
    if calibration_keys:
        done = calibrate(log, "--world", write_world(tmp_path / "given.toml", {**keys, **calibration_keys}))
    values = fitted(done)
    again_keys = replaced(keys, values)
    again = identify(tmp_path, write_world(tmp_path / "fitted.toml", again_keys), again_keys, "again.csv")
    first, second = read_log(log), read_log(again)
    assert first.keys() == second.keys()
    for port, rows in first.items():
        other = second[port]
        assert [(t, c) for t, c, _p in rows] == [(t, c) for t, c, _p in other]
        steps = [b[2] - a[2] for a, b in zip(rows, rows[1:])]
        again_steps = [b[2] - a[2] for a, b in zip(other, other[1:])]
        travel = sum(map(abs, steps))
        # every count within 0.5 % of the wheel's whole travel, and the count
        # changes between readings within about a tick
        worst = max(abs(p - q) for (_t, _c, p), (_u, _d, q) in zip(rows, other))
        assert worst < 0.005 * travel, (port, worst, travel)
        rms = math.sqrt(sum((a - b) ** 2 for a, b in zip(steps, again_steps)) / len(steps))
        assert rms < 1.0, (port, rms)


# --- logs that cannot be fitted ---


def rows_of(text: str) -> tuple[str, list[list[str]]]:
    header, *rows = text.splitlines()
    return header, [row.split(",") for row in rows]


def edited(edit):
    """A log made from the good one by ``edit(rows)`` on its rows
    (time, port, command, position, as text)."""

    def make(text: str) -> str:
        header, rows = rows_of(text)
        rows = edit(rows)
        return "\n".join([header, *(",".join(row) for row in rows)]) + "\n"

    return make


def on_port(port: int, column: int, value):
    def edit(rows):
        return [
            row[:column] + [value(row[column]) if callable(value) else value] + row[column + 1 :]
            if row[1] == str(port)
            else row
            for row in rows
        ]

    return edit


def at_row(index: int, column: int, value: str):
    def edit(rows):
        rows[index][column] = value
        return rows

    return edit


def swap_times(rows):
    rows[20][0], rows[21][0] = rows[21][0], rows[20][0]
    return rows


UNUSABLE = [
    ("empty", lambda text: "", "empty: a log starts with the header time,port,command,position"),
    ("not UTF-8", lambda text: b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "not a CSV log: not UTF-8 text"),
    ("NUL in the text", lambda text: text.replace("\n0.0100,0,0,0", "\n0.0100,0,0\x00,0"), r"command '0\x00'"),
    ("a world file", lambda text: 'name = "arena"\ndrive = "differential"\n', "(this is not a CSV log)"),
    ("a trace", lambda text: "time,x,y,heading\n0.0,0.0,0.0,0.0\n", "no column 'port', 'command', 'position'"),
    (
        "no position column",
        lambda text: "\n".join(line.rsplit(",", 1)[0] for line in text.splitlines()),
        "no column 'position'",
    ),
    ("a short row", edited(lambda rows: rows[:5] + [rows[5][:3]] + rows[6:]), "3 values where the header has 4"),
    ("a word for a count", edited(at_row(7, 3, "abc")), "line 9: position 'abc' is not a number"),
    ("an empty time", edited(at_row(7, 0, "")), "line 9: time '' is not a number"),
    ("a NaN time", edited(at_row(7, 0, "nan")), "line 9: time is 'nan', not a finite number"),
    ("an infinite count", edited(at_row(7, 3, "inf")), "line 9: position is 'inf', not a finite number"),
    ("port 7", edited(at_row(7, 1, "7")), "line 9: port '7' is not a motor port 0..3"),
    ("port 0.5", edited(at_row(7, 1, "0.5")), "line 9: port '0.5' is not a motor port 0..3"),
    ("command 150", edited(at_row(7, 2, "150")), "line 9: command '150' is not a whole percent in -100..100"),
    ("command 12.5", edited(at_row(7, 2, "12.5")), "line 9: command '12.5' is not a whole percent"),
    ("time going back", edited(swap_times), "line 23: time 0.2 s is not after port 0's reading before (0.21 s)"),
    ("header only", lambda text: text.splitlines()[0] + "\n", "no readings, only the header"),
    (
        "too short",
        edited(lambda rows: [row for row in rows if 1.0 <= float(row[0]) % 21.0 < 1.5]),
        "too short: the wheel on port 0 has 50 readings over 0.49 s; the fit needs at least 100 over 1 s",
    ),
    ("no motion", edited(lambda rows: [row[:3] + ["0"] for row in rows]), "no motion: no wheel's count ever changes"),
    (
        "a wheel that never moved",
        edited(on_port(1, 3, "1200")),
        "the wheel on port 1 never moved (its count stays at 1200)",
    ),
    ("a wheel never driven", edited(on_port(1, 2, "0")), "the wheel on port 1 is never driven"),
    ("one command only", edited(on_port(0, 2, "50")), "the wheel on port 0 has one command only (50 %)"),
    (
        "a wheel left out",
        edited(lambda rows: [row for row in rows if row[1] == "0"]),
        "no readings of the wheel on port 1",
    ),
    (
        "a port of no wheel",
        edited(on_port(1, 1, "2")),
        "port 2 drives no wheel of the differential drive (wheel ports 0, 1); give the robot's world with --world",
    ),
    (
        "a wheel turning the other way",
        edited(on_port(0, 3, lambda count: str(-int(count)))),
        "the wheel on port 0 turns against its commands, but the world says it turns with its motor",
    ),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in UNUSABLE], ids=[case[0] for case in UNUSABLE])
def test_a_log_that_cannot_be_fitted_gives_one_line_and_status_2(runs, tmp_path, make, message):
    good = runs("no friction")[1]
    content = make(good.read_text())
    log = tmp_path / "bad.csv"
    if isinstance(content, bytes):
        log.write_bytes(content)
    else:
        log.write_text(content)
    done = calibrate(log)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("python -m tarvik.sim.calibrate: "), done.stderr
    assert message in done.stderr


@pytest.mark.parametrize(
    "world_text, message",
    [
        (None, "missing.toml: No such file or directory"),
        ("drive = 'differential'\nwheel_sizes = [1, 2]\n", "unknown key 'wheel_sizes'"),
        # more damping than the log's wheels show leaves no lag to fit
        ("viscous_damping = 50.0\n", "viscous_damping = 50 from the world is more than all the damping the log shows"),
    ],
    ids=["missing", "faulty", "too much damping"],
)
def test_a_world_that_cannot_be_used_gives_one_line_and_status_2(runs, tmp_path, world_text, message):
    log = runs("no friction")[1]
    world = tmp_path / "missing.toml"
    if world_text is not None:
        world.write_text(world_text)
    done = calibrate(log, "--world", world)
    assert (done.returncode, done.stdout) == (2, "") and done.stderr.count("\n") == 1, done.stderr
    assert message in done.stderr


def test_a_missing_log_gives_one_line_and_status_2(tmp_path):
    done = calibrate(tmp_path / "none.csv")
    assert (done.returncode, done.stdout) == (2, "") and done.stderr.count("\n") == 1, done.stderr
    assert "none.csv: No such file or directory" in done.stderr


def test_a_log_saved_by_a_spreadsheet_reads_as_the_original(runs, tmp_path):
    # a byte-order mark, CRLF line ends, spaces, another column order and a
    # column more
    _world, good, done = runs("no friction")
    header, rows = rows_of(good.read_text())
    lines = ["position, Time ,command,port,note"] + [f"{p}, {t},{c},{port},x" for t, port, c, p in rows]
    resaved = tmp_path / "resaved.csv"
    resaved.write_bytes(("\ufeff" + "\r\n".join(lines) + "\r\n").encode())
    assert fitted(calibrate(resaved)) == fitted(done)


def continuous_log(path: Path, tops: dict[int, float], tau: float, friction: float) -> Path:
    """The log identify.py would write of wheels that are not the
    simulator's: a first-order lag with Coulomb friction integrated finely,
    read at intervals 8 to 12 ms long, 1440 ticks a turn."""
    found = importlib.util.spec_from_file_location("identify", IDENTIFY)
    plan = importlib.util.module_from_spec(found)
    found.loader.exec_module(plan)
    rng = random.Random(7)
    ticks_to_rad = 2 * math.pi / 1440
    lines, now = ["time,port,command,position"], 0.0
    for port, top in tops.items():
        speed = angle = 0.0
        for command in plan.plan():
            lines.append(f"{now:.4f},{port},{command},{round(angle / ticks_to_rad)}")
            interval = rng.uniform(0.008, 0.012)
            drive = top * command / 100.0 / tau
            for _ in range(100):
                dt = interval / 100
                if speed == 0.0 and abs(drive) <= friction:
                    continue  # held by static friction
                sign = math.copysign(1.0, speed if speed else drive)
                after = speed + dt * (drive - speed / tau - friction * sign)
                if after * speed < 0 and abs(drive) <= friction:
                    after = 0.0
                angle += (speed + after) / 2 * dt
                speed = after
            now += interval
    path.write_text("\n".join(lines) + "\n")
    return path


def test_wheels_that_are_not_the_simulators_read_at_uneven_times_are_followed(tmp_path):
    log = continuous_log(tmp_path / "robot.csv", {0: 15.0, 1: 14.0}, tau=0.1, friction=3.0)
    done = calibrate(log)
    values = fitted(done)
    speeds = [scale * values["max_wheel_speed"] for scale in values["wheel_scale"]]
    assert speeds == pytest.approx([15.0, 14.0], rel=0.02)
    # the simulator counts a tick's turn at the speed the tick ends with, as
    # if the wheel got there half a tick early: the fitted lag is that much
    # longer
    assert values["motor_time_constant"] == pytest.approx(0.1 + 0.005, rel=0.03)
    assert values["coulomb_friction"] == pytest.approx(3.0, rel=0.10)
    residual = next(line for line in done.stderr.splitlines() if line.split()[:1] == ["residual"])
    # the simulated wheels follow the log to within the encoder's rounding
    assert float(residual.split()[1]) < 0.5, residual
