"""Shared helpers for the Python tests."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

# spdlog's default pattern: "[2026-01-01 12:00:00.000] [info] message"
_LOG_LINE = re.compile(r"^\[[^\]]*\] \[(?P<level>[a-z]+)\] (?P<message>.*)$")


def log_lines(stdout: str) -> list[tuple[str, str]]:
    """The (level, message) pairs of the log lines in a process's output."""
    return [(m["level"], m["message"]) for m in map(_LOG_LINE.match, stdout.splitlines()) if m]


def run_python(code: str, timeout: float = 30.0, **kwargs) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (this test run's Python 3.12)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


@pytest.fixture
def manual_world():
    """Manual clock and seeded noise for the test; the world is detached and
    every motor commanded off afterwards, so the next test starts clean."""
    from tarvik import hal, sim

    sim.use_manual_clock()
    sim.seed_noise(1234)
    yield sim
    sim.detach()
    sim.use_steady_clock()
    hal.Motor.disable_all()
