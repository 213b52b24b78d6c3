"""The runner's costs side by side with their floors (make bench).

Every figure is CPU time (user + system, of the process and the threads it
ran), measured in one run of this script in alternated rounds, so that a
slower or faster stretch of a shared machine falls on both sides of a
ratio alike; the report gives medians, and each ratio is the median of the
per-round ratios.

- start-up: ``python -m tarvik.sim PROGRAM --world W --fast --duration 1``
  on a trivial program (it sleeps 10 ms at a time), ``python -c "import
  tarvik.sim"`` and ``python -c "import tarvik.hal"``, each against a bare
  interpreter (``python -c pass``). Targets: 2.5x, 2x, 1.5x.
- one poll of a typical program (three sensor reads, one motor command,
  one ``time.sleep(0.01)``), timed inside the program over many polls:
  under the runner's fast time, against the same program on a do-nothing
  C module with the same API (this script writes and compiles it; its
  ``sleep`` does nothing either), and beside the same loop driving the
  world directly (``time.sleep`` replaced by ``_sim.pass_time``: the
  world's own work). Once on one thread, once on several (each polls; the
  CPU is per poll of any thread). Target: 2 us per poll.
- ``AnalogSensor.read()`` with the benchmark world attached (manual clock),
  against a pybind11 no-op call of the same shape (bench_bindings.py's
  module). Target: 1.5x.
- a sweep of 200 runs (4 worlds x 50 seeds, 30 simulated seconds each):
  runs per second of real time at ``--jobs 1`` and ``--jobs N``.

With ``--compare DIR``, the runner's figures are measured for a second
build too, the tarvik installed in DIR (``pip install --target DIR``), in
the same alternated rounds, and given as ratios to this build's.

    .venv/bin/python bench/bench_runner.py [--rounds N] [--polls N] [--threads N]
        [--sweep-rounds N] [--jobs N] [--no-sweep] [--only PART] [--compare DIR]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit
from pathlib import Path

from bench_sweep import PROGRAM as SWEEP_PROGRAM
from box_world import BOX_WORLD

PY = sys.executable

# The start-up's trivial program.
TRIVIAL = """\
import time

while True:
    time.sleep(0.01)
"""

# The typical program: argv polls (on argv threads), then the CPU time per
# poll on standard output. The clock it reads, process_time, is not one
# that fast time replaces.
POLLER = """\
import sys
import threading
import time

from tarvik import hal

polls, threads = int(sys.argv[1]), int(sys.argv[2])


def poll(motor_port):
    motor = hal.Motor(motor_port)
    left_eye, right_eye, front = hal.AnalogSensor(0), hal.AnalogSensor(1), hal.AnalogSensor(2)
    for _ in range(polls):
        near = front.read() > 450
        left_on, right_on = left_eye.read() < 512, right_eye.read() < 512
        motor.set_speed(-30 if near else 40 + 10 * (left_on != right_on))
        time.sleep(0.01)


started = time.process_time()
others = [threading.Thread(target=poll, args=(n % 2,)) for n in range(1, threads)]
for thread in others:
    thread.start()
poll(0)
for thread in others:
    thread.join()
