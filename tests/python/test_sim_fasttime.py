"""Fast time: the program's clocks start from fixed values, and threads that
sleep share the simulated clock as they would share the robot's time."""

import fractions
import math
import threading
import time

import pytest
from runner_support import open_world, read_trace, run_sim, summary, write_program

from tarvik import hal, sim
from tarvik.sim.fasttime import EPOCH, READ_QUANTUM

# A poller thread samples a sensor every 20 ms while the main thread drives:
# waits 0.5 s, drives 1.5 s, stands 1.5 s.
POLLER_AND_DRIVER = """
    import threading
    import time
    from tarvik import hal

    front, left, right = hal.AnalogSensor(2), hal.Motor(0), hal.Motor(1)
    samples = []

    def poll():
        while True:
            samples.append(front.read())
            time.sleep(0.02)

    threading.Thread(target=poll, daemon=True).start()
    started = time.monotonic()
    try:
        time.sleep(0.5)
        print(f"drive {time.monotonic() - started:.4f}")
        left.set_speed(40)
        right.set_speed(40)
        before = time.monotonic()
        time.sleep(1.5)
        print(f"slept {time.monotonic() - before:.4f}")
        left.off()
        right.off()
        time.sleep(1.5)
    finally:
        print("samples", len(samples))
"""

CLOCKS = """
    import time
    from tarvik import hal

    noisy = hal.AnalogSensor(4)
    for _ in range(3):
        print(time.monotonic(), time.perf_counter(), time.time(), noisy.read())
        print(time.monotonic_ns(), time.perf_counter_ns(), time.time_ns())
        time.sleep(0.25)
"""


def test_a_poller_thread_gets_its_samples_while_the_main_thread_drives_on_time(tmp_path):
    program = write_program(tmp_path, POLLER_AND_DRIVER)
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "3", "--trace", trace)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr  # the poller ends quietly with the run
    drive, slept, samples = done.stdout.split()[1::2]
    assert float(drive) == pytest.approx(0.5, abs=1e-3)
    assert float(slept) == pytest.approx(1.5, abs=1e-3)  # the poller's sleeps overlap the driver's
    assert int(samples) >= 0.9 * 3.0 / 0.02
    driving = [float(row["time"]) for row in read_trace(trace) if row["m0_duty"] != "0"]
    assert 0.5 < driving[0] <= 0.5 + 0.021  # the tick after the command
    assert driving[-1] == pytest.approx(2.0, abs=0.021)
    assert summary(done.stderr).simulated == pytest.approx(3.0, abs=1e-3)


def test_the_programs_clocks_start_from_the_run_not_from_the_host(tmp_path):
    program = write_program(tmp_path, CLOCKS)
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--seed", "1")
    assert done.returncode == 0, done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    monotonic, perf_counter, wall, _ = map(float, lines[0])
    # The simulated clock, which the runner starts at 0 (as the trace's time).
    assert monotonic == pytest.approx(0.0, abs=1e-3) and perf_counter == pytest.approx(0.0, abs=1e-3)
    assert wall == pytest.approx(EPOCH, abs=1e-3)
    monotonic_ns, _, wall_ns = map(int, lines[1])
    assert monotonic_ns == pytest.approx(monotonic * 1e9, abs=1e6) and wall_ns == pytest.approx(EPOCH * 1e9, abs=1e6)
    assert float(lines[4][2]) - wall == pytest.approx(0.5, abs=1e-3)


@pytest.mark.parametrize("code", [CLOCKS, POLLER_AND_DRIVER], ids=["clocks", "threads"])
def test_same_seed_gives_the_same_output_and_trace(tmp_path, code):
    program = write_program(tmp_path, code)
    world = open_world(tmp_path)
    runs = []
    for run in range(2):
        trace = tmp_path / f"run{run}.csv"
        done = run_sim(program, "--world", world, "--fast", "--duration", "3", "--seed", "9", "--trace", trace)
        assert done.returncode == 0, done.stderr
        runs.append((done.stdout, trace.read_bytes()))
    assert runs[0] == runs[1]


# A program that keeps a 10 ms period by its clock, as robot programs do:
# four clock reads, a sensor read and a sleep per round.
POLLING = """
    import time
    from tarvik import hal

    left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(2)
    end = time.monotonic() + 1000.0
    while time.monotonic() < end:
        started = time.perf_counter()
        near = front.read() > 450
        left.set_speed(-30 if near else 40)
        right.set_speed(30 if near else 40)
        time.sleep(max(0.0, 0.01 - (time.perf_counter() - started)))
"""


def test_a_10_ms_polling_loop_makes_about_100_ticks_a_second_and_rows_of_their_own(tmp_path):
    # Clock reads move the clock on but make no tick of their own: one tick
    # per round, each row at a time of its own, and the same seed gives the
    # same trace byte for byte.
    program = write_program(tmp_path, POLLING)
    world = open_world(tmp_path)
    traces = []
    for run in range(2):
        trace = tmp_path / f"run{run}.csv"
        done = run_sim(program, "--world", world, "--fast", "--duration", "20", "--seed", "3", "--trace", trace)
        assert done.returncode == 0, done.stderr
        traces.append(trace.read_bytes())
        rows = read_trace(trace)
        result = summary(done.stderr)
        assert len(rows) == result.ticks
        assert 90 * 20 <= result.ticks <= 110 * 20, result.ticks
        times = [row["time"] for row in rows]
        assert len(set(times)) == len(times)
        assert times[-1] == "20.0000"  # the run ends on a tick at its duration
    assert traces[0] == traces[1]


