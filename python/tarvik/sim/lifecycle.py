"""One run of a robot program in its world, from start to finish.

:func:`prepare` checks the files and opens what the run writes before the
program starts (a fault is a :class:`StartError`). :meth:`Run.execute`
attaches the world, runs the program in fast or real time, asks on every
sleep of the program whether it must stop (a signal, the stop zone, a
trace that can no longer be written), and finishes: the record closed on
the program's last command, every motor off, then the reports.
"""

from __future__ import annotations

import math
import os
import sys
import threading
from _thread import get_ident as _get_ident

from tarvik import _sim, sim
from tarvik.sim import reports
from tarvik.sim.inputs import add_inputs
from tarvik.sim.outcome import (
    Outcome,
    duration_over,
    other_stop,
    program_ended,
    signalled,
    timeout_reached,
    zone_entered,
)
from tarvik.sim.reports import cannot_write, tell
from tarvik.sim.worldfile import load_world

TYPE_CHECKING = False
if TYPE_CHECKING:
    from tarvik.sim.runner import Options

# Real seconds the process may take, once a signal has stopped the motors,
# to stop the program and write the summary and pictures before it ends by
# the signal all the same.
_REPORT_LIMIT = 10.0


class StartError(Exception):
    """The run cannot start: one line for the user, exit status 2."""


class _Stop(BaseException):
    """Ends the program when the run stops it; carries how the run ended."""

    def __init__(self, outcome: Outcome) -> None:
        super().__init__()
        self.outcome = outcome


def prepare(options: Options) -> Run:
    """The run the options ask for, with its world loaded and its trace
    and live view open; StartError if it cannot start."""
    if os.path.isdir(options.program):
        raise StartError(f"the program is a folder: {options.program}")
    if not os.path.isfile(options.program):
        raise StartError(f"program not found: {options.program}")
    if os.path.isdir(options.world):
        raise StartError(f"the world file is a folder: {options.world}")
    if not os.path.isfile(options.world):
        raise StartError(f"world file not found: {options.world}")
    for flag, path, module, _function in reports.pictures_asked(options):
        import importlib.util

        if importlib.util.find_spec(f"tarvik.sim.{module}") is None:
            raise StartError(f"{flag}: this version of tarvik.sim cannot draw pictures")
        _check_folder(flag, path)
    try:
        world = load_world(options.world)
    except ValueError as error:
        raise StartError(str(error)) from None
    except OSError as error:
        raise StartError(f"{options.world}: {error.strerror}") from None
    link = os.environ.get(MATCH_ENV)
    match_robots = [robot.name for robot in world.robots] if link is not None else []
    others = []  # in a match, the other robots: (number in the match, name, its world)
    if link is not None:
        name = link.rsplit(":", 1)[1]
        others = [(k, other, world.robot_world(other)) for k, other in enumerate(match_robots) if other != name]
        world = _match_robot(world, link)
    if options.seed is not None:
        world.seed = options.seed
    try:
        add_inputs(world, options.inputs)
    except ValueError as error:
        raise StartError(f"--input {error}") from None
    if options.stop_on_zone is not None:
        zone, pieces = _stop_zone(options.stop_on_zone)
        if zone not in _zone_names(world):
            known = ", ".join(_zone_names(world)) or "none"
            raise StartError(f"--stop-on-zone: the world has no zone {zone!r} (its zones: {known})")
        names = [piece["name"] for piece in world.pieces]
        for piece in pieces:
            if piece not in names and piece not in match_robots:
                known = ", ".join(names) or "none"
                raise StartError(f"--stop-on-zone: the world has no piece {piece!r} (its pieces: {known})")
    if options.summary is not None:
        _check_folder("--summary", options.summary)
    live = _listen(options, world, others) if options.live else None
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
            raise StartError(cannot_write("--trace", options.trace, error.errno)) from None
    return Run(options, world, trace_file, live, match_robots)


# Set by the match runner for each robot's run: "PATH:INDEX:NAME", the
# match's shared file and the robot's place and name in the match; the run
# is that robot's, on the match's table, in step with the others.
MATCH_ENV = "TARVIK_SIM_MATCH"


