"""Process runtime: the emergency stop on SIGINT, SIGTERM and exit, and the
heartbeat daemon.

The signal and exit behaviour is observed in fresh interpreters: with logging
on, the motor stop shows as the log line "Mock Motor disableAll executed" on
standard output, and the way the process ended shows in its return code.
"""

from __future__ import annotations

import os
import re
import select
import signal
import statistics
import subprocess
import sys
import textwrap
import time
from datetime import datetime

import pytest
from conftest import log_lines, run_python
from robot_programs import MAZE_ADVANCE

from tarvik import hal

DISABLE_ALL = "Mock Motor disableAll executed"

# Logging on and a motor running, as a robot program would have it.
PRELUDE = """\
import atexit, os, signal, sys, threading, time
from tarvik import hal, sim
sim.enable_logging()
motor = hal.Motor(0)
motor.set_speed(50)
"""

# The child's own prints and the watcher's log lines come from different
# threads, so a log line may start in the middle of a printed line (as in
# "ready[...] [info] Mock Motor disableAll executed"): both helpers search the
# whole output rather than reading it line by line.


def disable_all_count(stdout: str) -> int:
    return stdout.count(DISABLE_ALL)


def logged_at(stdout: str, message: str) -> float:
    """Wall-clock time (seconds since the epoch) at which `message` was logged."""
    # "[2026-12-15 11:44:56.707] [info] message": spdlog's default pattern.
    match = re.search(r"\[(?P<stamp>[^\]\n]+)\] \[[a-z]+\] " + re.escape(message), stdout)
    if match is None:
        raise AssertionError(f"{message!r} not logged in:\n{stdout}")
    return datetime.strptime(match["stamp"], "%Y-%m-%d %H:%M:%S.%f").timestamp()


@pytest.mark.parametrize(
    "stdout",
    [
        pytest.param("ready\n[2026-12-15 11:44:56.707] [info] Mock Motor disableAll executed\n", id="own-line"),
        pytest.param("ready[2026-12-15 11:44:56.707] [info] Mock Motor disableAll executed\n\n", id="same-line"),
    ],
)
def test_the_output_helpers_find_a_log_line_that_landed_on_a_printed_line(stdout):
    assert disable_all_count(stdout) == 1
    assert logged_at(stdout, DISABLE_ALL) == datetime(2026, 12, 15, 11, 44, 56, 707000).timestamp()


