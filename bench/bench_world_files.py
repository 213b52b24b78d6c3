"""World files, hostile and big.

1. The loader's worst time on hostile files: the corpus in
   fuzz/corpus/world_files (deep nesting, huge integers, long dotted keys,
   values of the wrong kind) and files of about 1 MB made here (long arrays,
   many tables, keys, dotted keys, strings, and a table of valid walls whose
   last one is wrong). Each must give a ValueError naming the file (and a key
   or a line), in under 1 s.
2. Big tables: loading and attaching 100,000 short walls from a file (under
   3 s together), and 10,000 short walls against 10,000 walls that span the
   table: attach, and the cost of a tick while the robot drives among them.
3. Memory: the peak memory of loading a 4 MB file (blank lines, comments,
   walls as [[walls]] tables or one inline array, blank lines the scan
   reads), beyond the interpreter's own, in a process of its own: a small
   multiple of the file's size, whatever it holds.

    .venv/bin/python bench/bench_world_files.py [--write-corpus]

--write-corpus writes the corpus's small files (it is made by this script).
"""

from __future__ import annotations

import math
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tarvik import hal, sim

CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "world_files"
BUDGET = 1.0  # s, any malformed file up to 1 MB
MB = 1_000_000

WALL = "[[walls]]\nx1 = {:.2f}\ny1 = {:.2f}\nx2 = {:.2f}\ny2 = {:.2f}\n"


def fill(unit: str, head: str = "", tail: str = "", size: int = MB) -> str:
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


def walls_text(count: int, inline: bool, rng: random.Random) -> str:
    """``count`` short walls scattered over a 2000 x 2000 cm table, clear
    of the start at its centre."""
    out = ["table = [2000.0, 2000.0]\nstart = [1000.0, 1000.0, 0.0]\n"]
    if inline:
        out.append("walls = [\n")
    made = 0
    while made < count:
        x, y = rng.uniform(0, 1990), rng.uniform(0, 1990)
        if abs(x - 1000) < 40 and abs(y - 1000) < 40:
            continue
        angle = rng.uniform(0, 2 * math.pi)
        x2, y2 = x + 8 * math.cos(angle), y + 8 * math.sin(angle)
        if inline:
            out.append(f"  {{x1 = {x:.2f}, y1 = {y:.2f}, x2 = {x2:.2f}, y2 = {y2:.2f}}},\n")
        else:
            out.append(WALL.format(x, y, x2, y2))
        made += 1
    if inline:
        out.append("]\n")
    return "".join(out)


def small_cases() -> dict[str, str]:
    """The corpus: hostile files of up to about 100 kB."""
    sensor = "[[sensors]]\nport = 0\nmount_x = 0\nmount_y = 0\nkind = "
    return {
        "nested_arrays_497.toml": "table = " + "[" * 497 + "]" * 497 + "\n",
        "nested_arrays_50000.toml": "table = " + "[" * 50_000 + "]" * 50_000 + "\n",
        "nested_inline_tables.toml": "name = " + "{ a = " * 3000 + "1" + " }" * 3000 + "\n",
        "nested_in_a_wall.toml": "walls = [" + "{ x1 = [" * 2000 + "]}" * 2000 + "]\n",
        "sensor_kind_array.toml": sensor + "['range']\n",
        "sensor_kind_table.toml": sensor + "{ range = true }\n",
        "huge_int.toml": "seed = " + "9" * 5000 + "\n",
        "huge_negative_int_in_a_wall.toml": "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = -" + "1" * 4400 + "\n",
        "huge_hex.toml": "seed = 0x" + "f" * 5000 + "\n",
        "huge_float.toml": "wheel_radius = " + "9" * 5000 + ".5\n",
        "dotted_key_40k.toml": "table" + ".a" * 20_000 + " = 1\n",
        "dotted_key_16k.toml": "a" + ".a" * 8000 + " = 1\n",
        "dotted_header_40k.toml": "[table" + ".a" * 20_000 + "]\nx = 1\n",
        "dotted_keys_many.toml": "".join(f"name.b.c.d.e.f.g.k{i} = 1\n" for i in range(2000)),
        "long_key.toml": "x" * 100_000 + " = 1\n",
        "long_array.toml": "table = [" + "0, " * 20_000 + "0]\n",
        "wrong_kinds.toml": "drive = ['mecanum']\nname = { a = 1 }\ntable = 'big'\nseed = 1979-05-27\n",
        "unterminated_string.toml": 'name = "' + "a" * 50_000 + "\n",
        "unterminated_array.toml": "table = [" + "1, " * 1000 + "\n",
        "control_characters.toml": "name = 'a\x00b'\n",
    }


