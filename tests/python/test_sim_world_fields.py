"""The fields of a world: the example world file shows each of them, in order."""

import tomllib
from pathlib import Path

from tarvik.sim.world import FIELDS

WALL_WORLD = Path(__file__).resolve().parents[2] / "examples" / "worlds" / "wall.toml"
ENTRY_LISTS = {"walls", "lines", "sensors", "zones"}


def test_the_example_world_file_lists_every_field_and_nothing_else():
    keys = list(tomllib.loads(WALL_WORLD.read_text()))
    assert [key for key in keys if key not in ENTRY_LISTS] == list(FIELDS)
    assert set(keys) & ENTRY_LISTS == {"walls", "lines", "sensors"}
