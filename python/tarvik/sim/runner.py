"""``python -m tarvik.sim``: run an unchanged robot program in a simulated world.

The runner attaches the world of a TOML file, runs the program as
``__main__`` with its own ``sys.argv``, stops it after ``--duration``
simulated seconds if it has not ended by then, prints a summary on
standard error and exits with the program's status.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import math
import os
import runpy
import signal
import sys
import threading
import traceback
from dataclasses import dataclass

PROG = "python -m tarvik.sim"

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
  python -m tarvik.sim my_robot.py --world arena.toml --live    # watch it in the browser
"""


class _StartError(Exception):
    """The run cannot start: one line for the user, exit status 2."""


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
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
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
        metavar="NAME",
        help="stop the program when the robot first enters the world's zone NAME (its finally blocks run)",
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
    return parser


@dataclass
class _Options:
    program: str
    world: str
    fast: bool
    duration: float | None
    seed: int | None
    svg: str | None
    html: str | None
    trace: str | None
    summary: str | None
    stop_on_zone: str | None
    live: bool
    port: int | None
    live_keep: bool
    program_args: list[str]


def parse_args(argv: list[str]) -> _Options:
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
    return _Options(program_args=program_args, **vars(args))


def main(argv: list[str] | None = None) -> int:
    """Runs the runner with ``argv`` (default ``sys.argv[1:]``); returns the exit status."""
    options = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        run = _prepare(options)
    except _StartError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    return run.execute()


def _prepare(options: _Options) -> _Run:
    if os.path.isdir(options.program):
        raise _StartError(f"the program is a folder: {options.program}")
    if not os.path.isfile(options.program):
        raise _StartError(f"program not found: {options.program}")
    if os.path.isdir(options.world):
        raise _StartError(f"the world file is a folder: {options.world}")
    if not os.path.isfile(options.world):
        raise _StartError(f"world file not found: {options.world}")
    for flag, path, module in (("--svg", options.svg, "picture"), ("--html", options.html, "replay")):
        if path is None:
            continue
        if importlib.util.find_spec(f"tarvik.sim.{module}") is None:
            raise _StartError(f"{flag}: this version of tarvik.sim cannot draw pictures")
        _check_folder(flag, path)
    from tarvik.sim.worldfile import load_world

    try:
        world = load_world(options.world)
    except ValueError as error:
        raise _StartError(str(error)) from None
    except OSError as error:
        raise _StartError(f"{options.world}: {error.strerror}") from None
    if options.seed is not None:
        world.seed = options.seed
    if options.stop_on_zone is not None and options.stop_on_zone not in _zone_names(world):
        known = ", ".join(_zone_names(world)) or "none"
        raise _StartError(f"--stop-on-zone: the world has no zone {options.stop_on_zone!r} (its zones: {known})")
    if options.summary is not None:
        _check_folder("--summary", options.summary)
    live = _listen(options, world) if options.live else None
    trace_file = None
    if options.trace is not None:
        from tarvik.sim.trace import write_header

        try:
            trace_file = open(options.trace, "wb", buffering=0)  # noqa: SIM115 (closed by the run)
            write_header(trace_file, world)
        except OSError as error:
            if trace_file is not None:
                trace_file.close()
            if live is not None:
                live.close()
            raise _StartError(_cannot_write("--trace", options.trace, error.errno)) from None
    return _Run(options, world, trace_file, live)


def _listen(options: _Options, world):
    """The live view's server, listening already (so a port in use stops the run before it starts)."""
    from tarvik.sim.liveview import HOST, LiveView

    port = options.port or 0
    try:
        return LiveView(world, port=port)
    except OSError as error:
        reason = error.strerror or str(error)
        raise _StartError(f"--live: cannot listen on {HOST}:{port}: {reason}") from None


def _zone_names(world) -> list[str]:
    return [zone.name for zone in world.zones]


def _cannot_write(flag: str, path: str, errno: int | None) -> str:
    return f"{flag}: cannot write {path}: {os.strerror(errno) if errno else 'write failed'}"