def big_cases(rng: random.Random) -> dict[str, str]:
    """Files of about 1 MB, made afresh."""
    walls = walls_text(15_500, False, rng)
    inline = walls_text(16_500, True, rng)
    return {
        "walls_last_one_wrong (1 MB)": walls + "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 'a'\n",
        "inline_walls_last_one_wrong (1 MB)": inline[:-2] + "{x1 = 0, y1 = 0, x2 = 1, y2 = 1, w = 2}]\n",
        "inline_walls_escaped_name_at_the_end (1 MB)": inline + 'name = "caf\\u00e9"\nseed = -1\n',
        # plain to the end, where rtoml refuses a repeated key and tomllib says where
        "walls_repeated_key_at_the_end (1 MB)": walls + "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\ny2 = 1\n",
        # plain to the end, where an escape of TOML 1.1 sends all of it to the scan and tomllib
        "walls_newer_escape_at_the_end (1 MB)": walls + '[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = "\\e"\n',
        "long_fraction (1 MB)": fill("1", "wheel_radius = 0.", "\nseed = -1\n"),
        "empty_walls (1 MB)": fill("{},", "walls = [", "{}]\n"),
        "int_array (1 MB)": fill("0,", "table = [", "0]\n"),
        "nested_arrays (1 MB)": "table = " + "[" * (MB // 2) + "]" * (MB // 2) + "\n",
        "tables (1 MB)": "".join(f"[t{i}]\n" for i in range(MB // 9)),
        "array_tables (1 MB)": fill("[[walls]]\n"),
        "distinct_keys (1 MB)": "".join(f"k{i} = 1\n" for i in range(MB // 10)),
        "dotted_keys_8_parts (1 MB)": "".join(f"name.b.c.d.e.f.g.k{i} = 1\n" for i in range(MB // 28)),
        "escaped_keys_in_walls (1 MB)": fill('[[walls]]\n"\\u0061" = 1\n'),
        "dates_in_walls (1 MB)": fill("[[walls]]\nx1 = 1979-05-27\n"),
        "escaped_string (1 MB)": fill("\\n", 'name = "', '"\nseed = -1\n'),
        "multi_line_string (1 MB)": fill("a\n", 'name = """', '"""\nseed = -1\n'),
        "comments (1 MB)": fill("# a comment\n", "", "seed = -1\n"),
        "inline_table_keys (1 MB)": "name = {" + ", ".join(f"k{i} = 1" for i in range(MB // 12)) + "}\n",
    }


def timed_load(path: Path) -> tuple[float, str]:
    """Seconds to the loader's answer (median of 3), and the answer."""
    times = []
    answer = ""
    for _ in range(3):
        start = time.perf_counter()
        try:
            answer = f"loaded: {sim.load_world(path)!r}"
        except ValueError as error:
            answer = str(error)
            assert answer.startswith(f"{path}: "), answer[:200]
        times.append(time.perf_counter() - start)
    return statistics.median(times), answer[len(str(path)) + 2 :]


def fuzz_cases(folder: Path) -> float:
    rng = random.Random(18)
    files = sorted(CORPUS.glob("*.toml"))
    for name, text in big_cases(rng).items():
        path = folder / name
        path.write_text(text, encoding="utf-8")
        files.append(path)
    print(f"== the loader on {len(files)} hostile world files (median of 3 loads each)")
    rows = []
    for path in files:
        seconds, answer = timed_load(path)
        size = path.stat().st_size
        rows.append((seconds, path.name, size, answer))
    for seconds, name, size, answer in sorted(rows, reverse=True):
        print(f"  {seconds * 1000:8.1f} ms  {size / 1000:7.0f} kB  {name:45.45s} {answer[:70]}")
    worst = max(rows)
    verdict = "within" if worst[0] < BUDGET else "OVER"
    print(f"  worst: {worst[0]:.3f} s ({worst[1]}), {verdict} the {BUDGET:.0f} s budget")
    return worst[0]


def spanning_text(count: int, spacing: float = 40.0) -> tuple[str, float]:
    """``count`` walls from border to border in two crossing families at
    +-45 degrees ``spacing`` cm apart; the start at the table's centre is in
    the middle of a diamond-shaped room."""
    side = (count // 2) * spacing / math.sqrt(2)
    step = spacing * math.sqrt(2)
    out = [f"table = [{side!r}, {side!r}]\nstart = [{side / 2!r}, {side / 2!r}, 0.3]\nwalls = [\n"]
    for k in range(count // 2):
        d = -side + (k + 0.5) * step
        a = (d, 0.0, side, side - d) if d >= 0 else (0.0, -d, side + d, side)
        e = (k + 0.5) * step
        b = (0.0, e, e, 0.0) if e <= side else (e - side, side, side, e - side)
        for x1, y1, x2, y2 in (a, b):
            out.append(f"  {{x1 = {x1!r}, y1 = {y1!r}, x2 = {x2!r}, y2 = {y2!r}}},\n")
    out.append("]\n")
    return "".join(out), side


def drive_cost(world: sim.World, seconds: float) -> float:
    """Seconds of CPU per tick of sim.advance with the robot driving among
    the walls, turning and backing off every half second (ticks of 0.05 s)."""
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)  # a motor stops when its object goes
    moves = [(100, 100), (-60, 60), (100, 40), (-100, -100), (40, 100), (80, -80)]
    start = time.process_time()
    for i in range(int(seconds / 0.5)):
        speeds = moves[(i * 7) % len(moves)]
        left.set_speed(speeds[0])
        right.set_speed(speeds[1])
        sim.advance(0.5)
    cost = (time.process_time() - start) / (seconds / 0.05)
    assert len(set(sim.path())) > 50, "the robot did not drive"
    left.off()
    right.off()
    sim.detach()
    return cost


def attach_cost(world: sim.World) -> float:
    times = []
    for _ in range(3):
        start = time.perf_counter()
        sim.attach(world)
        times.append(time.perf_counter() - start)
        sim.detach()
    return statistics.median(times)


def big_tables(folder: Path) -> None:
    rng = random.Random(4)
    sim.use_manual_clock()
    print("== big tables")
    path = folder / "short_walls_100k.toml"
    path.write_text(walls_text(100_000, False, rng))
    start = time.perf_counter()
    world = sim.load_world(path)
    loaded = time.perf_counter()
    sim.attach(world)
    attached = time.perf_counter()
    sim.detach()
    print(
        f"  100,000 short walls, [[walls]] tables ({path.stat().st_size / MB:.1f} MB): "
        f"load {loaded - start:.2f} s + attach {attached - loaded:.2f} s = {attached - start:.2f} s (budget 3 s)"
    )

    short_path = folder / "short_walls_10k.toml"
    short_path.write_text(walls_text(10_000, True, rng))
    spanning, side = spanning_text(10_000)
    spanning_path = folder / "spanning_walls_10k.toml"
    spanning_path.write_text(spanning)
    short_world = sim.load_world(short_path)
    spanning_world = sim.load_world(spanning_path)
    short_attach, spanning_attach = attach_cost(short_world), attach_cost(spanning_world)
    short_tick, spanning_tick = drive_cost(short_world, 60.0), drive_cost(spanning_world, 60.0)
    print(f"  10,000 walls: short on a 20 m table | spanning a {side / 100_000:.2f} km table | spanning / short")
    print(
        f"    attach          {short_attach * 1000:8.1f} ms | {spanning_attach * 1000:8.1f} ms | "
        f"{spanning_attach / short_attach:4.1f}x (budget 5x)"
    )
    print(
        f"    tick (advance)  {short_tick * 1e6:8.1f} us | {spanning_tick * 1e6:8.1f} us | "
        f"{spanning_tick / short_tick:4.1f}x (budget 5x)"
    )


# Loads the file in argv[1] and prints the peak resident memory (kB) beyond
# what the interpreter had before: the process's high-water mark (Linux's,
# which starts afresh with the program, unlike ru_maxrss).
_PEAK = """
import re, sys
from tarvik import sim
def high_water():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\\s*(\\d+)", status.read())[1])
before = high_water()
try:
    sim.load_world(sys.argv[1])
except ValueError:
    pass
print(high_water() - before)
"""


def peak_memory(folder: Path, size: int = 4 * MB) -> None:
    rng = random.Random(7)
    walls = walls_text(size // 58, False, rng)
    inline = walls_text(size // 58, True, rng)
    shapes = {
        "blank lines": fill("\n", "", "seed = 1\n", size),
        "comments": fill("# a comment\n", "", "seed = 1\n", size),
        "[[walls]] tables": walls,
        "an inline array of walls": inline,
        "blank lines, then a date (the scan)": fill("\n", "", "seed = 1979-05-27\n", size),
    }
    print(f"== peak memory of a load beyond the interpreter's own, files of {size / MB:.0f} MB")
    for name, text in shapes.items():
        path = folder / "memory.toml"
        path.write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, "-c", _PEAK, str(path)], capture_output=True, text=True, check=True)
        peak = int(done.stdout) * 1000
        print(f"  {peak / MB:7.1f} MB  {peak / path.stat().st_size:5.1f}x the file  {name}")


def main() -> int:
    if "--write-corpus" in sys.argv[1:]:
        CORPUS.mkdir(parents=True, exist_ok=True)
        for name, text in small_cases().items():
            (CORPUS / name).write_text(text, encoding="utf-8")
        print(f"wrote {len(small_cases())} files to {CORPUS}")
        return 0
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        worst = fuzz_cases(folder)
        big_tables(folder)
        peak_memory(folder)
    return 0 if worst < BUDGET else 1


if __name__ == "__main__":
    sys.exit(main())
