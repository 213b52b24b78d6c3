"""What the runner says while a run goes on: a line at the start of a fast
run without --duration, and, on a terminal, the progress of a run that
takes more than 2 s of real time."""

from __future__ import annotations

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

import pytest
from runner_support import WORLDS, run_sim, write_program

# Sleeps in fast time, and takes real time between them: about 5 ms a
# simulated 10 ms, so a few seconds of real time cover a few simulated ones.
SLOW = """
import time
while True:
    time.sleep(0.01)
    sum(range(50000))
"""


def run_on_a_terminal(*args) -> str:
    """The runner with standard error on a pseudo-terminal; what it wrote there."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # rows, columns
    try:
        process = subprocess.Popen(
            [sys.executable, "-m", "tarvik.sim", *map(str, args)],
            stdout=subprocess.DEVNULL,
            stderr=follower,
        )
    finally:
        os.close(follower)
    out = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal is closed: the runner has ended
            break
        if not chunk:
            break
        out += chunk
    os.close(leader)
    process.wait(timeout=60)
    return out.decode("utf-8", "replace")


@pytest.mark.parametrize(
    ("options", "shown"),
    [
        (["--duration", "100000"], "simulated:   0%|"),  # of the duration, with a bar
        ([], "simulated: "),  # no duration: the simulated time alone
    ],
)
def test_a_long_run_shows_its_progress_on_a_terminal(tmp_path, options, shown):
    program = write_program(tmp_path, SLOW)
    out = run_on_a_terminal(program, "--world", WORLDS / "wall.toml", "--fast", "--timeout", "3.5", *options)
    assert shown in out, out
    assert "x real time" in out, out
    assert ("/100000.0 s, " in out) == bool(options), out  # of the duration where there is one
    progress = [part for part in out.replace("\r", "\n").splitlines() if "x real time" in part]
    assert progress and "--- tarvik.sim summary ---" in out.split(progress[-1])[-1]  # cleared before the summary


@pytest.mark.parametrize(
    ("on_terminal", "seconds"),
    [(False, 3.5), (True, 1.0)],  # a log or a pipe never; a short run neither
    ids=["not a terminal", "short"],
)
def test_no_progress_off_a_terminal_or_for_a_short_run(tmp_path, on_terminal, seconds):
    program = write_program(tmp_path, SLOW)
    args = [program, "--world", WORLDS / "wall.toml", "--fast", "--timeout", seconds, "--duration", "100000"]
    out = run_on_a_terminal(*args) if on_terminal else run_sim(*args).stderr
    assert "--- tarvik.sim summary ---" in out and "x real time" not in out, out


@pytest.mark.parametrize(("options", "told"), [([], True), (["--duration", "5"], False)])
def test_fast_time_without_a_duration_says_so_at_the_start(tmp_path, options, told):
    program = write_program(tmp_path, "import time\ntime.sleep(2.0)\n")
    done = run_sim(program, "--world", WORLDS / "wall.toml", "--fast", *options)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    line = (
        "python -m tarvik.sim: fast time without --duration: the run goes on until the program ends (Ctrl-C stops it)"
    )
    assert (lines[0] == line) == told and lines.count(line) == int(told), done.stderr
