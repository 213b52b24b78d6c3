"""Programs that wait on something else than time.sleep: in fast time the
waits that have a timeout follow the simulated clock; a wait fast time
cannot move past is told on standard error, and --timeout ends any run."""

from __future__ import annotations

import json
import queue
import threading
import time

import pytest
from runner_support import open_world, read_trace, run_sim, summary, write_program

from tarvik import sim

# Blocks for ever on a pipe no one writes to (a terminal left silent).
SILENT_INPUT = """
    import os, time
    from tarvik import hal
    hal.Motor(0).set_speed(30)
    time.sleep(0.5)
    quiet, _keep = os.pipe()
    def wait_for_the_user():
        return os.read(quiet, 1)
    wait_for_the_user()
"""


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "real"])
def test_timeout_ends_a_program_that_waits_for_ever_with_its_summary_and_pictures(tmp_path, fast):
    program = write_program(tmp_path, SILENT_INPUT)
    out, trace, svg = tmp_path / "outcome.json", tmp_path / "run.csv", tmp_path / "run.svg"
    done = run_sim(
        program,
        "--world",
        open_world(tmp_path),
        "--timeout",
        "1.5",
        "--summary",
        out,
        "--trace",
        trace,
        "--svg",
        svg,
        *(["--fast"] if fast else []),
        timeout=30,
    )
    assert done.returncode == 124, done.stderr
    result = json.loads(out.read_text())
    assert (result["status"], result["exit_code"]) == ("timeout", 124)
    assert result["real_s"] >= 1.5
    assert summary(done.stderr).ended == "stopped at --timeout 1.5 s (real)"
    assert svg.read_text().startswith("<")
    assert read_trace(trace)[-1]["m0_duty"] == "0"  # the motors went off at the end
    if fast:
        assert result["simulated_s"] == pytest.approx(0.5, abs=1e-3)


def test_a_wait_fast_time_cannot_move_is_told_once_with_where_the_program_waits(tmp_path):
    program = write_program(tmp_path, SILENT_INPUT)
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--timeout", "7", timeout=40)
    told = [line for line in done.stderr.splitlines() if "fast time" in line and "waits" in line]
    assert told == [
        f"python -m tarvik.sim: the program waits in {program}:8 (wait_for_the_user), outside fast time: "
        "simulated time cannot move on while it does"
    ], done.stderr


# Each program prints what its wait gave and the simulated seconds it took.
WAITS = {
    "event-timeout": ("print(threading.Event().wait(2.0))", "False", 2.0),
    "condition-timeout": ("c = threading.Condition()\nwith c:\n    print(c.wait(3.0))", "False", 3.0),
    "wait-for-timeout": ("c = threading.Condition()\nwith c:\n    print(c.wait_for(lambda: False, 0.5))", "False", 0.5),
    "queue-timeout": (
        "try:\n    queue.Queue().get(timeout=4.0)\nexcept queue.Empty:\n    print('empty')",
        "empty",
        4.0,
    ),
    "event-set": (
        "e = threading.Event()\nthreading.Thread(target=lambda: (time.sleep(0.7), e.set())).start()\nprint(e.wait(5.0))",
        "True",
        0.7,
    ),
    "queue-put": (
        "q = queue.Queue()\nthreading.Thread(target=lambda: (time.sleep(0.3), q.put(1))).start()\n"
        "print(q.get(timeout=5.0))",
        "1",
        0.3,
    ),
    "timer": (
        "fired = []\nthreading.Timer(1.25, lambda: fired.append(time.monotonic())).start()\n"
        "time.sleep(2.0)\nprint(f'{fired[0]:.4f}')",
        "1.2500",
        2.0,
    ),
}


@pytest.mark.parametrize("code, printed, seconds", list(WAITS.values()), ids=list(WAITS))
def test_waits_with_a_timeout_follow_the_simulated_clock(tmp_path, code, printed, seconds):
    program = write_program(
        tmp_path,
        "import queue, threading, time\nstarted = time.monotonic()\n" + code + "\n"
        "print(f'{time.monotonic() - started:.3f}')\n",
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--timeout", "20", timeout=40)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [printed, f"{seconds:.3f}"]
    assert summary(done.stderr).simulated == pytest.approx(seconds, abs=0.01)


def test_the_duration_ends_a_program_that_waits_on_an_event(tmp_path):
    program = write_program(
        tmp_path, "import threading\ntry:\n    threading.Event().wait(60)\nfinally:\n    print('ended')\n"
    )
    done = run_sim(
        program, "--world", open_world(tmp_path), "--fast", "--duration", "1.5", "--timeout", "20", timeout=40
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ended\n"
    assert summary(done.stderr).ended == "stopped at --duration 1.5 s"
    assert summary(done.stderr).simulated == pytest.approx(1.5)


def test_an_asyncio_program_runs_on_the_simulated_clock_up_to_its_duration(tmp_path):
    program = write_program(
        tmp_path,
        """
        import asyncio, time
        from tarvik import hal

        async def main():
            started = time.monotonic()
            await asyncio.sleep(1.5)
            try:
                await asyncio.wait_for(asyncio.Event().wait(), 0.5)
            except TimeoutError:
                print(f"timed out at {time.monotonic() - started:.3f}")
            motor = hal.Motor(0)
            motor.set_speed(30)
            try:
                while True:
                    await asyncio.sleep(0.05)
            finally:
                print("finally")

        asyncio.run(main())
        """,
    )
    trace = tmp_path / "run.csv"
    done = run_sim(
        program, "--world", open_world(tmp_path), "--fast", "--duration", "5", "--timeout", "20", "--trace", trace
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "timed out at 2.000\nfinally\n"
    assert summary(done.stderr).ended == "stopped at --duration 5 s"
    driving = [float(row["time"]) for row in read_trace(trace) if row["m0_duty"] != "0"]
    assert driving[0] == pytest.approx(2.0, abs=0.051) and driving[-1] == pytest.approx(5.0, abs=0.051)


def test_a_thread_that_a_thread_outside_the_run_starts_keeps_real_time(robot_sim):
    # As a live view's server: started before the run, it starts a thread
    # per request, whose waits are not the program's and take real time.
    robot_sim.attach(sim.World(table=(300.0, 300.0), start=(150.0, 150.0, 0.0)))
    requests, answered, started, release = queue.Queue(), [], threading.Event(), threading.Event()

    def answer():
        started.set()
        answered.append(release.wait(30.0))

    def serve():
        while requests.get():
            threading.Thread(target=answer, daemon=True).start()

    server = threading.Thread(target=serve, daemon=True)
    server.start()

    def program():
        requests.put(True)
        started.wait()
        time.sleep(60.0)  # alone in fast time: no wait of the request's thread ends meanwhile
        return list(answered), time.monotonic()

    outcome = robot_sim.run(program, duration=100)
    release.set()
    requests.put(False)
    server.join(30)
    assert outcome.value[0] == []
    assert outcome.value[1] == pytest.approx(60.0, abs=1e-3)