print((time.process_time() - started) / (polls * threads) * 1e9, flush=True)
"""

# The do-nothing module: tarvik.hal's classes the typical program uses,
# with methods that check their arguments as the bound ones do and do
# nothing else, and a sleep of the same kind.
STUB_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    int port;
} Device;

static int device_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    (void)kwargs;
    return PyArg_ParseTuple(args, "i", &((Device *)self)->port) ? 0 : -1;
}

static PyObject *device_read(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyLong_FromLong(0);
}

static PyObject *motor_set_speed(PyObject *self, PyObject *speed) {
    (void)self;
    long value = PyLong_AsLong(speed);
    if (value == -1 && PyErr_Occurred()) return NULL;
    Py_RETURN_NONE;
}

static PyObject *motor_off(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyObject *stub_sleep(PyObject *module, PyObject *seconds) {
    (void)module;
    double value = PyFloat_AsDouble(seconds);
    if (value == -1.0 && PyErr_Occurred()) return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef sensor_methods[] = {{"read", device_read, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static PyMethodDef motor_methods[] = {
    {"set_speed", motor_set_speed, METH_O, NULL}, {"off", motor_off, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

static PyType_Slot analog_slots[] = {{Py_tp_init, device_init}, {Py_tp_methods, sensor_methods}, {0, NULL}};
static PyType_Slot digital_slots[] = {{Py_tp_init, device_init}, {Py_tp_methods, sensor_methods}, {0, NULL}};
static PyType_Slot motor_slots[] = {{Py_tp_init, device_init}, {Py_tp_methods, motor_methods}, {0, NULL}};
static PyType_Spec specs[] = {
    {"hal.AnalogSensor", sizeof(Device), 0, Py_TPFLAGS_DEFAULT, analog_slots},
    {"hal.DigitalSensor", sizeof(Device), 0, Py_TPFLAGS_DEFAULT, digital_slots},
    {"hal.Motor", sizeof(Device), 0, Py_TPFLAGS_DEFAULT, motor_slots},
};
static const char *names[] = {"AnalogSensor", "DigitalSensor", "Motor"};

static PyMethodDef module_methods[] = {{"sleep", stub_sleep, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "hal", NULL, -1, module_methods};

PyMODINIT_FUNC PyInit_hal(void) {
    PyObject *m = PyModule_Create(&module);
    if (m == NULL) return NULL;
    for (int i = 0; i < 3; ++i) {
        PyObject *type = PyType_FromSpec(&specs[i]);
        if (type == NULL || PyModule_AddObject(m, names[i], type) < 0) {
            Py_XDECREF(type);
            Py_DECREF(m);
            return NULL;
        }
    }
    return m;
}
"""

