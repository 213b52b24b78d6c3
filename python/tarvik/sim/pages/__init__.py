"""The replay page's own files: its HTML, its style sheet and its scripts
(the plots' and the page's own).

:func:`page` puts them together with a run's parts into one HTML text that
holds everything it needs, so the written page loads nothing. The files are
read when the first page is made, not when this package is imported.
"""

from __future__ import annotations

import functools
import string
from importlib import resources


@functools.cache
def _asset(name: str) -> str:
    return resources.files(__name__).joinpath(name).read_text(encoding="utf-8")


def page(**parts: object) -> str:
    """The replay page with its style and script inlined and ``parts`` (the
    ``$names`` of ``replay.html``: text already escaped for HTML) put in."""
    template = string.Template(_asset("replay.html"))
    return template.substitute(parts, style=_asset("replay.css"), script=_asset("plots.js") + _asset("replay.js"))
