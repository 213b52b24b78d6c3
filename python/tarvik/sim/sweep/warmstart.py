"""The start of a sweep's warm server (see warm.py): it imports what every
run imports, notes the modules a run starts with, then serves through
warm.py, whose imports and guard.py's are the server's own and not a
run's.

Run as ``python warmstart.py FD ROOM``, by path.
"""

import os
import sys

FOLDER = os.path.dirname(os.path.abspath(__file__))

# The modules that a run of a plain program in a plain world file has
# imported when its program starts (python -X importtime -m tarvik.sim
# ...): the standard library's, rtoml, and tarvik.foundation, the value
# types, which hold no state and start nothing (and bring the C++ runtime
# with them); not the hardware layer.
PRELOADED = (
    "argparse",
    "collections",
    "contextlib",
    "copy",
    "enum",
    "errno",
    "fnmatch",
    "functools",
    "gettext",
    "heapq",
    "importlib.machinery",
    "importlib.util",
    "ipaddress",
    "json",
    "keyword",
    "locale",
    "math",
    "pathlib",
    "pkgutil",
    "queue",
    "re",
    "reprlib",
    "runpy",
    "select",
    "selectors",
    "signal",
    "struct",
    "threading",
    "types",
    "typing",
    "urllib.parse",
    "warnings",
    "weakref",
    "rtoml",
    "tarvik.foundation",
)


def _compile_world_patterns() -> None:
    """Puts the patterns with which a run reads its world file into re's
    cache, where the run's own compiling of them finds them made. The
    world-file reader needs nothing but the standard library: it is run
    here from its file, apart from its package (whose import loads the
    hardware layer), and dropped."""
    import importlib.util

    name = "_warm_worldtoml"
    path = os.path.join(os.path.dirname(FOLDER), "worldtoml.py")
    try:
        found = importlib.util.spec_from_file_location(name, path)
        module = sys.modules[name] = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        module._plain_shape()
    except Exception:  # noqa: BLE001 (the runs compile them themselves)
        pass
    finally:
        sys.modules.pop(name, None)


def main() -> int:
    # This file's folder, first on a script's path, is none a run imports from.
    sys.path_importer_cache.pop(sys.path.pop(0), None)
    for name in PRELOADED:
        try:
            __import__(name)
        except ImportError:
            pass
    kept = frozenset(sys.modules)
    _compile_world_patterns()  # what it imports is the server's own
    sys.path.insert(0, FOLDER)
    try:
        import warm
    finally:
        sys.path.remove(FOLDER)
        sys.path_importer_cache.pop(FOLDER, None)
    return warm.main(sys.argv, kept)


if __name__ == "__main__":
    sys.exit(main())