@pytest.mark.parametrize("threads", [0, 2])
def test_sleep_zero_lets_time_pass_up_to_the_duration(tmp_path, threads):
    program = write_program(
        tmp_path,
        f"""
        import threading
        import time

        def spin():
            while True:
                time.sleep(0)

        for _ in range({threads}):
            threading.Thread(target=spin).start()  # not daemons: the run's end stops them
        spin()
    """,
    )
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "0.5", timeout=30)
    assert done.returncode == 0, done.stderr
    assert summary(done.stderr).ended == "stopped at --duration 0.5 s"
    assert summary(done.stderr).simulated == pytest.approx(0.5, abs=1e-3)


def test_a_run_that_only_reads_the_clock_ends_on_a_tick_at_its_duration(tmp_path):
    # Clock reads make no tick of their own; the one that reaches the
    # duration ends the run on a tick exactly there.
    program = write_program(tmp_path, "import time\nwhile True:\n    time.monotonic()\n")
    trace = tmp_path / "run.csv"
    done = run_sim(program, "--world", open_world(tmp_path), "--fast", "--duration", "0.5", "--trace", trace)
    assert done.returncode == 0, done.stderr
    assert read_trace(trace)[-1]["time"] == "0.5000"


# --- device reads take time, and only during a run ---

# Each device read, and the register reads it is made of: the yaw rate
# reads the gyroscope's three channels.
DEVICE_READS = {
    "analog": (lambda: hal.AnalogSensor(2).read, 1),
    "digital": (lambda: hal.DigitalSensor(1).read, 1),
    "encoder": (lambda: hal.Motor(0).get_position, 1),
    "bemf": (lambda: hal.Motor(0).get_bemf, 1),
    "yaw rate": (lambda: hal.IMU().get_yaw_rate, 3),
}


@pytest.mark.parametrize("device", list(DEVICE_READS))
def test_a_thousand_device_reads_move_the_fast_clock_by_a_tenth_of_a_second_each(robot, device):
    make, registers = DEVICE_READS[device]

    def poll():
        read = make()
        started = sim.now()
        for _ in range(1000):
            read()
        return sim.now() - started

    assert robot.run(poll).value == pytest.approx(0.1 * registers, abs=1e-9)


def _returns():
    time.sleep(0.5)


def _runs_on():
    while True:
        time.sleep(0.1)


def _raises():
    time.sleep(0.5)
    raise KeyError("lost")


@pytest.mark.parametrize("code", [_returns, _runs_on, _raises], ids=["returns", "stopped", "raises"])
def test_device_reads_after_a_run_take_no_simulated_time(robot, code):
    try:
        robot.run(code, duration=1.0)
    except KeyError:
        pass
    before = robot.now()
    for make, _registers in DEVICE_READS.values():
        make()()
    assert robot.now() == before


class _Seconds(float):
    """A float of a kind of its own, as numpy's are."""


@pytest.mark.parametrize(
    ("seconds", "passed"),
    [(0.25, 0.25), (2, 2.0), (fractions.Fraction(1, 8), 0.125), (_Seconds(0.5), 0.5), (0.0, READ_QUANTUM)],
    ids=["float", "int", "fraction", "float subclass", "zero"],
)
def test_a_sleep_moves_the_fast_clock_by_any_real_number_of_seconds(robot, seconds, passed):
    def nap():
        before = sim.now()
        time.sleep(seconds)
        return sim.now() - before

    assert robot.run(nap).value == pytest.approx(passed, abs=1e-9)


@pytest.mark.parametrize(
    ("seconds", "error"),
    [
        (True, TypeError),
        ("1", TypeError),
        (None, TypeError),
        (-0.5, ValueError),
        (-1, ValueError),
        (math.nan, ValueError),
        (math.inf, ValueError),
        (1e300, ValueError),
    ],
)
def test_a_sleep_of_no_duration_raises_and_leaves_the_fast_clock_alone(robot, seconds, error):
    def nap():
        before = sim.now()
        with pytest.raises(error):
            time.sleep(seconds)
        return sim.now() - before

    assert robot.run(nap).value == 0.0


# --- threads in fast time, from Python (the robot_sim fixture) ---


@pytest.fixture
def robot(robot_sim):
    """robot_sim with a robot on an open table."""
    robot_sim.attach(sim.World(table=(300.0, 300.0), start=(150.0, 150.0, 0.0)))
    return robot_sim


@pytest.fixture
def release():
    """An event that threads of a test may wait on; set after the test."""
    event = threading.Event()
    yield event
    event.set()