def _check_folder(flag: str, path: str) -> None:
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise _StartError(f"{flag}: no folder {folder} for {path}")


class _Interrupted(BaseException):
    """Ends the program once a signal has stopped the robot."""


class _TraceFailed(BaseException):
    """Ends the program once its trace can no longer be written."""


class _ZoneReached(BaseException):
    """Ends the program once the robot has entered the --stop-on-zone zone."""


# Real seconds the process may take, once a signal has stopped the motors,
# to stop the program and write the summary and pictures before it ends by
# the signal all the same.
_REPORT_LIMIT = 10.0


@dataclass
class _Outcome:
    """How the run ended: the summary's status key, its words, the exit
    status, and what the program raised (``"Type: message"``)."""

    kind: str  # ended, exit, raised, duration, zone, signal, error
    ended: str
    status: int = 0
    error: str | None = None


class _Run:
    def __init__(self, options: _Options, world, trace_file, live=None) -> None:
        self.options = options
        self.world = world
        self.trace_file = trace_file
        self.live = live
        self._finishing = threading.Lock()

    def execute(self) -> int:
        from tarvik import _sim, sim
        from tarvik.sim.session import real_perf_counter, run_timed
        from tarvik.sim.signals import SignalTaker
        from tarvik.sim.tickfeed import TickFeed, TickList

        options, world = self.options, self.world
        self._signals = SignalTaker(lambda _signum: None, _REPORT_LIMIT)
        if options.seed is not None:
            sim.seed_noise(options.seed)
        if options.fast:
            sim.use_manual_clock(0.0)
        else:
            sim.use_steady_clock()
        sim.attach(world)
        self.start = start = sim.now()
        self.until = until = math.inf if options.duration is None else start + options.duration
        self.tally = _sim.RunTally(*sim.pose(), start)  # the summary, summed natively
        if self.trace_file is not None:
            from tarvik.sim.trace import start_rows

            start_rows(self.trace_file, world, start, until)  # written by the world as it ticks
        # What the pictures are drawn from: bounded however long the run.
        self.ticks = TickList() if options.svg or options.html else None
        # Read in batches, once a simulated second: the record holds far more.
        feed = TickFeed([self.ticks], until=until, every=1.0) if self.ticks is not None else None
        self.on_time = _OnTime(feed, self.tally, until, self._check)
        if self.live is not None:
            self.live.begin(start, until)
            print(f"{PROG}: live view at {self.live.url}", file=sys.stderr, flush=True)

        if options.stop_on_zone is not None:
            _sim.set_stop_zone(_zone_names(world).index(options.stop_on_zone))
        self.real_start = real_perf_counter()
        outcome = _Outcome("ended", "the program ended")
        try:
            timed = run_timed(
                lambda: _run_program(options.program, options.program_args),
                fast=options.fast,
                duration=options.duration,
                on_time=self.on_time,
                check=self._check,
                on_overrun=self._overrun,
            )
            if timed.stopped:
                outcome = self._stop_outcome()
        except _ZoneReached:
            outcome = self._stop_outcome()
        except (_Interrupted, _TraceFailed):
            outcome = _Outcome("error", "stopped")  # the finish says by what
        except SystemExit as exit_:
            status = _exit_status(exit_.code)
            outcome = _Outcome("exit" if status else "ended", f"the program exited with status {status}", status)
        except BaseException as error:  # the program's own fault, shown as Python shows it
            _print_program_error(error, options.program)
            outcome = _Outcome("raised", f"the program raised {type(error).__name__}", 1,
                               "".join(traceback.format_exception_only(type(error), error)).strip())
        status = self._finish(outcome)
        if self.live is not None and options.live_keep:
            self.live.serve_until_interrupted()
        return status

    def _check(self) -> BaseException | None:
        """Whether the program must stop now (asked by the run's watcher
        thread, and in fast time after every sleep of the main thread)."""
        from tarvik import _sim

        if self._signals.signal:
            return _Interrupted()
        if self.options.stop_on_zone is not None and _sim.stop_zone_reached():
            return _ZoneReached()
        if self.trace_file is not None and _sim.trace_error():
            _sim.stop_motors_once()
            return _TraceFailed()
        return None

    def _stop_outcome(self) -> _Outcome:
        """The outcome of a run that its zone or its duration stopped."""
        from tarvik import _sim

        if self.options.stop_on_zone is not None and _sim.stop_zone_reached():
            return _Outcome("zone", f"stopped on entering zone {self.options.stop_on_zone}")
        if self.options.duration is not None:
            return _Outcome("duration", f"stopped at --duration {self.options.duration:g} s")
        return _Outcome("error", "stopped")

    def _overrun(self) -> None:
        """From the run's watcher thread: the program went on for seconds
        after it was told to stop. The runner ends the process itself."""
        outcome = self._stop_outcome()
        outcome.ended += "; it went on after the stop and was ended"
        status = self._finish(outcome, overrun=True)
        if status is not None:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)

    def _finish(self, outcome: _Outcome, overrun: bool = False) -> int | None:
        """Everything after the program: the record closed on its last
        command, every motor off, pictures, the summaries; returns the exit
        status. Runs once: on the main thread, or, for a program that does
        not end (``overrun``), on the watcher's, which then turns the
        motors off first (the trace's last row shows it) and gets None if
        the main thread is finishing already."""
        from tarvik import _sim, sim
        from tarvik.sim.session import real_perf_counter

        if not self._finishing.acquire(blocking=not overrun):
            return None
        options = self.options
        real = real_perf_counter() - self.real_start
        if options.stop_on_zone is not None and _sim.stop_zone_reached():
            # The run ended with the tick that entered the zone.
            self.until = min(self.until, self.start + sim.zone_times()[options.stop_on_zone])
            self.on_time.end_at(self.until)
            if self.live is not None:
                self.live.end_at(self.until)
        simulated = min(sim.now(), self.until) - self.start
        if overrun:
            _sim.stop_motors_once()
        _sim.close_record(self.until)
        failures = []
        if self.trace_file is not None:
            errno = _sim.trace_end()
            self.trace_file.close()
            if errno:
                failures.append(_cannot_write("--trace", options.trace, errno))
        _sim.stop_motors_once()
        self.on_time.finish()
        sys.stdout.flush()
        notes = []
        for flag, path, written in self._pictures():
            if isinstance(written, OSError):
                failures.append(_cannot_write(flag, path, written.errno))
            else:
                notes.append(f"{'picture' if flag == '--svg' else 'replay'}: {path}")
        signum = self._signals.close()
        if signum:
            name = signal.Signals(signum).name
            outcome = _Outcome("signal", f"stopped by {name}", -signum, outcome.error)
        elif failures and outcome.kind == "error":
            outcome.ended = "stopped: a file could not be written"
        zones = sim.zone_times() if _zone_names(self.world) else {}
        if options.summary is not None:
            result = self._outcome_json(outcome, 2 if failures and not signum else outcome.status,
                                        simulated, real, zones, failures)
            try:
                with open(options.summary, "w", encoding="utf-8") as out:
                    out.write(json.dumps(result, indent=1) + "\n")
            except OSError as error:
                failures.append(_cannot_write("--summary", options.summary, error.errno))
        print(_summary(options, self.world, outcome.ended, simulated, real, self.tally, zones, notes),
              file=sys.stderr)
        if self.live is not None:
            keep = options.live_keep and not signum and not overrun
            self.live.finish(self.ticks.ticks() if self.ticks is not None else None, keep=keep)
            if keep:
                print(f"{PROG}: live view: the finished run at {self.live.url} until Ctrl-C", file=sys.stderr,
                      flush=True)
        for failure in failures:
            print(f"{PROG}: {failure}", file=sys.stderr)
        if signum:
            sys.stdout.flush()
            sys.stderr.flush()
            _sim.end_by_signal()
        return 2 if failures else outcome.status

    def _outcome_json(self, outcome: _Outcome, exit_code: int, simulated: float, real: float,
                      zones: dict, failures: list[str]) -> dict:
        options, tally = self.options, self.tally
        return {
            "program": options.program,
            "world": options.world,
            "seed": options.seed,
            "args": options.program_args,
            "status": outcome.kind,
            "exit_code": exit_code,
            "simulated_s": round(simulated, 6),
            "real_s": round(real, 6),
            "ticks": tally.ticks,
            "distance_cm": round(tally.distance, 4),
            "final_pose": [round(tally.x, 4), round(tally.y, 4), round(tally.heading, 6)],
            "contacts": tally.contacts,
            "contact_s": round(tally.contact_time, 6),
            "zones": {name: None if at is None else round(at, 6) for name, at in zones.items()},
            "error": outcome.error if outcome.error is not None else (failures[0] if failures else None),
        }

    def _pictures(self):
        """(flag, path, None or the OSError) of every picture asked for."""
        results = []
        for flag, path, module, function in (
            ("--svg", self.options.svg, "picture", "write_svg"),
            ("--html", self.options.html, "replay", "write_html"),
        ):
            if path is None:
                continue
            writer = getattr(importlib.import_module(f"tarvik.sim.{module}"), function)
            try:
                writer(path, self.world, self.ticks.ticks())
            except OSError as error:
                results.append((flag, path, error))
            else:
                results.append((flag, path, None))
        return results


