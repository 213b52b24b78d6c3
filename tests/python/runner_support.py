"""Running python -m tarvik.sim from tests and reading what it reports."""

from __future__ import annotations

import csv
import json
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
WORLDS = EXAMPLES / "worlds"

_POSE = re.compile(r"^final pose: +x=(?P<x>\S+) cm y=(?P<y>\S+) cm heading=(?P<h>\S+) rad", re.M)
_TIME = re.compile(r"^time: +(?P<sim>\S+) s simulated", re.M)
_DRIVEN = re.compile(r"^driven: +(?P<cm>\S+) cm in (?P<ticks>\d+) ticks", re.M)
_CONTACTS = re.compile(r"^wall contacts: (?P<n>\d+)", re.M)
_ENDED = re.compile(r"^program: +.*?: (?P<ended>.*)$", re.M)


@dataclass
class Summary:
    ended: str
    simulated: float
    driven: float
    ticks: int
    pose: tuple[float, float, float]
    contacts: int


def summary(stderr: str) -> Summary:
    """The runner's summary, read back from its standard error."""
    pose = _POSE.search(stderr)
    assert pose, stderr
    driven = _DRIVEN.search(stderr)
    return Summary(
        ended=_ENDED.search(stderr)["ended"],
        simulated=float(_TIME.search(stderr)["sim"]),
        driven=float(driven["cm"]),
        ticks=int(driven["ticks"]),
        pose=(float(pose["x"]), float(pose["y"]), float(pose["h"])),
        contacts=int(_CONTACTS.search(stderr)["n"]),
    )


def run_sim(*args, timeout: float = 60.0, cwd=None) -> subprocess.CompletedProcess:
    """python -m tarvik.sim with `args`, in this test run's Python."""
    return subprocess.run(
        [sys.executable, "-m", "tarvik.sim", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


def write_program(folder: Path, code: str, name: str = "robot.py") -> Path:
    path = folder / name
    path.write_text(textwrap.dedent(code))
    return path


def page_data(html: str) -> dict:
    """The run a replay page (or a live page) carries in its #run-data script."""
    return json.loads(re.search(r'<script id="run-data" type="application/json">(.*?)</script>', html, re.S)[1])


def read_trace(path: Path) -> list[dict[str, str]]:
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


# A small open world: a robot on a 300 x 300 cm table, with a range sensor
# on port 2 looking at the far border and a line sensor on port 0.
OPEN_WORLD = """
name = "open"
table = [300.0, 300.0]
start = [150.0, 150.0, 0.0]
[[sensors]]
kind = "range"
port = 2
mount_x = 10.0
mount_y = 0.0
name = "front"
[[sensors]]
kind = "line"
port = 0
mount_x = 10.0
mount_y = 0.0
"""


def open_world(folder: Path) -> Path:
    path = folder / "open.toml"
    path.write_text(OPEN_WORLD)
    return path