def _start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def _sleeps_overlap(seen, release):
    def pace(name, period, times):
        for _ in range(times):
            time.sleep(period)
        seen[name] = sim.now()

    _start(pace, "quarters", 0.25, 4)
    _start(pace, "long", 1.5, 1)
    time.sleep(2.0)
    seen["main"] = sim.now()


def _a_thread_waits_on_an_event(seen, release):
    _start(release.wait)  # takes part from its start, never sleeps
    for _ in range(3):
        time.sleep(1.0)
    seen["main"] = sim.now()


def _a_thread_computes_without_sleeping(seen, release):
    def compute():
        while not release.is_set():
            pass

    _start(compute)
    time.sleep(1.0)
    seen["main"] = sim.now()


def _a_lock_is_held_across_a_sleep(seen, release):
    lock = threading.Lock()

    def hold():
        with lock:
            time.sleep(1.0)

    def take():
        with lock:
            seen["taken"] = sim.now()

    holder = _start(hold)
    time.sleep(0.1)
    taker = _start(take)
    holder.join()
    taker.join()


def _the_program_joins_a_sleeping_thread(seen, release):
    def count():
        for _ in range(10):
            time.sleep(0.1)

    _start(count).join()
    seen["main"] = sim.now()


@pytest.mark.parametrize(
    "scenario, expected",
    [
        pytest.param(_sleeps_overlap, {"quarters": 1.0, "long": 1.5, "main": 2.0}, id="sleeps overlap"),
        pytest.param(_a_thread_waits_on_an_event, {"main": 3.0}, id="a thread waits on an event"),
        pytest.param(_a_thread_computes_without_sleeping, {"main": 1.0}, id="a thread computes"),
        pytest.param(_a_lock_is_held_across_a_sleep, {"taken": 1.0}, id="a lock held across a sleep"),
        pytest.param(_the_program_joins_a_sleeping_thread, {"main": 1.0}, id="the program joins a thread"),
    ],
)
def test_threads_share_the_simulated_clock(robot, release, scenario, expected):
    seen = {}
    outcome = robot.run(scenario, seen, release, duration=10.0)
    assert not outcome.stopped
    assert seen == pytest.approx(expected, abs=2e-3)


def test_a_thread_started_during_a_run_takes_part_from_its_start(robot):
    # The new thread works a while before its first clock read, long enough
    # for the interpreter to switch to the program's thread: the program's
    # sleep must wait for that read, which then comes at the run's start.
    seen = []

    def work_then_read():
        started = time.thread_time()  # CPU time, which fast time leaves alone
        while time.thread_time() - started < 0.01:
            pass
        seen.append(time.monotonic())

    def program():
        _start(work_then_read)
        time.sleep(0.1)

    robot.run(program, duration=1.0)
    assert seen == [pytest.approx(0.0, abs=1e-3)]


def test_threads_due_at_the_same_time_wake_in_the_order_they_fell_asleep(robot):
    # A falls asleep at 0 s, B at 0.25 s; both are due at 0.5, 1.0 and 1.5 s.
    woke = []

    def naps(name, lengths):
        for length in lengths:
            time.sleep(length)
            woke.append(name)

    def program():
        _start(naps, "A", (0.5, 0.5, 0.5))
        time.sleep(0.25)
        _start(naps, "B", (0.25, 0.5, 0.5))
        time.sleep(2.0)

    robot.run(program, duration=10.0)
    assert "".join(woke) == "ABABAB"


# --- the end of the run ---


def test_threads_still_running_at_the_duration_end_quietly(robot, monkeypatch):
    uncaught, pollers, ended = [], [], []
    monkeypatch.setattr(threading, "excepthook", uncaught.append)

    def poll():
        try:
            while True:
                time.sleep(0.02)
        finally:
            ended.append("poller")

    def program():
        pollers.append(_start(poll))
        while True:
            time.sleep(0.1)

    outcome = robot.run(program, duration=1.0)
    assert outcome.stopped and outcome.simulated == pytest.approx(1.0, abs=1e-6)
    pollers[0].join(timeout=10)
    assert not pollers[0].is_alive()
    assert ended == ["poller"] and uncaught == []


def test_a_thread_asleep_when_the_program_returns_wakes_and_goes_on(robot):
    woke = threading.Event()

    def nap():
        time.sleep(100.0)
        woke.set()

    def program():
        _start(nap)
        time.sleep(1.0)

    outcome = robot.run(program)
    assert not outcome.stopped
    assert robot.now() == pytest.approx(1.0, abs=1e-3)  # nobody waited for the nap
    assert woke.wait(timeout=10)


def test_time_functions_taken_during_a_run_act_as_the_time_module_later(robot):
    taken = {}

    def first():
        from time import monotonic, sleep

        taken.update(sleep=sleep, monotonic=monotonic)
        time.sleep(0.5)

    def second():
        taken["sleep"](2.0)  # follows this run, which has no end of its own
        return taken["monotonic"]()

    robot.run(first, duration=1.0)
    outcome = robot.run(second)
    assert outcome.value == pytest.approx(2.5, abs=1e-3)
    before = robot.now()
    assert abs(taken["monotonic"]() - time.monotonic()) < 60  # the host's clock again
    assert robot.now() == before
