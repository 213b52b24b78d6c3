"""Long runs: the ticks the pictures are drawn from stay bounded, evenly
spread, and keep every wall contact and zone entry; the replay page says
how many of the run's ticks it shows."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from runner_support import page_data, read_trace, run_sim, summary, write_program

from tarvik.sim.record import Tick
from tarvik.sim.tickfeed import FRAMES, TickList, kept

MOTORS = ((2, 200), (2, 200), (0, 0), (0, 0))
SENSORS = (None,) * 6


def tick(index: int, *, contact: bool = False, zones: int = 0) -> Tick:
    return Tick(index, 0.01 * (index + 1), float(index % 300), 50.0, 0.0, (5.0, 5.0), MOTORS, SENSORS, contact, zones)


def feed(keeper: TickList, ticks, batch: int = 1000) -> list[int]:
    """Gives `ticks` to `keeper` in batches; returns how many it kept after each."""
    sizes, pending = [], []
    for t in ticks:
        pending.append(t)
        if len(pending) == batch:
            keeper.add(pending)
            pending = []
            sizes.append(len(keeper))
    keeper.add(pending)
    sizes.append(len(keeper))
    return sizes


# --- the keeper ---


def test_a_long_stream_is_kept_bounded_and_evenly_spread_with_every_contact_and_zone_entry():
    # 200,000 ticks (a long run at 100 ticks a second): a touch of 3 ticks
    # every 2,000 and a zone entered and left every 3,000.
    limit, count = 1000, 200_000

    def zones(i: int) -> int:
        return 1 if i % 3000 >= 2900 else 0

    stream = (tick(i, contact=i % 2000 < 3, zones=zones(i)) for i in range(count))
    keeper = TickList(limit)
    sizes = feed(keeper, stream)
    assert max(sizes) <= 3 * limit + 1  # however long the stream
    assert keeper.seen == count
    kept = {t.index for t in keeper.ticks()}
    contacts = {i for i in range(count) if i % 2000 < 3}
    changes = {i for i in range(1, count) if zones(i) != zones(i - 1)}
    assert contacts <= kept and changes <= kept
    assert {0, count - 1} <= kept
    # Evenly spread: every 256th tick (the fewest at most `limit` of 200,000
    # are every 256th), so no gap is wider.
    ordered = sorted(kept)
    assert max(b - a for a, b in zip(ordered, ordered[1:])) == 256
    assert set(range(0, count, 256)) <= kept
    assert [t.index for t in keeper.ticks()] == sorted(kept)


def test_more_touching_than_the_budget_is_thinned_but_every_touch_keeps_its_start():
    # A robot held against a wall for 20,000 ticks, then 50 short bumps.
    limit = 500
    held = [tick(i, contact=True) for i in range(20_000)]
    bumps = [tick(i, contact=(i - 20_000) % 100 < 3 and i >= 20_100) for i in range(20_000, 25_100)]
    keeper = TickList(limit)
    sizes = feed(keeper, held + bumps)
    assert max(sizes) <= 3 * limit + 1
    kept = {t.index for t in keeper.ticks()}
    starts = {t.index for prev, t in zip(held + bumps, (held + bumps)[1:]) if t.contact and not prev.contact}
    assert len(starts) == 50 and starts <= kept
    assert 0 in kept and 25_099 in kept


def test_a_short_stream_is_kept_whole():
    ticks = [tick(i, contact=i in (3, 4), zones=int(i > 7)) for i in range(40)]
    keeper = TickList(100)
    keeper.add(ticks[:10])
    keeper.add(ticks[10:])
    assert keeper.ticks() == ticks and keeper.seen == 40


@pytest.mark.parametrize(
    ("count", "limit"),
    [(0, 60), (1, 60), (60, 60), (61, 60), (120, 60), (121, 60), (1000, 60), (5000, 7), (300, 1), (300, 0)],
)
def test_ticks_all_at_hand_are_kept_as_the_keeper_keeps_them(count, limit):
    """``kept`` (a live frame's thinning) picks the very ticks a TickList
    given them keeps: the same even spread, touches and zone changes."""
    ticks = [
        tick(i, contact=i % 97 < 20 or i % 13 == 0, zones=int(i % 211 > 150) | 2 * (i % 37 == 5)) for i in range(count)
    ]
    keeper = TickList(limit)
    keeper.add(ticks)
    assert kept(ticks, limit) == keeper.ticks()
    assert kept(ticks, limit, also=[3, 5]) == [t for t in ticks if t in keeper.ticks() or t.index in (3, 5)]


# --- a long run through the runner ---

# To the wall and back every 5 s: a touch and a zone entry each time.
SHUTTLE = """
    import time
    from tarvik import hal

    left, right, front = hal.Motor(0), hal.Motor(1), hal.AnalogSensor(2)
    start = time.monotonic()
    while True:
        ahead = (time.monotonic() - start) % 5.0 < 3.0  # 3 s ahead, into the wall, 2 s back
        left.set_speed(60 if ahead else -60)
        right.set_speed(60 if ahead else -60)
        front.read()
        time.sleep(0.01)
"""

WORLD = """
name = "to the wall and back"
table = [300.0, 300.0]
start = [100.0, 150.0, 0.0]
[[walls]]
x1 = 200.0
y1 = 100.0
x2 = 200.0
y2 = 200.0
[[zones]]
name = "near"
x1 = 170.0
y1 = 130.0
x2 = 200.0
y2 = 170.0
[[sensors]]
kind = "range"
port = 2
mount_x = 10.0
mount_y = 0.0
"""


def shown(text: str) -> tuple[int, int, str]:
    m = re.search(r'<p id="shown" class="help" data-shown="(\d+)" data-total="(\d+)">([^<]*)</p>', text)
    assert m, "the page does not say how many ticks it shows"
    return int(m[1]), int(m[2]), m[3]


def test_the_page_of_a_long_run_holds_a_bounded_part_of_it_and_says_how_much(tmp_path):
    program = write_program(tmp_path, SHUTTLE)
    world = tmp_path / "shuttle.toml"
    world.write_text(WORLD)
    page, trace, again = tmp_path / "run.html", tmp_path / "run.csv", tmp_path / "again.html"
    done = run_sim(
        program,
        "--world",
        world,
        "--fast",
        "--duration",
        "400",
        "--seed",
        "2",
        "--html",
        page,
        "--trace",
        trace,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    rows = read_trace(trace)
    total = summary(done.stderr).ticks
    assert len(rows) == total > FRAMES
    text = page.read_text(encoding="utf-8")
    data = page_data(text)
    count, said_total, words = shown(text)
    assert (count, said_total) == (len(data["index"]), total) and count < total
    assert words.startswith(f"{count:,} of {total:,} ticks shown")
    kept = set(data["index"])
    assert {0, total - 1} <= kept
    contacts = {i for i, row in enumerate(rows) if row["contact"] == "1"}
    entries = {
        i
        for i, (a, b) in enumerate(zip([{"in_near": "0"}] + rows, rows))
        if b["in_near"] == "1" and a["in_near"] == "0"
    }
    assert len(entries) > 50 and len(contacts) > 50 * 50
    assert contacts <= kept and entries <= kept
    assert data["c"] == [k for k, index in enumerate(data["index"]) if index in contacts]
    # Drawn later from the trace, the run is thinned the same way.
    drawn = subprocess.run(
        [sys.executable, "-m", "tarvik.sim.picture", str(trace), "--world", str(world), "--html", str(again)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert drawn.returncode == 0, drawn.stderr
    assert shown(again.read_text(encoding="utf-8"))[:2] == (count, total)


@pytest.mark.parametrize("ticks, words", [(0, "no ticks recorded"), (3, "all 3 ticks shown")])
def test_the_page_of_a_run_kept_whole_says_so(ticks, words):
    from tarvik import sim
    from tarvik.sim.replay import html_text

    assert shown(html_text(sim.World(), [tick(i) for i in range(ticks)]))[2] == words
