"""The JSON text of a page's data, its long columns of numbers written natively.

A replay page holds tens of thousands of rounded numbers per column; a
:class:`Numbers` column is rounded and written by the simulation's own code
(``tarvik._sim.rounded_json``), the same text Python's json writes for
``[round(v, digits) for v in values]``, without a Python float for each.
:func:`dumps` writes data holding such columns.
"""

from __future__ import annotations

import json
from collections.abc import Iterable

from tarvik import _sim

_plain = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode


class Numbers:
    """A column of numbers, each rounded to ``digits`` decimals, held as its JSON text."""

    __slots__ = ("text",)

    def __init__(self, values: Iterable[float], digits: int) -> None:
        self.text = _sim.rounded_json(values if isinstance(values, list) else list(values), digits)

    def __repr__(self) -> str:
        return f"Numbers({self.text[:40]}...)"


def dumps(value) -> str:
    """``json.dumps(value, separators=(",", ":"), allow_nan=False)``, where
    ``value`` may hold :class:`Numbers` in its dicts and in lists whose first
    item is a container (a list of plain numbers or strings is written whole;
    a :class:`Numbers` among them raises TypeError)."""
    if isinstance(value, Numbers):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(f"{_plain(str(key))}:{dumps(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list | tuple) and value and isinstance(value[0], Numbers | dict | list | tuple):
        return "[" + ",".join(dumps(item) for item in value) + "]"
    return _plain(value)
