"""A run's trace read back: the ticks the simulation recorded, column for
column, for the pictures drawn later and the paths of a sweep."""

from __future__ import annotations

import math

import pytest

from tarvik import _sim, hal, sim
from tarvik.sim import record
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
