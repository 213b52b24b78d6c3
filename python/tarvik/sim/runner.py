"""``python -m tarvik.sim``: run an unchanged robot program in a simulated world.

The runner attaches the world of a TOML file, runs the program as
``__main__`` with its own ``sys.argv``, stops it after ``--duration``
simulated seconds if it has not ended by then, prints a summary on
standard error and exits with the program's status.

This module is its command line: the options, their checks and the exit
status. A run itself is :mod:`tarvik.sim.lifecycle`'s, what it reports
:mod:`tarvik.sim.reports`', and how it ended :mod:`tarvik.sim.outcome`'s.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections import namedtuple

from tarvik.sim.lifecycle import StartError, prepare
from tarvik.sim.outcome import FAULT_STATUS
from tarvik.sim.reports import PROG, tell

_DESCRIPTION = """\
Runs an unchanged robot program (one that uses tarvik.hal) in the simulated
world described by a TOML world file, then prints a summary on standard error:
simulated and real time, distance driven, final pose, wall contacts. Exits with
the program's own status (1 if it raised), or 2 if the runner could not start
it. Arguments after -- go to the program (its sys.argv[1:]).
"""

_EPILOG = """\
example:
  python -m tarvik.sim my_robot.py --world arena.toml --fast --duration 60 \\
      --seed 1 --svg run.svg --trace run.csv -- --speed 40
  python -m tarvik.sim start_button.py --world arena.toml --fast --input 9=1@0.5 --input 9=0@0.7
  python -m tarvik.sim my_robot.py --world arena.toml --live    # watch it in the browser
"""


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be in 0..65535, got {text!r}")
    return value


def _seed(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be in 0..4294967295, got {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    # While the arguments are added, argparse makes a formatter for each to
    # check its metavar, which looks the terminal's width up (importing
    # shutil, and through it the compression modules): a fixed width does
    # for that. The help and the error messages get the terminal's.
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=_CheckingFormatter,
    )
    parser.add_argument("program", metavar="PROGRAM.py", help="the robot program, run as __main__")
    parser.add_argument(
        "--world", metavar="WORLD.toml", required=True, help="the world file: robot, table, walls, lines, sensors"
    )
    parser.add_argument(
        "--fast",
        action="store_true",
        help="fast time: the simulated clock drives the program's time.sleep, time.monotonic, "
        "time.perf_counter and time.time, so the run takes a fraction of the simulated time and repeats "
        "exactly; without it the world follows the wall clock",
    )
    parser.add_argument(
        "--duration",
        metavar="S",
        type=_positive_seconds,
        help="stop the program after S simulated seconds (default: run until it ends)",
    )
    parser.add_argument(
        "--timeout",
        metavar="S",
        type=_positive_seconds,
        help="stop the program after S real seconds, whatever it waits for (status timeout, exit status 124)",
    )
    parser.add_argument(
        "--seed",
        metavar="N",
        type=_seed,
        help="seed the sensor noise and the world's own noise with N (0..4294967295), for repeatable runs",
    )
    parser.add_argument("--svg", metavar="FILE", help="write a picture of the run (table, walls, lines, path) as SVG")
    parser.add_argument("--html", metavar="FILE", help="write a self-contained page that replays the run")
    parser.add_argument(
        "--trace", metavar="FILE.csv", help="write one CSV row per tick (pose, wheels, motors, sensors, contact)"
    )
    parser.add_argument(
        "--summary", metavar="FILE.json", help="write the outcome of the run as one JSON object (for scripts, sweeps)"
    )
    parser.add_argument(
        "--stop-on-zone",
        metavar="NAME[:PIECE,...]",
        help="stop the program when the robot first enters the world's zone NAME, or, with pieces named, "
        "once every one of them is in it (its finally blocks run)",
    )
    parser.add_argument(
        "--input",
        metavar="PORT=VALUE@S",
        action="append",
        default=[],
        dest="inputs",
        help="the world sets an input at S simulated seconds: 9=1@0.5 presses digital port 9 (a start "
        "button), a3=700@2 sets analog port 3; repeatable (a press and its release are two)",
    )
    parser.add_argument(
        "--live",
        action="store_true",
        help="show the run live in the browser: serves its replay page, following the run, on 127.0.0.1 "
        "(the address is printed on standard error before the program starts)",
    )
    parser.add_argument(
        "--port", metavar="N", type=_port, help="the live view's port (default: a free one); only with --live"
    )
    parser.add_argument(
        "--live-keep",
        action="store_true",
        help="with --live: after the run, serve the finished run's page until Ctrl-C",
    )
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


class _CheckingFormatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=80)


class Options(
    namedtuple(
        "Options",
        "program world fast duration timeout seed svg html trace summary stop_on_zone inputs live port live_keep "
        "program_args",
    )
):
    """What the command line asks for."""

    __slots__ = ()


def parse_args(argv: list[str]) -> Options:
    """The runner's options; arguments after the first ``--`` go to the program."""
    if "--" in argv:
        cut = argv.index("--")
        own, program_args = argv[:cut], argv[cut + 1 :]
    else:
        own, program_args = argv, []
    parser = _parser()
    args = parser.parse_args(own)
    if not args.live and (args.port is not None or args.live_keep):
        parser.error(f"{'--port' if args.port is not None else '--live-keep'} goes with --live")
    return Options(program_args=program_args, **vars(args))


def _asks_for_match(argv: list[str]) -> bool:
    """Whether the runner's own arguments (those before ``--``) name robots."""
    own = argv[: argv.index("--")] if "--" in argv else argv
    return any(arg == "--robot" or arg.startswith("--robot=") for arg in own)


def main(argv: list[str] | None = None) -> int:
    """Runs the runner with ``argv`` (default ``sys.argv[1:]``); returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    if _asks_for_match(argv):
        from tarvik.sim import match  # its processes and shared memory: only for a match

        return match.main(argv)
    options = parse_args(argv)
    try:
        run = prepare(options)
    except StartError as error:
        tell(str(error))
        return FAULT_STATUS
    return run.execute()