# Runs a program on the stub: its tarvik.hal, and time.sleep its sleep.
STUB_HARNESS = """\
import runpy, sys, time
sys.path.insert(0, sys.argv.pop(1))
from tarvik import hal
time.sleep = hal.sleep
sys.argv.pop(0)
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# Runs a program on the world itself: the benchmark world attached on the
# manual clock, reads taking their fast-time quantum, time.sleep the
# world's own pass_time.
WORLD_HARNESS = """\
import runpy, sys, time
from tarvik import _sim, sim
from tarvik.sim.fasttime import READ_QUANTUM
sim.use_manual_clock(0.0)
sim.attach(sim.load_world(sys.argv.pop(1)))
_sim.set_read_quantum(READ_QUANTUM)
time.sleep = _sim.pass_time
sys.argv.pop(0)
runpy.run_path(sys.argv[0], run_name="__main__")
"""

SWEEP_WORLDS, SWEEP_SEEDS, SWEEP_DURATION = 4, 50, 30.0

PARTS = ("startup", "polls", "reads", "sweep")
Env = dict[str, str] | None  # a process's environment (None: this one's)
Command = tuple[list[str], Env]


def cpu_of(command: Command, folder: Path) -> tuple[float, str]:
    """(CPU seconds, standard output) of one process; its children waited
    for count in."""
    argv, env = command
    with open(folder / "out", "w+") as out, open(folder / "err", "w+") as err:
        process = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        _pid, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            raise SystemExit(f"{argv[:4]} failed ({process.returncode}):\n{err.read()[-2000:]}")
        out.seek(0)
        return usage.ru_utime + usage.ru_stime, out.read()


def wall_of(command: Command) -> float:
    argv, env = command
    started = timeit.default_timer()
    done = subprocess.run(argv, capture_output=True, text=True, check=False, env=env)
    elapsed = timeit.default_timer() - started
    if done.returncode != 0:
        raise SystemExit(f"{argv[:4]} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return elapsed


def median_ratio(rounds: list[dict[str, float]], name: str, floor: str) -> float:
    return statistics.median(r[name] / r[floor] for r in rounds)


def median_of(rounds: list[dict[str, float]], name: str) -> float:
    return statistics.median(r[name] for r in rounds)


def alternate(commands: dict[str, Command], rounds: int, folder: Path, value) -> list[dict[str, float]]:
    """``value(cpu, stdout)`` of each command, round after round, the order
    turning by one each round."""
    names = list(commands)
    for name in names:  # warm the file caches
        cpu_of(commands[name], folder)
    results = []
    for n in range(rounds):
        order = names[n % len(names) :] + names[: n % len(names)]
        results.append({name: value(*cpu_of(commands[name], folder)) for name in order})
    return results


def build_stub(folder: Path) -> Path:
    """The do-nothing module, compiled as tarvik.hal in a folder of its own."""
    package = folder / "stub" / "tarvik"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    source = folder / "stub_hal.c"
    source.write_text(STUB_C)
    target = package / f"hal{sysconfig.get_config_var('EXT_SUFFIX')}"
    include = sysconfig.get_paths()["include"]
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", f"-I{include}", str(source), "-o", str(target)], check=True)
    return folder / "stub"


def startup(folder: Path, world: Path, rounds: int, builds: dict[str, Env]) -> None:
    program = folder / "trivial.py"
    program.write_text(TRIVIAL)
    commands: dict[str, Command] = {"bare": ([PY, "-c", "pass"], None)}
    for build, env in builds.items():
        commands[f"hal{build}"] = ([PY, "-c", "import tarvik.hal"], env)
        commands[f"sim{build}"] = ([PY, "-c", "import tarvik.sim"], env)
        runner = [PY, "-m", "tarvik.sim", str(program), "--world", str(world), "--fast", "--duration", "1"]
        commands[f"runner{build}"] = (runner, env)
    results = alternate(commands, rounds, folder, lambda cpu, _out: cpu)
    print(f"start-up, CPU ms (median of {rounds} alternated rounds):")
    print(f"  bare interpreter, python -c pass:          {median_of(results, 'bare') * 1e3:6.1f}")
    rows = [
        ("import tarvik.hal", "hal", 1.5),
        ("import tarvik.sim", "sim", 2.0),
        ("runner, trivial program, --duration 1", "runner", 2.5),
    ]
    for label, name, target in rows:
        for build in builds:
            print(
                f"  {label + build + ':':42} {median_of(results, name + build) * 1e3:6.1f} = "
                f"{median_ratio(results, name + build, 'bare'):.2f} x bare (target <= {target:g})"
                + (f"; this build takes {median_ratio(results, name, name + build):.2f} x it" if build else "")
            )


def polls(folder: Path, world: Path, stub: Path, rounds: int, count: int, threads: int, builds: dict[str, Env]) -> None:
    program = folder / "poller.py"
    program.write_text(POLLER)
    (folder / "stub_harness.py").write_text(STUB_HARNESS)
    (folder / "world_harness.py").write_text(WORLD_HARNESS)
    for n in sorted({1, threads}):
        args = [str(count), str(n)]
        duration = f"{count * 0.01 + 60:g}"  # the program ends before
        runner = [PY, "-m", "tarvik.sim", str(program), "--world", str(world), "--fast", "--duration", duration]
        commands: dict[str, Command] = {
            f"runner{build}": ([*runner, "--", *args], env) for build, env in builds.items()
        }
        commands["stub"] = ([PY, str(folder / "stub_harness.py"), str(stub), str(program), *args], None)
        if n == 1:
            commands["world"] = ([PY, str(folder / "world_harness.py"), str(world), str(program), *args], None)
        results = alternate(commands, rounds, folder, lambda _cpu, out: float(out.split()[-1]))
        on = "one thread" if n == 1 else f"{n} threads"
        print(f"one poll ({count} polls on {on}), CPU ns per poll (median of {rounds} alternated rounds):")
        print(f"  the do-nothing stub:                       {median_of(results, 'stub'):6.0f}")
        if "world" in results[0]:
            print(
                f"  the world driven directly (its work):      {median_of(results, 'world'):6.0f} = "
                f"{median_ratio(results, 'world', 'stub'):.2f} x stub"
            )
        for build in builds:
            name = f"runner{build}"
            print(
                f"  {'the runner, fast time' + build + ':':42} {median_of(results, name):6.0f} = "
                f"{median_ratio(results, name, 'stub'):.2f} x stub (target <= 2000 ns)"
                + (f"; this build takes {median_ratio(results, 'runner', name):.2f} x it" if build else "")
            )


def analog_read(world: Path, rounds: int, calls: int) -> None:
    from bench_bindings import load_noop, per_call_ns

    from tarvik import hal, sim

    noop = load_noop().Noop()
    sim.use_manual_clock(0.0)
    sim.attach(sim.load_world(str(world)))
    print(f"AnalogSensor.read() with the benchmark world, manual clock (median of {rounds} rounds of {calls} calls):")
    for label, port in (("line sensor", 0), ("range sensor", 2)):
        read, floor = hal.AnalogSensor(port).read, noop.read_reading
        per_call_ns("f()", read, calls)
        ratios, reads, floors = [], [], []
        for _ in range(rounds):
            a = per_call_ns("f()", floor, calls)
            b = per_call_ns("f()", read, calls)
            c = per_call_ns("f()", floor, calls)
            reads.append(b)
            floors.append((a + c) / 2)
            ratios.append(b / floors[-1])
        print(
            f"  {label + ':':14} {statistics.median(reads):6.1f} ns, no-op {statistics.median(floors):5.1f} ns = "
            f"{statistics.median(ratios):.2f} x (target <= 1.5)"
        )
    sim.detach()
    sim.use_steady_clock()


def sweeps(folder: Path, rounds: int, jobs: int, builds: dict[str, Env]) -> None:
    program = folder / "sweep_robot.py"
    program.write_text(SWEEP_PROGRAM)
    command = [PY, "-m", "tarvik.sim.sweep", str(program)]
    for n in range(SWEEP_WORLDS):
        world = folder / f"box{n}.toml"
        world.write_text(BOX_WORLD.format(name=f"benchmark box {n}", x=40.0 + 15 * n, heading=0.1 * n))
        command += ["--world", str(world)]
    runs = SWEEP_WORLDS * SWEEP_SEEDS
    kinds = [(build, j) for build in builds for j in (1, jobs)]
    for build in builds:
        warm = [*command, "--seeds", "2", "--duration", "1", "--out", str(folder / "warm.csv")]
        wall_of((warm, builds[build]))
    command += ["--seeds", str(SWEEP_SEEDS), "--duration", f"{SWEEP_DURATION:g}"]
    times: dict[tuple[str, int], list[float]] = {kind: [] for kind in kinds}
    for _ in range(rounds):
        for build, j in kinds:
            out = folder / f"jobs{j}.csv"
            times[build, j].append(wall_of(([*command, "--jobs", str(j), "--out", str(out)], builds[build])))
    print(
        f"sweep of {runs} runs ({SWEEP_WORLDS} worlds x {SWEEP_SEEDS} seeds, {SWEEP_DURATION:g} s simulated each; "
        f"median of {rounds} alternated rounds):"
    )
    for build, j in kinds:
        wall = statistics.median(times[build, j])
        line = f"  --jobs {j}{build}: {wall:6.2f} s = {runs / wall:6.1f} runs/s"
        if build:
            mine = statistics.median(times["", j])
            line += f"; this build runs {wall / mine:.2f} x as many a second"
        print(line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15, help="alternated rounds of start-up and reads (default 15)")
    parser.add_argument("--poll-rounds", type=int, default=7, help="alternated rounds of the polls (default 7)")
    parser.add_argument("--polls", type=int, default=20000, help="polls per thread in a poll round (default 20000)")
    parser.add_argument("--threads", type=int, default=3, help="threads of the several-thread poll (default 3)")
    parser.add_argument("--calls", type=int, default=20000, help="calls per timed loop of the reads (default 20000)")
    parser.add_argument("--sweep-rounds", type=int, default=3, help="alternated rounds of the sweeps (default 3)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1), help="N of --jobs N (default 4)")
    parser.add_argument("--no-sweep", action="store_true", help="leave out the sweeps")
    parser.add_argument(
        "--only",
        action="append",
        choices=PARTS,
        help="measure this part only (repeat for several; default: all but those left out)",
    )
    parser.add_argument(
        "--compare",
        metavar="DIR",
        help="also measure the tarvik installed in DIR (pip install --target DIR), beside this interpreter's",
    )
    args = parser.parse_args()
    builds: dict[str, Env] = {"": None}
    if args.compare:
        path = os.pathsep.join(filter(None, [os.path.abspath(args.compare), os.environ.get("PYTHONPATH")]))
        builds[f" [{Path(args.compare).name}]"] = {**os.environ, "PYTHONPATH": path}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        world = folder / "bench.toml"
        world.write_text(BOX_WORLD.format(name="benchmark box", x=60.0, heading=0.3))
        parts = args.only or [part for part in PARTS if not (part == "sweep" and args.no_sweep)]
        if "startup" in parts:
            startup(folder, world, args.rounds, builds)
        if "polls" in parts:
            polls(folder, world, build_stub(folder), args.poll_rounds, args.polls, args.threads, builds)
        if "reads" in parts:
            analog_read(world, args.rounds, args.calls)
        if "sweep" in parts:
            sweeps(folder, args.sweep_rounds, args.jobs, builds)


if __name__ == "__main__":
    main()