def _match_link() -> tuple[str, int, str] | None:
    link = os.environ.get(MATCH_ENV)
    if link is None:
        return None
    path, index, name = link.rsplit(":", 2)
    return path, int(index), name


def _match_robot(world, link: str):
    _path, _index, name = link.rsplit(":", 2)
    try:
        return world.robot_world(name)
    except KeyError as error:
        raise StartError(str(error)) from None


def _listen(options: Options, world, others=()):
    """The live view's server, listening already (so a port in use stops the
    run before it starts); in a match it shows the ``others`` too."""
    from tarvik.sim.liveview import HOST, LiveView

    port = options.port or 0
    match = None
    if others:
        link = _match_link()
        match = (link[0], list(others)) if link is not None else None
    try:
        return LiveView(world, port=port, match=match)
    except OSError as error:
        reason = error.strerror or str(error)
        raise StartError(f"--live: cannot listen on {HOST}:{port}: {reason}") from None


def _zone_names(world) -> list[str]:
    return [zone.name for zone in world.zones]


def _stop_zone(value: str) -> tuple[str, list[str]]:
    """The zone of ``--stop-on-zone ZONE[:PIECE,...]`` and the pieces that
    must all be in it (none: the robot)."""
    zone, _, pieces = value.partition(":")
    return zone, [piece for piece in pieces.split(",") if piece] if pieces else []


def _check_folder(flag: str, path: str) -> None:
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise StartError(f"{flag}: no folder {folder} for {path}")


