"""A run's trace read back: the ticks the simulation recorded, column for
column, for the pictures drawn later and the paths of a sweep."""

from __future__ import annotations

import contextlib
import io
import math
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from runner_support import EXAMPLES, run_sim

from tarvik import _sim, hal, sim
from tarvik.sim import picture, record
from tarvik.sim.sweep import worker
from tarvik.sim.trace import read_ticks, start_rows, write_header


def arena(drive: str) -> sim.World:
    world = sim.World(drive=drive, name="trace arena", table=(300.0, 200.0), start=(40.0, 100.0, 0.0))
    world.add_wall(125, 40, 125, 160, width=4.0)
    world.add_zone("goal", 60, 80, 90, 120)
    world.add_range_sensor(1, 10.0, 0.0, name="front")
    world.add_line_sensor(3, 8.0, 3.0, name="floor left")
    return world


def traced_run(path, world: sim.World) -> list[record.Tick]:
    """Drives ``world``'s robot through the zone into the wall, tracing to ``path``; the record's ticks."""
    with open(path, "wb", buffering=0) as file:
        write_header(file, world)
        sim.attach(world)
        start_rows(file, world, sim.now(), math.inf)
        motors = [hal.Motor(port) for port in world.wheel_ports]
        for motor in motors:
            motor.set_speed(60)
        sim.advance(3.0)
        assert _sim.trace_end() == 0
    return record.ticks_since(0)


@pytest.mark.parametrize("drive", ["differential", "mecanum"])
def test_a_trace_reads_back_as_the_ticks_it_recorded(manual_world, tmp_path, drive):
    world = arena(drive)
    recorded = traced_run(tmp_path / "run.csv", world)
    read = read_ticks(tmp_path / "run.csv", world)
    assert len(read) == len(recorded) == 60
    assert any(t.contact for t in recorded) and any(t.in_zone(0) for t in recorded)  # every column matters
    for back, tick in zip(read, recorded):
        assert back.index == tick.index and back.time == pytest.approx(tick.time, abs=1e-4)
        assert (back.x, back.y) == pytest.approx((tick.x, tick.y), abs=1e-3)
        assert back.heading == pytest.approx(tick.heading, abs=1e-4)
        assert back.wheel_speeds == pytest.approx(tick.wheel_speeds, abs=1e-3)
        assert (back.motors, back.sensors, back.contact, back.zones) == (
            tick.motors,
            tick.sensors,
            tick.contact,
            tick.zones,
        )
    # Without its world a trace reads without zones, the rest the same.
    assert [t._replace(zones=0) for t in read] == read_ticks(tmp_path / "run.csv")


def test_a_column_named_twice_is_read_once(tmp_path):
    """The first column of a wheel, motor register or zone counts, the last of a sensor's port."""
    trace = tmp_path / "run.csv"
    trace.write_text(
        "time,x,y,heading,wheel0,wheel1,wheel0,wheel1,wheel1,m0_mode,m0_duty,m0_mode,a2,a2_back,contact,in_goal,in_goal\n"
        "0.05,1,2,0.5,1.5,2.5,9,9,9,2,200,1,17,18,1,1,0\n"
    )
    world = sim.World(table=(100.0, 100.0))
    world.add_zone("goal", 0, 0, 10, 10)
    (tick,) = read_ticks(trace, world)
    assert (tick.wheel_speeds, tick.motors, tick.sensors[2], tick.zones) == ((1.5, 2.5), ((2, 200),), 18, 1)


def test_a_sweeps_path_is_read_from_the_trace_as_far_as_it_goes(manual_world, tmp_path):
    trace = tmp_path / "run.csv"
    recorded = traced_run(trace, arena("differential"))
    whole = worker._path(str(trace))
    assert whole[0] == pytest.approx([recorded[0].x, recorded[0].y], abs=0.01)
    assert whole[-1] == pytest.approx([recorded[-1].x, recorded[-1].y], abs=0.01)
    # A process that ended in the middle of a row leaves the rows before it.
    lines = trace.read_text().splitlines(keepends=True)
    cut = tmp_path / "cut.csv"
    cut.write_text("".join(lines[:31]) + lines[31][:12])
    assert worker._path(str(cut))[-1] == pytest.approx([recorded[29].x, recorded[29].y], abs=0.01)
    (tmp_path / "other.csv").write_text("not,a,trace\n1,2,3\n")
    assert worker._path(str(tmp_path / "other.csv")) == []
    assert worker._path(str(tmp_path / "missing.csv")) == worker._path(None) == []


# --- a trace that is not one, drawn from the command line ---

SWEEP_WORLD = EXAMPLES / "sweep" / "worlds" / "pillar.toml"  # two range sensors and a zone