class Child:
    """A robot program in a fresh interpreter, read while it runs."""

    def __init__(self, code: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.out = b""

    def _read(self, timeout: float) -> bool:
        """Reads what is available within `timeout`; False once the output has ended."""
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], max(timeout, 0.0))
        if not ready:
            return True
        chunk = os.read(fd, 65536)
        self.out += chunk
        return bool(chunk)

    def wait_for(self, marker: str, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while marker.encode() not in self.out:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read(remaining):
                self.proc.kill()
                _, err = self.proc.communicate()
                raise AssertionError(f"no {marker!r} from the child; stdout:\n{self.stdout}\nstderr:\n{err.decode()}")

    def read_for(self, seconds: float) -> str:
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0 and self._read(remaining):
            pass
        return self.stdout

    def kill(self, sig: int) -> float:
        """Sends `sig`; returns the wall-clock time just before sending."""
        sent = time.time()
        os.kill(self.proc.pid, sig)
        return sent

    def finish(self, timeout: float = 30.0) -> tuple[int, str, str]:
        rest, err = self.proc.communicate(timeout=timeout)
        self.out += rest
        return self.proc.returncode, self.stdout, err.decode()

    @property
    def stdout(self) -> str:
        return self.out.decode(errors="replace")


@pytest.fixture
def child():
    children: list[Child] = []

    def start(code: str) -> Child:
        children.append(Child(code))
        return children[-1]

    yield start
    for c in children:
        if c.proc.poll() is None:
            c.proc.kill()
            c.proc.communicate()


SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM")]

# From the signal to the motor stop the watcher needs one 5 ms poll plus
# scheduling; the bound leaves room for a loaded machine.
REACTION_BOUND_S = 0.5


def signal_when_ready(c: Child, sig: int) -> str:
    """Sends `sig` once the child is ready; checks that the motors were
    stopped once, soon, and that the signal ended the process. Returns the
    child's output."""
    c.wait_for("ready")
    sent = c.kill(sig)
    returncode, out, err = c.finish()
    assert returncode == -sig, err
    assert disable_all_count(out) == 1, out
    assert logged_at(out, DISABLE_ALL) - sent < REACTION_BOUND_S
    return out


# --- signals ---------------------------------------------------------------


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_while_idle_stops_the_motors_once_then_ends_the_process_by_that_signal(child, sig):
    c = child(
        """
        try:
            print("ready", flush=True)
            time.sleep(60)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        print("survived", flush=True)
        """
    )
    out = signal_when_ready(c, sig)
    # SIGINT never reaches the interpreter as KeyboardInterrupt.
    assert "KeyboardInterrupt" not in out
    assert "survived" not in out


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_stops_the_motors_while_a_python_thread_holds_the_interpreter_lock(child, sig):
    # With a switch interval of 1000 s the spinning thread keeps the lock
    # once it has it back after printing; the main thread waits in join()
    # and can run no Python code (nor Python signal handlers) again.
    c = child(
        """
        def spin():
            print("ready", flush=True)
            while True:
                pass

        sys.setswitchinterval(1000.0)
        spinner = threading.Thread(target=spin, daemon=True)
        spinner.start()
        spinner.join()
        print("main thread ran again", flush=True)
        """
    )
    out = signal_when_ready(c, sig)
    assert "main thread ran again" not in out


# Threads that keep commanding every motor, as a program that does not know
# it is being stopped would; the registers are read at the moment the
# process ends by the signal.
WRITERS = """
import os
from tarvik import _sim
_sim.report_registers_at_signal_exit(1)
motors = [hal.Motor(port) for port in range(4)]

def keep_driving(motor, speed):
    while True:
        motor.set_speed(speed)
        motor.set_velocity(900)
        motor.off()
        motor.set_speed(speed)

for i, motor in enumerate(motors):
    threading.Thread(target=keep_driving, args=(motor, 40 + i), daemon=True).start()
print("ready", flush=True)
keep_driving(motors[0], 90)
"""


@pytest.mark.parametrize("sig", SIGNALS)
def test_the_stop_latches_every_motor_off_against_threads_that_keep_commanding(child, sig):
    for _trial in range(8):
        c = child(WRITERS)
        c.wait_for("ready")
        time.sleep(0.05)
        c.kill(sig)
        returncode, out, err = c.finish()
        assert returncode == -sig, err
        at_exit = re.findall(r"^(\d) (\d+) (\d+)$", out, re.M)
        assert at_exit == [(str(port), "0", "0") for port in range(4)], out[-2000:]
        assert disable_all_count(out) == 1
        # Nothing of the program's motor commands after the stop, not even a log line.
        stop_at = out.index(DISABLE_ALL)
        assert "Mock Motor port=" not in out[stop_at:]


def test_after_the_stop_motor_commands_change_nothing_and_log_nothing():
    result = run_python(
        PRELUDE
        + textwrap.dedent("""
        from tarvik import _sim
        motor = hal.Motor(2)
        motor.set_speed(70)
        assert _sim.stop_motors_once() and not _sim.stop_motors_once()
        motor.set_speed(50); motor.set_velocity(-400); motor.brake(); motor.off(); hal.Motor.disable_all()
        print(sim.motor_register(2), _sim.motors_latched(), flush=True)
        """)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("(0, 0) True")
    messages = [m for _level, m in log_lines(result.stdout)]
    assert messages.count("Mock Motor disableAll executed") == 1
    assert messages[-1] == "Mock Motor disableAll executed"  # and the exit-time stop says nothing more


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_stops_the_motors_during_a_long_advance_in_a_maze(child, sig):
    # advance() holds the interpreter lock for the whole run; the stop must
    # not wait for it, nor for the simulation.
    c = child(MAZE_ADVANCE + 'print("advance returned", flush=True)\n')
    c.wait_for("ready")
    time.sleep(0.3)  # well inside the advance
    sent = c.kill(sig)
    returncode, out, err = c.finish()
    assert returncode == -sig, err
    assert disable_all_count(out) == 1, out
    assert logged_at(out, DISABLE_ALL) - sent < 1.0
    assert "advance returned" not in out


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_ends_the_process_after_the_clock_is_switched_far_ahead_in_real_time(child, sig):
    # The background stepper must not take the switch for time to catch up
    # (2**31 s is some 4e10 ticks), and the end by the signal must not wait
    # for the world while it steps.
    c = child(
        """
        sim.attach(sim.World())
        motor.set_speed(50)
        sim.real_time(True)
        sim.use_manual_clock(2**31)
        time.sleep(0.25)  # the stepper's turn comes every 0.05 s
        print("ready", flush=True)
        time.sleep(60)
        """
    )
    signal_when_ready(c, sig)


@pytest.mark.parametrize(
    "first, second",
    [
        pytest.param(signal.SIGTERM, signal.SIGTERM, id="SIGTERM-twice"),
        pytest.param(signal.SIGINT, signal.SIGINT, id="SIGINT-twice"),
        pytest.param(signal.SIGINT, signal.SIGTERM, id="SIGINT-then-SIGTERM"),
        pytest.param(signal.SIGTERM, signal.SIGINT, id="SIGTERM-then-SIGINT"),
    ],
)
def test_a_second_signal_still_stops_the_motors_only_once(child, first, second):
    c = child(
        """
        print("ready", flush=True)
        time.sleep(60)
        """
    )
    c.wait_for("ready")
    c.kill(first)
    try:
        c.kill(second)
    except ProcessLookupError:
        pass  # already gone
    returncode, out, err = c.finish()

    assert returncode in (-first, -second), err
    assert disable_all_count(out) == 1, out


def test_python_sigint_handler_installed_after_import_replaces_watching_but_sigterm_still_stops(child):
    c = child(
        """
        def handler(signum, frame):
            print("python handler", flush=True)

        signal.signal(signal.SIGINT, handler)
        print("ready", flush=True)
        while True:
            time.sleep(60)
        """
    )
    c.wait_for("ready")
    c.kill(signal.SIGINT)
    c.wait_for("python handler")
    # Several watcher polls later: SIGINT went to Python only.
    out = c.read_for(0.3)
    assert c.proc.poll() is None
    assert disable_all_count(out) == 0, out

    c.kill(signal.SIGTERM)
    returncode, out, err = c.finish()
    assert returncode == -signal.SIGTERM, err
    assert disable_all_count(out) == 1, out
    assert out.count("python handler") == 1


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_during_exit_stops_the_motors_once_and_ends_the_process_by_that_signal(sig):
    # An exit function of the interpreter sends the signal while exit
    # processing is under way, then would keep the process alive for long.
    result = run_python(
        PRELUDE
        + f"""
def at_exit():
    os.kill(os.getpid(), {int(sig)})
    time.sleep(30)
    print("exit processing went on", flush=True)

atexit.register(at_exit)
print("done", flush=True)
""",
        timeout=20,
    )
    assert result.returncode == -sig, result.stderr
    assert "done" in result.stdout
    assert "exit processing went on" not in result.stdout
    assert disable_all_count(result.stdout) == 1, result.stdout


def test_sigint_in_the_interpreters_final_teardown_still_stops_the_motors():
    # A module global's finaliser runs late in the interpreter's shutdown,
    # after it has put its own signal handling away.
    result = run_python(
        PRELUDE
        + """
class LateInterrupt:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(2)
        print("teardown went on", flush=True)

late = LateInterrupt()
print("done", flush=True)
""",
        timeout=20,
    )
    assert result.returncode == -signal.SIGINT, result.stderr
    assert "teardown went on" not in result.stdout
    assert disable_all_count(result.stdout) == 1, result.stdout


# --- normal exit -------------------------------------------------------------

EXIT_CASES = [
    pytest.param("", 0, id="end-of-script"),
    pytest.param("sys.exit(3)", 3, id="sys-exit-status-kept"),
    pytest.param(
        """
        for level in range(20):
            motor.set_speed(level)
            hal.Motor(1).set_speed(-level)
        """,
        0,
        id="much-logging-then-exit",
    ),
    pytest.param(
        """
        def keep_driving():
            other = hal.Motor(2)
            while True:
                other.set_speed(30)
                hal.heartbeat_diagnostics()

        threading.Thread(target=keep_driving, daemon=True).start()
        time.sleep(0.2)
        """,
        0,
        id="daemon-thread-still-calling-the-module",
    ),
    pytest.param(
        """
        def spin():
            while True:
                pass

        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.1)
        """,
        0,
        id="daemon-thread-still-spinning",
    ),
    pytest.param(
        """
        def late_command():
            time.sleep(0.3)
            motor.set_speed(-20)

        threading.Thread(target=late_command).start()
        """,
        0,
        id="non-daemon-thread-finishing-after-main",
    ),
    pytest.param(
        """
        sim.attach(sim.World())
        motor.set_speed(60)
        sim.pose()
        """,
        0,
        id="world-attached-at-exit",
    ),
    pytest.param(
        """
        del motor
        sim.set_default_level(3)
        sim.set_file_level("Motor", 2)
        """,
        0,
        id="levels-changed-and-motor-collected",
    ),
]


@pytest.mark.parametrize("body, status", EXIT_CASES)
def test_normal_exit_commands_the_motors_off_exactly_once_at_unload(body, status):
    result = run_python(PRELUDE + textwrap.dedent(body), timeout=30)

    assert result.returncode == status, result.stderr
    # Nothing went wrong in the teardown: no crash, abort or error output.
    assert result.stderr == ""
    messages = [message for _, message in log_lines(result.stdout)]
    assert messages.count(DISABLE_ALL) == 1, result.stdout
    # Written at unload, after everything the program itself logged.
    assert messages[-1] == DISABLE_ALL


def test_without_logging_the_exit_is_clean_and_silent():
    result = run_python(
        """
        from tarvik import hal
        hal.Motor(0).set_speed(40)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == ""


# --- heartbeat ---------------------------------------------------------------

DIAGNOSTICS_TEXT = (
    "\n"
    "Snapshot of the C++ heartbeat daemon's state. Returns a dict with:\n"
    "\n"
    "  sent             \u2014 total number of heartbeats successfully published\n"
    "  failed           \u2014 total publishes that threw / returned false\n"
    "  last_interval_us \u2014 wall-clock gap between the two most recent beats\n"
    "  last_beat_us     \u2014 steady_clock timestamp (microseconds) of the most\n"
    "                     recent beat \u2014 useful to detect a frozen daemon\n"
    "  daemon_started   \u2014 True once the daemon has entered its loop. False\n"
    "                     means the static initializer did not fire (most\n"
    "                     likely: tarvik.hal was not imported).\n"
    "\n"
    "For a live robot: call this once at startup, run a motion, call again,\n"
    "and verify ``sent`` grew by roughly (elapsed_s * 10) and that\n"
    "``last_interval_us`` is in the 95_000..150_000 \u00b5s window.\n"
)


def test_heartbeat_diagnostics_docstring_is_the_signature_then_the_text():
    assert hal.heartbeat_diagnostics.__doc__ == "heartbeat_diagnostics() -> dict\n\n" + DIAGNOSTICS_TEXT + "\n"


def test_heartbeat_diag_tuple_is_a_class_without_a_constructor():
    assert isinstance(hal._HeartbeatDiagTuple, type)
    with pytest.raises(TypeError):
        hal._HeartbeatDiagTuple()


def test_heartbeat_diagnostics_is_a_fresh_dict_with_the_five_values_in_order():
    first = hal.heartbeat_diagnostics()
    assert list(first) == ["sent", "failed", "last_interval_us", "last_beat_us", "daemon_started"]
    assert [type(value) for value in first.values()] == [int, int, int, int, bool]
    assert first["daemon_started"] is True
    assert first["sent"] >= 1
    assert first["failed"] == 0

    first["sent"] = -1
    assert hal.heartbeat_diagnostics()["sent"] >= 1


def test_heartbeat_beats_about_ten_times_a_second_on_the_monotonic_clock():
    start = hal.heartbeat_diagnostics()
    started_at = time.monotonic()
    intervals = []
    while time.monotonic() - started_at < 1.2:
        time.sleep(0.05)
        diag = hal.heartbeat_diagnostics()
        now_us = time.monotonic_ns() // 1000
        intervals.append(diag["last_interval_us"])
        # last_beat_us is a steady-clock reading no older than a few periods.
        assert 0 <= now_us - diag["last_beat_us"] < 1_000_000, diag
        assert diag["failed"] == 0
    end = hal.heartbeat_diagnostics()
    elapsed = time.monotonic() - started_at

    grown = end["sent"] - start["sent"]
    assert abs(grown - elapsed * 10) <= 4, (grown, elapsed)
    assert min(intervals) > 0
    # Single intervals stretch and shrink around a late beat; their median
    # stays near the 100 ms period.
    assert 90_000 <= statistics.median(intervals) <= 150_000, intervals


def test_heartbeat_runs_from_load_in_a_fresh_process():
    result = run_python(
        """
        import time
        from tarvik import hal
        give_up = time.monotonic() + 5
        while hal.heartbeat_diagnostics()["sent"] == 0 and time.monotonic() < give_up:
            time.sleep(0.001)
        first = hal.heartbeat_diagnostics()
        time.sleep(0.35)
        later = hal.heartbeat_diagnostics()
        print(first["daemon_started"], first["sent"] >= 1, later["sent"] - first["sent"])
        """
    )
    assert result.returncode == 0, result.stderr
    started, beat_at_load, grown = result.stdout.split()
    assert started == "True"
    assert beat_at_load == "True"
    assert 1 <= int(grown) <= 6