class Run:
    """A prepared run: :meth:`execute` it once."""

    def __init__(self, options: Options, world, trace_file, live=None, match_robots=()) -> None:
        self.options = options
        self.world = world
        self.match_robots = list(match_robots)  # in a match: every robot's name, in the match's order
        self.trace_file = trace_file
        self.live = live
        self._finishing = threading.Lock()
        self._timed_out = False
        self._zone = options.stop_on_zone is not None

    def execute(self) -> int:
        """Runs the program and finishes; returns the exit status."""
        self._start()
        status = self._finish(self._run_program())
        if self.live is not None and self.options.live_keep:
            self.live.serve_until_interrupted()
        return status

    # --- the run ---

    def _start(self) -> None:
        """Takes the signals over, attaches the world on its clock and
        starts reading what it records."""
        from tarvik.sim.session import real_perf_counter
        from tarvik.sim.signals import SignalTaker

        options, world = self.options, self.world
        self._signals = SignalTaker(lambda _signum: None, _REPORT_LIMIT)
        if options.seed is not None:
            sim.seed_noise(options.seed)
        if options.fast:
            sim.use_manual_clock(0.0)
        else:
            sim.use_steady_clock()
        sim.attach(world)
        link = _match_link()
        if link is not None:
            _sim.join_match(link[0], link[1])
        self.start = start = sim.now()
        self.until = until = math.inf if options.duration is None else start + options.duration
        self.tally = _sim.RunTally(*sim.pose(), start)  # the summary, summed natively
        if self.trace_file is not None:
            from tarvik.sim.trace import start_rows

            start_rows(self.trace_file, world, start, until)  # written by the world as it ticks
        # What the pictures are drawn from: bounded however long the run.
        self.ticks = feed = None
        if options.svg or options.html:
            from tarvik.sim.tickfeed import TickFeed, TickList

            self.ticks = TickList()
            # Read in batches, once a simulated second: the record holds far more.
            feed = TickFeed([self.ticks], until=until, every=1.0)
        from tarvik.sim.progress import RunProgress

        self.progress = RunProgress(start, options.duration)
        # Only a signal may stop a run without a timeout, a stop zone or a trace.
        only_signals = options.timeout is None and not self._zone and self.trace_file is None
        self.on_time = _OnTime(feed, self.tally, until, self._check, self._signals, only_signals, self.progress)
        if self.live is not None:
            self.live.begin(start, until)
            tell(f"live view at {self.live.url}")
        if options.fast and options.duration is None:
            tell("fast time without --duration: the run goes on until the program ends (Ctrl-C stops it)")
        if options.stop_on_zone is not None:
            zone, pieces = _stop_zone(options.stop_on_zone)
            names = [piece["name"] for piece in world.pieces]
            index = _zone_names(world).index(zone)
            if link is None:
                _sim.set_stop_zone(index, [names.index(piece) for piece in pieces])
            else:  # the match's condition, over every robot and piece named
                _sim.set_stop_zone(index, [])
                robots = [self.match_robots.index(name) for name in pieces if name in self.match_robots]
                _sim.set_match_stop(index, robots, [names.index(name) for name in pieces if name in names])
        self.real_start = real_perf_counter()
        self._real_clock = real_perf_counter
        self._timeout_at = math.inf if options.timeout is None else self.real_start + options.timeout

    def _run_program(self) -> Outcome:
        from tarvik.sim.program import ended_by, run_program
        from tarvik.sim.session import run_timed

        options = self.options
        try:
            outcome = run_timed(
                lambda: run_program(options.program, options.program_args),
                fast=options.fast,
                duration=options.duration,
                on_time=self.on_time.hook,
                check=self._check,
                on_overrun=self._overrun,
                on_stall=_tell_stall,
            )
        except _Stop as stop:
            return stop.outcome
        except BaseException as error:  # noqa: BLE001 (the program's own end: its exit or its fault)
            return ended_by(error, options.program)
        return self._stop_outcome() if outcome.stopped else program_ended()

    def _check(self) -> BaseException | None:
        """Whether the program must stop now (asked by the run's watcher
        thread, and in fast time after every sleep of the main thread)."""
        if self._signals.signal:
            return _Stop(other_stop())  # the finish says by which signal
        if self._timeout_at != math.inf and (self._timed_out or self._real_clock() >= self._timeout_at):
            self._timed_out = True
            return _Stop(timeout_reached(self.options.timeout))
        if self._zone and _sim.stop_zone_reached():
            return _Stop(zone_entered(self.options.stop_on_zone))
        if self.trace_file is not None and _sim.trace_error():
            _sim.stop_motors_once()
            return _Stop(other_stop())  # the finish says which file
        return None

    def _stop_outcome(self) -> Outcome:
        """The outcome of a run that its zone, its duration or its timeout stopped."""
        if self._timed_out:
            return timeout_reached(self.options.timeout)
        if self.options.stop_on_zone is not None and _sim.stop_zone_reached():
            return zone_entered(self.options.stop_on_zone)
        if self.options.duration is not None:
            return duration_over(self.options.duration)
        return other_stop()

    def _overrun(self) -> None:
        """From the run's watcher thread: the program went on for seconds
        after it was told to stop. The runner ends the process itself."""
        status = self._finish(self._stop_outcome().went_on(), overrun=True)
        if status is not None:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)

    # --- the finish ---

    def _finish(self, outcome: Outcome, overrun: bool = False) -> int | None:
        """Everything after the program: the record closed on its last
        command, every motor off, pictures, the summaries; returns the exit
        status. Runs once: on the main thread, or, for a program that does
        not end (``overrun``), on the watcher's, which then turns the
        motors off first (the trace's last row shows it) and gets None if
        the main thread is finishing already. After a signal the process
        ends by it here."""
        from tarvik.sim.session import real_perf_counter

        if not self._finishing.acquire(blocking=not overrun):
            return None
        real = real_perf_counter() - self.real_start
        self.progress.close()
        simulated = self._end_time() - self.start
        failures = self._close_record(overrun)
        _sim.leave_match()  # in a match, the robot stands where it ended
        sys.stdout.flush()
        notes, unwritten = reports.write_pictures(self.options, self.world, self.ticks)
        signum = self._signals.close()
        if signum:
            outcome = signalled(signum, outcome.error)
        outcome = self._report(
            outcome.with_times(simulated, real),
            failures + unwritten,
            notes,
            keep_live=self.options.live_keep and not signum and not overrun,
        )
        if signum:
            sys.stdout.flush()
            sys.stderr.flush()
            _sim.end_by_signal()
        return outcome.exit_code

    def _end_time(self) -> float:
        """The clock reading the run ended at: now, or the tick that entered
        the stop zone, after which nothing is the run's own."""
        if self.options.stop_on_zone is not None and _sim.stop_zone_reached():
            self.until = min(self.until, self.start + _sim.stop_zone_time())
            self.on_time.end_at(self.until)
            if self.live is not None:
                self.live.end_at(self.until)
        return min(sim.now(), self.until)

    def _close_record(self, overrun: bool) -> list[str]:
        """Closes the record and the trace with every motor off, and reads
        the last ticks; returns the trace's failure if it could not be
        written to the end."""
        if overrun:
            _sim.stop_motors_once()
        _sim.close_record(self.until)
        failures = []
        if self.trace_file is not None:
            errno = _sim.trace_end()
            self.trace_file.close()
            if errno:
                failures.append(cannot_write("--trace", self.options.trace, errno))
        _sim.stop_motors_once()
        self.on_time.finish()
        return failures

    def _report(self, outcome: Outcome, failures: list[str], notes: list[str], keep_live: bool) -> Outcome:
        """The summaries, the live view's finished run and a line for each
        file that could not be written; returns the outcome with them."""
        outcome = outcome.with_failures(failures)
        zones = sim.zone_times() if _zone_names(self.world) else {}
        pieces = reports.piece_summary(self.world) if self.world.pieces else None
        summary_failure = reports.write_summary_file(self.options, outcome, self.tally, zones, pieces)
        if pieces:
            notes = [
                *notes,
                "pieces:        "
                + ", ".join(f"{name} in {'+'.join(entry['in']) or '-'}" for name, entry in pieces.items()),
            ]
        print(reports.summary_text(self.options, self.world, outcome, self.tally, zones, notes), file=sys.stderr)
        self._end_live(keep_live)
        if summary_failure is not None:
            failures = [*failures, summary_failure]
            outcome = outcome.with_failures(failures)
        for failure in failures:
            tell(failure)
        return outcome

    def _end_live(self, keep: bool) -> None:
        """The live view shows the finished run (and goes on serving it if ``keep``)."""
        if self.live is None:
            return
        self.live.finish(self.ticks.ticks() if self.ticks is not None else None, keep=keep)
        if keep:
            tell(f"live view: the finished run at {self.live.url} until Ctrl-C")


