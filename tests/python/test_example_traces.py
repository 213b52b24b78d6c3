"""The examples' runs, tick for tick: each example's trace hashes to what it
hashed to when this test was written, so a change inside the simulator that
was meant to change no behaviour changes no byte of a run."""

from __future__ import annotations

import hashlib

import pytest
from runner_support import EXAMPLES, WORLDS, run_sim

SWEEP = EXAMPLES / "sweep"

# (program, world, runner options, program arguments) -> sha256 of the trace
CASES = {
    "line follower": (EXAMPLES / "line_follower.py", WORLDS / "oval.toml", ("--duration", "20"), ()),
    "wall approach": (EXAMPLES / "wall_approach.py", WORLDS / "wall.toml", (), ()),
    "mecanum square": (EXAMPLES / "mecanum_square.py", WORLDS / "mecanum.toml", (), ()),
    "position square": (EXAMPLES / "position_square.py", WORLDS / "square.toml", ("--duration", "40"), ()),
    "goal seeker, open": (
        SWEEP / "goal_seeker.py",
        SWEEP / "worlds" / "open.toml",
        ("--duration", "40", "--stop-on-zone", "goal"),
        ("--speed", "50"),
    ),
    "goal seeker, pillar": (
        SWEEP / "goal_seeker.py",
        SWEEP / "worlds" / "pillar.toml",
        ("--duration", "40", "--stop-on-zone", "goal"),
        ("--speed", "70"),
    ),
    "goal seeker, doorway": (
        SWEEP / "goal_seeker.py",
        SWEEP / "worlds" / "doorway.toml",
        ("--duration", "40"),
        ("--speed", "30"),
    ),
}

HASHES = {
    "goal seeker, doorway": "3beaed3f3f605cf301d78af113c5078d959998c2d6fca9bd9fc0b482c39fdbdc",
    "goal seeker, open": "797fccb7d66aaa40d7e8fa098fd286b6ba9f2ab3a371042e7b492cfdb88847a9",
    "goal seeker, pillar": "610bb2a4ad916f819c50f0805d41fc94300028ed24fdc709a79e713be0991e8d",
    "line follower": "7565a104eb55a34e94dd93984a8a5a2caa83d333cdf2bcc6d42328ee73f45715",
    "mecanum square": "bd100a55916656de57678c9eb9d6874e07ee7c2db5a4f2baa04d6192d053ce0d",
    "position square": "1d777d536cdd5978f4d2079b3b9c2fd26c1b63731aa64ba8486b08b64d67d77d",
    "wall approach": "241dc86a0ccb878b42b6a66b39034831ad1a01dad51a7cc340a998ac4aa93112",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_an_examples_trace_is_byte_for_byte_what_it_was(tmp_path, name):
    program, world, options, args = CASES[name]
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", world, "--fast", "--seed", "1", *options, "--trace", trace, "--", *args)
    assert done.returncode == 0, done.stderr
    assert hashlib.sha256(trace.read_bytes()).hexdigest() == HASHES[name]