@pytest.fixture(scope="module")
def good_trace(tmp_path_factory) -> bytes:
    """The trace of a second of a run, as the runner writes it."""
    trace = tmp_path_factory.mktemp("trace") / "run.csv"
    program = EXAMPLES / "sweep" / "goal_seeker.py"
    done = run_sim(program, "--world", SWEEP_WORLD, "--fast", "--seed", "1", "--duration", "1", "--trace", trace)
    assert done.returncode == 0, done.stderr
    return trace.read_bytes()


def draw(trace, output: str, out) -> tuple[int, str]:
    """The status and the standard error of ``python -m tarvik.sim.picture`` drawing ``trace``."""
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        status = picture.main([str(trace), "--world", str(SWEEP_WORLD), output, str(out)])
    return status, errors.getvalue()


def with_value(trace: bytes, line: int, column: str | None, value: bytes) -> bytes:
    """``trace`` with ``value`` in place of ``column`` on ``line`` (the whole line for None)."""
    lines = trace.split(b"\n")
    if column is None:
        lines[line - 1] = value
    else:
        fields = lines[line - 1].split(b",")
        fields[lines[0].split(b",").index(column.encode())] = value
        lines[line - 1] = b",".join(fields)
    return b"\n".join(lines)


@pytest.mark.parametrize("output", ["--svg", "--html"])
@pytest.mark.parametrize(
    "line, column, value",
    [
        pytest.param(1, None, b"time,x,why,heading,wheel0", id="a header without the pose"),
        pytest.param(1, None, b"time,x,y\xff,heading,wheel0", id="bad UTF-8 in the header"),
        pytest.param(5, "time", b"nan", id="time NaN"),
        pytest.param(5, "time", b"-inf", id="time infinite"),
        pytest.param(6, "x", b"1e308", id="x beyond single precision"),
        pytest.param(6, "y", b"nan", id="y NaN"),
        pytest.param(7, "heading", b"north", id="heading a word"),
        pytest.param(7, "wheel1", b"4e38", id="wheel speed beyond single precision"),
        pytest.param(8, "m0_duty", b"99999999999999999999", id="duty beyond 64 bits"),
        pytest.param(8, "m1_duty", b"4294967296", id="duty beyond 32 bits"),
        pytest.param(9, "m2_duty", b"-1", id="duty negative"),
        pytest.param(9, "m3_mode", b"256", id="mode beyond a byte"),
        pytest.param(10, "m0_mode", b"1.5", id="mode a fraction"),
        pytest.param(10, "a0_left", b"1024", id="reading beyond 1023"),
        pytest.param(11, "contact", b"2", id="contact neither 0 nor 1"),
        pytest.param(11, "in_goal", b"yes", id="zone neither 0 nor 1"),
        pytest.param(12, "x", b"1" * 200_000, id="a value longer than csv's field limit"),
        pytest.param(13, "x", b"1" * (3 << 20), id="a line longer than any trace's"),
        pytest.param(14, "y", b"7\xff\xfe", id="bad UTF-8 in a row"),
        pytest.param(15, "heading", b"\x00", id="a NUL byte"),
        pytest.param(16, "time", b'"0.5', id="a quote"),
        pytest.param(17, None, b"0.0170,30.000,75.000", id="a row cut short"),
        pytest.param(18, "in_goal", b"0,0", id="a value too many"),
    ],
)
def test_a_malformed_trace_is_refused_in_one_line_naming_the_file_and_line(
    tmp_path, good_trace, line, column, value, output
):
    trace, out = tmp_path / "run.csv", tmp_path / "out"
    trace.write_bytes(with_value(good_trace, line, column, value))
    status, errors = draw(trace, output, out)
    assert status == 2
    assert len(errors.splitlines()) == 1 and errors.startswith(f"python -m tarvik.sim.picture: {trace}, line {line}: ")
    assert not out.exists()


NASTY = [b"nan", b"-inf", b"1e308", b"99999999999999999999", b"", b"\xff", b"\x00", b'"', b"\r", b",", b"\n", b"-0"]
corruptions = st.lists(
    st.tuples(
        st.floats(0.0, 1.0),  # where, as a share of the trace
        st.integers(0, 40),  # bytes it takes away
        st.binary(max_size=8) | st.sampled_from(NASTY),  # what it puts there
    ),
    min_size=1,
    max_size=4,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(corruptions, st.sampled_from(["--svg", "--html"]))
def test_a_corrupted_trace_is_drawn_or_refused_in_one_line_never_with_a_traceback(
    tmp_path, good_trace, changes, output
):
    text = good_trace
    for where, cut, put in changes:
        at = round(where * len(text))
        text = text[:at] + put + text[at + cut :]
    trace, out = tmp_path / "run.csv", tmp_path / "out"
    trace.write_bytes(text)
    out.unlink(missing_ok=True)
    status, errors = draw(trace, output, out)
    if status == 0:
        assert out.exists() and not errors
    else:
        assert status == 2
        assert len(errors.splitlines()) == 1
        assert re.match(rf"python -m tarvik\.sim\.picture: {re.escape(str(trace))}, line \d+: ", errors)
