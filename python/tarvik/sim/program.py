"""A robot program run as ``python PROGRAM.py`` runs it: as ``__main__``,
with its own ``sys.argv`` and its folder first on the path; and how it
ended, told as Python tells it."""

from __future__ import annotations

import os
import runpy
import sys

from tarvik.sim.outcome import Outcome, program_exited, program_raised


def run_program(path: str, args: list[str]) -> None:
    saved_argv, saved_path = sys.argv, sys.path[0] if sys.path else None
    sys.argv = [path, *args]
    # As `python PROGRAM.py` does: the program's folder comes first on the path.
    program_dir = os.path.dirname(os.path.abspath(path))
    if sys.path:
        sys.path[0] = program_dir
    else:
        sys.path.insert(0, program_dir)
    try:
        runpy.run_path(path, run_name="__main__")
    finally:
        sys.argv = saved_argv
        if saved_path is not None and sys.path and sys.path[0] == program_dir:
            sys.path[0] = saved_path


def ended_by(error: BaseException, program: str) -> Outcome:
    """The outcome of a program that ended by raising ``error``: its
    ``SystemExit`` status, or its own fault, whose traceback is printed
    as Python prints it."""
    if isinstance(error, SystemExit):
        return program_exited(_exit_status(error.code))
    _print_error(error, program)
    return program_raised(error)


def _exit_status(code: object) -> int:
    """The status SystemExit(code) gives the process, as Python gives it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def _print_error(error: BaseException, program: str) -> None:
    """The program's traceback without the runner's own frames."""
    import traceback

    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != program:
        tb = tb.tb_next
    sys.stdout.flush()
    traceback.print_exception(type(error), error, tb)
