"""The command line's ``--input PORT=VALUE@SECONDS``: what the world does to
an input port at a time, as a world file's ``[[inputs]]`` entry does.

``9=1@0.5`` sets digital port 9 to 1 from 0.5 simulated seconds on;
``a3=700@2`` sets analog port 3 to 700 from 2 s on (``d9`` names digital
port 9 as well). A button pressed for a moment is two of them:
``--input 9=1@0.5 --input 9=0@0.7``.
"""

from __future__ import annotations

import re
from typing import Any

from tarvik.sim.world import World

_FORM = re.compile(r"(?P<kind>[ad]?)(?P<port>\d{1,3})=(?P<value>\d{1,5})@(?P<at>[^@=]+)")
FORM = "PORT=VALUE@SECONDS (e.g. 9=1@0.5, or a3=700@2 for an analog port)"


def parse_input(text: str) -> dict[str, Any]:
    """The input entry ``text`` stands for: ``{"port", "kind", "at",
    "value"}``, the keywords of :meth:`World.add_input`. ValueError saying
    the form for text that is not of it; the numbers are checked when the
    entry is added to a world."""
    match = _FORM.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"{text!r} is not of the form {FORM}")
    try:
        at = float(match["at"])
    except ValueError:
        raise ValueError(f"{text!r}: {match['at']!r} is not a number of seconds") from None
    return {
        "port": int(match["port"]),
        "kind": "analog" if match["kind"] == "a" else "digital",
        "at": at,
        "value": int(match["value"]),
    }


def add_inputs(world: World, texts: list[str]) -> None:
    """Adds the inputs of ``texts`` to ``world``; ValueError naming the
    first one at fault (its form, or what the world refuses of it)."""
    for text in texts:
        entry = parse_input(text)
        try:
            world.add_input(**entry)
        except ValueError as error:
            raise ValueError(f"{text!r}: {error}") from None
