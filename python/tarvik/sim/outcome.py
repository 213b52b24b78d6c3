"""How a run ended, as one record: for the runner, its summaries, the
``robot_sim`` fixture and the sweep.

An :class:`Outcome` holds the run's ``status`` (the word the ``--summary``
file and the sweep's table give), the exit status, the error text and
what ended the run in words (the summary's ``program:`` line). Each way a
run can end has its function below, which says all of that once.
"""

from __future__ import annotations

import signal
from dataclasses import dataclass, replace

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

ENDED = "ended"  # the program ended, or exited with status 0
ZONE = "zone"  # the robot entered the zone the run was to stop on
DURATION = "duration"  # the run's duration was over
EXIT = "exit"  # the program exited with a status other than 0
RAISED = "raised"  # the program raised
SIGNAL = "signal"  # SIGINT or SIGTERM ended the run
ERROR = "error"  # the runner stopped the program itself: a file it could not write
CRASHED = "crashed"  # a sweep's run that died without writing its summary
TIMEOUT = "timeout"  # a run stopped at its --timeout, or a sweep's run killed at its timeout

# The order reports list statuses in; any other comes after, by name.
STATUS_ORDER = (ENDED, ZONE, DURATION, EXIT, RAISED, SIGNAL, CRASHED, TIMEOUT)
# Statuses that count as failures.
FAILURES = frozenset({EXIT, RAISED, SIGNAL, CRASHED, TIMEOUT, ERROR})
# Ended by the run rather than by the code it ran.
_STOPS = frozenset({DURATION, ZONE, SIGNAL, ERROR, TIMEOUT})

# The runner's exit status when it cannot start the run or cannot write a
# file it was asked for.
FAULT_STATUS = 2
# The runner's exit status when --timeout stopped the run (as timeout(1) exits).
TIMEOUT_STATUS = 124


@dataclass(frozen=True)
class Outcome:
    """How a run ended."""

    status: str  # one of the statuses above
    ended: str  # what ended the run, in words
    exit_code: int | None = 0  # the runner's exit status; -N: ended by signal N; None: not known
    error: str | None = None  # "Type: message" of what the program raised, or what went wrong
    value: Any = None  # what the robot code returned (a run of a callable that ended by itself)
    simulated: float | None = None  # simulated seconds the run took
    real: float | None = None  # real seconds the run took
    summary: dict | None = None  # the --summary file's record of the run, where one was made (the fixture's runs)

    @property
    def stopped(self) -> bool:
        """The run stopped the code (its duration, its zone, a signal, the
        runner) instead of the code ending by itself."""
        return self.status in _STOPS

    def with_times(self, simulated: float, real: float) -> Outcome:
        return replace(self, simulated=simulated, real=real)

    def went_on(self) -> Outcome:
        """The same end, for a program that went on after it was stopped
        and that the runner ended."""
        return replace(self, ended=f"{self.ended}; it went on after the stop and was ended")

    def with_failures(self, failures: list[str]) -> Outcome:
        """The same end, for a run some of whose files could not be written
        (``failures``: one line each): exit status 2, unless a signal ends
        the process, and the first failure as the error if the program
        raised none."""
        if not failures:
            return self
        return replace(
            self,
            ended="stopped: a file could not be written" if self.status == ERROR else self.ended,
            exit_code=self.exit_code if self.status == SIGNAL else FAULT_STATUS,
            error=self.error if self.error is not None else failures[0],
        )


def program_ended(value: Any = None) -> Outcome:
    return Outcome(ENDED, "the program ended", value=value)


def program_exited(status: int) -> Outcome:
    """``sys.exit`` with ``status`` as the process gets it (0..255)."""
    return Outcome(EXIT if status else ENDED, f"the program exited with status {status}", status)


def program_raised(error: BaseException) -> Outcome:
    import traceback

    text = "".join(traceback.format_exception_only(type(error), error)).strip()
    return Outcome(RAISED, f"the program raised {type(error).__name__}", 1, text)


def duration_over(seconds: float) -> Outcome:
    return Outcome(DURATION, f"stopped at --duration {seconds:g} s")


def zone_entered(name: str) -> Outcome:
    """``name``: a zone, or ``ZONE:PIECE,...`` for pieces that all reached it."""
    zone, _, pieces = name.partition(":")
    if pieces:
        return Outcome(ZONE, f"stopped with {pieces.replace(',', ', ')} in zone {zone}")
    return Outcome(ZONE, f"stopped on entering zone {name}")


def other_stop() -> Outcome:
    """The run stopped the program, not at its duration nor its zone: for
    a signal or a file that could not be written, which the runner's
    finish tells."""
    return Outcome(ERROR, "stopped")


def signalled(signum: int, error: str | None = None) -> Outcome:
    """``signum`` stopped the run; ``error``: what the program raised on its way out."""
    return Outcome(SIGNAL, f"stopped by {signal.Signals(signum).name}", -signum, error)


def timeout_reached(seconds: float) -> Outcome:
    """The runner stopped the program after ``seconds`` of real time (``--timeout``)."""
    why = f"stopped at --timeout {seconds:g} s (real)"
    return Outcome(TIMEOUT, why, TIMEOUT_STATUS, why)


def crashed(returncode: int, stderr_tail: str) -> Outcome:
    """A runner process that ended with ``returncode`` without writing its
    summary; ``stderr_tail``: the end of what it wrote on standard error."""
    if returncode < 0:
        try:
            why = f"ended by {signal.Signals(-returncode).name} without a summary"
        except ValueError:
            why = f"ended by signal {-returncode} without a summary"
    else:
        last = [line for line in stderr_tail.splitlines() if line.strip()]
        reason = last[-1].strip() if last else "no message"
        why = f"exited with status {returncode} without a summary: {reason}"
    return Outcome(CRASHED, why, returncode, why)


def timed_out(seconds: float) -> Outcome:
    """A runner process killed after ``seconds`` of real time."""
    why = f"still running after {seconds:g} s (real); killed"
    return Outcome(TIMEOUT, why, None, why)