class _OnTime:
    """Reads the world's records while the run goes (the ticks for the
    pictures, the summary's tally often enough that the record drops
    nothing), and on the main thread, after every sleep in fast time,
    stops the program at once if ``check`` says so."""

    _TALLY_EVERY = 60.0  # simulated s

    def __init__(self, feed, tally, until: float, check) -> None:
        self._feed, self._tally, self._until, self._check = feed, tally, until, check
        self._tallied = -math.inf
        self._lock = threading.Lock()  # the watcher thread calls in too
        self._main = threading.main_thread()

    def __call__(self, now: float) -> None:
        if threading.current_thread() is self._main and (stop := self._check()) is not None:
            raise stop
        if self._feed is not None:
            self._feed(now)
        if now - self._tallied >= self._TALLY_EVERY:
            self._tallied = now
            with self._lock:
                self._tally.update(self._until)

    def end_at(self, until: float) -> None:
        """The run ended at ``until``: later ticks are not its own."""
        self._until = until
        if self._feed is not None:
            self._feed.end_at(until)

    def finish(self) -> None:
        if self._feed is not None:
            self._feed.poll()
        with self._lock:
            self._tally.update(self._until)


def _run_program(path: str, args: list[str]) -> None:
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


def _exit_status(code: object) -> int:
    """The status SystemExit(code) gives the process, as Python gives it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def _print_program_error(error: BaseException, program: str) -> None:
    """The program's traceback without the runner's own frames."""
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != program:
        tb = tb.tb_next
    sys.stdout.flush()
    traceback.print_exception(type(error), error, tb)


def _summary(options: _Options, world, ended: str, simulated: float, real: float, tally, zones: dict,
             notes: list[str]) -> str:
    mode = "fast time" if options.fast else "real time"
    speed = f"{simulated / real:.0f}x, " if real > 0 and simulated > 0 else ""
    timing = f"{simulated:.2f} s simulated in {real:.3f} s real ({speed}{mode})"
    lines = [
        "--- tarvik.sim summary ---",
        f"program:       {options.program}: {ended}",
        f"world:         {world.name or options.world}" + ("" if options.seed is None else f" (seed {options.seed})"),
        f"time:          {timing}",
        f"driven:        {tally.distance:.1f} cm in {tally.ticks} ticks"
        + (f" ({tally.missed} ticks dropped by the record before they were read)" if tally.missed else ""),
        f"final pose:    x={tally.x:.1f} cm y={tally.y:.1f} cm heading={tally.heading:+.3f} rad "
        f"({math.degrees(tally.heading):+.1f} deg)",
        f"wall contacts: {tally.contacts} ({tally.contact_time:.2f} s touching)",
    ]
    if zones:
        entries = (f"{name} {'-' if at is None else f'{at:.2f} s'}" for name, at in zones.items())
        lines.append("zones entered: " + ", ".join(entries))
    lines += notes
    return "\n".join(lines)
