"""Programs that wait on something else than time.sleep: in fast time the
waits that have a timeout follow the simulated clock; a wait fast time
cannot move past is told on standard error, and --timeout ends any run."""

from __future__ import annotations

import json

import pytest
from runner_support import open_world, read_trace, run_sim, summary, write_program

# Blocks for ever on a pipe no one writes to (a terminal left silent).
SILENT_INPUT = """
    import os, time
    from tarvik import hal
    hal.Motor(0).set_speed(30)
    time.sleep(0.5)
    quiet, _keep = os.pipe()
    def wait_for_the_user():
        return os.read(quiet, 1)
    wait_for_the_user()
"""


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_timeout_ends_a_program_that_waits_for_ever_with_its_summary_and_pictures(tmp_path, fast):
    program = write_program(tmp_path, SILENT_INPUT)
    out, trace, svg = tmp_path / "outcome.json", tmp_path / "run.csv", tmp_path / "run.svg"
    done = run_sim(
        program,
        "--world",
        open_world(tmp_path),
        "--timeout",
        "1.5",
        "--summary",
        out,
        "--trace",
        trace,
        "--svg",
        svg,
        *(["--fast"] if fast else []),
        timeout=30,
    )
    assert done.returncode == 124, done.stderr
    result = json.loads(out.read_text())
    assert (result["status"], result["exit_code"]) == ("timeout", 124)
    assert result["real_s"] >= 1.5
    assert summary(done.stderr).ended == "stopped at --timeout 1.5 s (real)"
    assert svg.read_text().startswith("<")
    assert read_trace(trace)[-1]["m0_duty"] == "0"  # the motors went off at the end
    if fast:
        assert result["simulated_s"] == pytest.approx(0.5, abs=1e-3)


def test_a_wait_fast_time_cannot_move_is_told_once_with_where_the_program_waits(tmp_path):
    program = write_program(tmp_path, SILENT_INPUT)
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--timeout", "7", timeout=40)
    told = [line for line in done.stderr.splitlines() if "fast time" in line and "waits" in line]
    assert told == [
        f"python -m tarvik.sim: the program waits in {program}:8 (wait_for_the_user), outside fast time: "
        "simulated time cannot move on while it does"
    ], done.stderr