def _tell_stall(where: str) -> None:
    tell(f"the program waits in {where}, outside fast time: simulated time cannot move on while it does")


class _OnTime:
    """Reads the world's records while the run goes (the ticks for the
    pictures, the summary's tally often enough that the record drops
    nothing), and on the main thread, after every sleep in fast time,
    stops the program at once if ``check`` says so (``signals``: the run's
    SignalTaker); elsewhere (the run's watcher, a few times a second) it
    shows the run's ``progress``."""

    _TALLY_EVERY = 60.0  # simulated s

    def __init__(self, feed, tally, until: float, check, signals, only_signals: bool, progress=None) -> None:
        self._feed, self._tally, self._until = feed, tally, until
        self._tallied = -math.inf
        self._lock = threading.Lock()  # the watcher thread calls in too
        main, tally_every = threading.main_thread().ident, self._TALLY_EVERY

        # What the run calls, as a function of its own: in fast time it
        # runs on every sleep. ``check`` is asked only where it may find
        # something: with ``only_signals``, a signal is all it looks for.
        def hook(now: float) -> None:
            if _get_ident() == main:
                if (signals.signal or not only_signals) and (stop := check()) is not None:
                    raise stop
            elif progress is not None:
                progress(now)
            if feed is not None:
                feed(now)
            if now - self._tallied >= tally_every:
                self._tallied = now
                with self._lock:
                    tally.update(self._until)

        self.hook = hook

    def __call__(self, now: float) -> None:
        self.hook(now)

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
