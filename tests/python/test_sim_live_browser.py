"""The live view in a real browser: headless Chromium through selenium,
watching real-time runs of python -m tarvik.sim --live.

The set-up script installs Chromium and its driver; where they are missing
these tests are skipped and say why.
"""

from __future__ import annotations

import math
import re
import subprocess
import sys

import pytest
from browser_support import chromium, nearest, plots, to_plot
from runner_support import open_world, read_trace, write_program

from tarvik import hal, sim
from tarvik.sim import record

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install .[test])")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module")
def browser():
    # Every host name but the run's own address leads nowhere.
    yield from chromium("MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")


# Drives a wide curve, reading its sensors every 10 ms, until the file
# named by its argument appears (so a slow machine cannot end the run
# before the test has seen what it looks for).
PROGRAM = """
import os, sys, time
from tarvik import hal
left, right = hal.Motor(0), hal.Motor(1)
sensors = [hal.AnalogSensor(0), hal.AnalogSensor(2)]
left.set_speed(35)
right.set_speed(45)
while not os.path.exists(sys.argv[1]):
    for sensor in sensors:
        sensor.read()
    time.sleep(0.01)
"""

STATE = """
const robot = document.getElementById("robot"), time = document.getElementById("time");
return {live: document.body.dataset.live || null, ready: document.body.dataset.ready === "true",
        time: time ? Number(time.dataset.time) : null, index: robot ? Number(robot.dataset.index) : null,
        pose: robot ? [Number(robot.dataset.x), Number(robot.dataset.y), Number(robot.dataset.heading)] : null,
        tick: document.getElementById("tick") ? document.getElementById("tick").textContent : null};
"""


def state(driver) -> dict:
    return driver.execute_script(STATE)


class LiveRun:
    """A real-time run with --live and a trace, going on in the background."""

    def __init__(self, folder) -> None:
        self.trace = folder / "run.csv"
        self.stop_file = folder / "stop"
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "tarvik.sim",
                str(write_program(folder, PROGRAM)),
                "--world",
                str(open_world(folder)),
                "--live",
                "--duration",
                "120",
                "--trace",
                str(self.trace),
                "--",
                str(self.stop_file),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stderr.readline()
        found = re.fullmatch(r"python -m tarvik\.sim: live view at (http://127\.0\.0\.1:\d+/)\n", line)
        assert found, line + self.process.stderr.read()
        self.url = found[1]

    def wait(self) -> list[dict[str, str]]:
        """Ends the run and waits for its end; its trace rows."""
        self.stop_file.touch()
        _out, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err
        return read_trace(self.trace)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


@pytest.fixture
def live_run(tmp_path):
    run = LiveRun(tmp_path)
    yield run
    run.stop()


def open_live(driver, url: str) -> None:
    driver.get_log("browser")  # drop what earlier pages logged
    driver.get(url)
    WebDriverWait(driver, 20).until(lambda d: state(d)["ready"] and state(d)["live"] == "following")


def wait_for_time(driver, seconds: float) -> dict:
    WebDriverWait(driver, 20, poll_frequency=0.02).until(lambda d: state(d)["time"] >= seconds)
    return state(driver)


def wait_for_the_end(driver) -> dict:
    """The finished run's page has taken the live page's place."""
    WebDriverWait(driver, 30).until(lambda d: state(d)["ready"] and state(d)["live"] is None)
    return state(driver)


def row_at(rows: list[dict[str, str]], seconds: float) -> dict[str, str]:
    row = min(rows, key=lambda r: abs(float(r["time"]) - seconds))
    assert float(row["time"]) == pytest.approx(seconds, abs=1e-4)
    return row


def assert_drawn_at(shown: dict, row: dict[str, str]) -> None:
    x, y, heading = shown["pose"]
    assert (x, y) == pytest.approx((float(row["x"]), float(row["y"])), abs=2e-3)
    # The trace keeps 4 decimals of the heading, the page 5.
    assert math.remainder(heading - float(row["heading"]), 2 * math.pi) == pytest.approx(0.0, abs=6e-5)


def errors_logged(driver) -> list:
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]


def requests_elsewhere(driver, url: str) -> list[str]:
    names = driver.execute_script("return performance.getEntriesByType('resource').map((e) => e.name)")
    return [name for name in names if not name.startswith(url)]


def test_the_drawn_robot_follows_a_real_time_run_and_the_end_replays_it(live_run, browser, tmp_path):
    open_live(browser, live_run.url)
    first = wait_for_time(browser, 1.0)
    browser.save_screenshot(str(tmp_path / "live-mid-run.png"))
    second = wait_for_time(browser, first["time"] + 1.0)
    assert second["pose"] != first["pose"] and second["index"] > first["index"]
    assert requests_elsewhere(browser, live_run.url) == []

    rows = live_run.wait()
    final = wait_for_the_end(browser)
    browser.save_screenshot(str(tmp_path / "live-end.png"))
    # Both moments drawn were ticks of the run: its trace has them.
    assert_drawn_at(first, row_at(rows, first["time"]))
    assert_drawn_at(second, row_at(rows, second["time"]))
    # The finished page holds the whole run and shows its last tick.
    assert final["tick"].endswith(f"({len(rows)} of {len(rows)})")
    assert final["time"] == pytest.approx(float(rows[-1]["time"]), abs=1e-4)
    assert_drawn_at(final, rows[-1])
    # ... and replays it with the usual controls.
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.HOME)
    assert state(browser)["index"] == 0
    browser.find_element(By.ID, "play").click()
    WebDriverWait(browser, 10).until(lambda d: state(d)["time"] > 0.5)
    assert errors_logged(browser) == []


def test_a_tab_opened_mid_run_catches_up_and_follows(live_run, browser):
    open_live(browser, live_run.url)
    early = browser.current_window_handle
    wait_for_time(browser, 2.0)

    browser.switch_to.new_window("tab")
    try:
        open_live(browser, live_run.url)
        given = browser.execute_script("return JSON.parse(document.getElementById('run-data').textContent).index")
        caught_up = state(browser)
        # Its page came with the run so far, from its first tick, and opened at the newest.
        assert given[0] == 0 and len(given) > 100
        assert caught_up["time"] >= 2.0
        following = wait_for_time(browser, caught_up["time"] + 0.5)
        assert following["index"] > caught_up["index"]

        rows = live_run.wait()
        late_end = wait_for_the_end(browser)
        assert errors_logged(browser) == []
    finally:
        browser.close()
        browser.switch_to.window(early)
    early_end = wait_for_the_end(browser)
    for end in (early_end, late_end):
        assert end["tick"].endswith(f"({len(rows)} of {len(rows)})")
        assert_drawn_at(end, rows[-1])
    assert requests_elsewhere(browser, live_run.url) == []
    assert errors_logged(browser) == []


def test_a_robot_without_a_table_stays_in_view(manual_world, browser):
    """No border stops it: the drawn part grows as the robot drives away."""
    world = sim.World(start=(0.0, 0.0, 0.5))
    world.add_wall(-30, -30, 30, -30)
    sim.attach(world)
    with sim.live() as view:
        open_live(browser, view.url)
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(80)
        right.set_speed(80)
        sim.advance(10.0)  # some 3 m away
        final = record.ticks_since(0)[-1]
        WebDriverWait(browser, 20).until(lambda d: state(d)["pose"][0] == pytest.approx(final.x, abs=1e-3))
        inside = browser.execute_script("""
            const view = document.getElementById("view"), dot = document.querySelector("#robot .posept");
            const a = view.getBoundingClientRect(), b = dot.getBoundingClientRect();
            return b.left >= a.left && b.right <= a.right && b.top >= a.top && b.bottom <= a.bottom;""")
        assert inside and final.x > 200
    wait_for_the_end(browser)
    assert errors_logged(browser) == []


ZONES_AND_CONTACTS = """
const shown = (q) => document.querySelectorAll(q).length;
return {tick: document.getElementById("tick").textContent, zones: document.getElementById("zones-now").dataset.zones,
        shaded: Array.from(document.querySelectorAll("#zones .zone.inside"), (g) => g.dataset.zone).join(","),
        contact: document.getElementById("contact").textContent,
        marks: shown("#contacts .contact:not(.hidden)")};
"""


def test_zones_and_wall_contacts_are_shown_as_they_happen(manual_world, browser):
    world = sim.World(name="zones", table=(300.0, 200.0), start=(40.0, 100.0, 0.0))
    world.add_zone("goal", 100, 80, 140, 120)
    world.add_wall(200, 20, 200, 180, width=4.0)
    sim.attach(world)
    seen = set()
    with sim.live() as view:
        open_live(browser, view.url)
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(70)
        right.set_speed(70)
        for _ in range(24):  # through the goal, then against the wall
            sim.advance(0.25)
            tick = record.ticks_since(0)[-1]
            WebDriverWait(browser, 20, poll_frequency=0.02).until(
                lambda d, tick=tick: d.execute_script(ZONES_AND_CONTACTS)["tick"].startswith(f"{tick.index} ")
            )
            page = browser.execute_script(ZONES_AND_CONTACTS)
            expected = "goal" if tick.in_zone(0) else ""
            assert (page["zones"], page["shaded"]) == (expected, expected)
            assert (page["contact"] == "touching a wall") == tick.contact
            assert (page["marks"] > 0) == any(t.contact for t in record.ticks_since(0))
            seen.add((expected, tick.contact))
        assert seen == {("", False), ("goal", False), ("", True)}  # every case was shown
    wait_for_the_end(browser)
    assert browser.execute_script(ZONES_AND_CONTACTS)["marks"] > 0
    assert errors_logged(browser) == []


def button(driver) -> str:
    return driver.find_element(By.ID, "play").text


def test_the_button_says_the_page_follows_and_the_plots_grow_with_the_run(manual_world, browser):
    """While the newest tick is on screen the button says the page follows;
    pressed, it holds the tick on screen as the run goes on; End follows
    again. The plots reach the newest tick, marked."""
    world = sim.World(table=(300.0, 200.0), start=(50.0, 100.0, 0.0))
    world.add_range_sensor(0, 10.0, 0.0, name="front")
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)

    def advance(seconds: float) -> record.Tick:
        """Runs on until the page has plotted the newest tick (the clock started at 0)."""
        sim.advance(seconds)
        newest = record.ticks_since(0)[-1]
        WebDriverWait(browser, 20, poll_frequency=0.02).until(
            lambda d: plots(d)["motors"]["view"][5] >= newest.time - 1e-6
        )
        return newest

    with sim.live() as view:
        open_live(browser, view.url)
        body = browser.find_element(By.TAG_NAME, "body")
        assert button(browser) == "Following the run"
        left.set_speed(40)
        right.set_speed(-25)
        newest = advance(1.0)
        assert state(browser)["index"] == newest.index
        assert button(browser) == "Following the run"
        motors = plots(browser)["motors"]
        assert motors["view"][5] == pytest.approx(1.0, abs=1e-6)  # the plots reach the newest tick
        colours = {s["name"]: s["colour"] for s in motors["series"]}
        for name, value in (("m0", 40.0), ("m1", -25.0)):
            drawn = nearest(browser, "#plot-motors canvas.plot", colours[name], [to_plot(motors, 1.0, value)])
            assert drawn["near"][0] < 40, name
        assert float(
            browser.find_element(By.CSS_SELECTOR, "#plot-motors canvas.plot-mark").get_attribute("data-mark-x")
        ) == pytest.approx(to_plot(motors, 1.0, 0.0)[0], abs=0.01)

        browser.find_element(By.ID, "play").click()  # hold this tick
        assert button(browser) == "Play"
        advance(1.0)
        assert state(browser)["index"] == newest.index  # held while the run went on
        assert button(browser) == "Play"
        body.send_keys(Keys.END)
        assert button(browser) == "Following the run"
        newest = advance(0.5)
        assert state(browser)["index"] == newest.index
        body.send_keys(Keys.HOME)
        assert button(browser) == "Play"
    wait_for_the_end(browser)
    assert button(browser) == "Play"


PIECE = """
const g = document.getElementById("piece-0");
return {tick: document.getElementById("tick").textContent, x: Number(g.dataset.x), y: Number(g.dataset.y),
        path: document.getElementById("piecepath-0").points.length};
"""


def test_a_pushed_piece_moves_on_the_page_as_it_goes(manual_world, browser):
    world = sim.World(name="pieces", table=(300.0, 120.0), start=(40.0, 60.0, 0.0))
    world.add_piece("can", 70.0, 60.0, radius=3.3)
    sim.attach(world)
    with sim.live() as view:
        open_live(browser, view.url)
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(60)
        right.set_speed(60)
        for _ in range(12):
            sim.advance(0.25)
            tick = record.ticks_since(0)[-1]
            WebDriverWait(browser, 20, poll_frequency=0.02).until(
                lambda d, tick=tick: d.execute_script(PIECE)["tick"].startswith(f"{tick.index} ")
            )
            page = browser.execute_script(PIECE)
            x, y, _heading = tick.pieces[0]
            assert (page["x"], page["y"]) == pytest.approx((x, y), abs=1e-3)
        assert x > 90.0 and page["path"] > 2  # pushed along, its path drawn behind it
    wait_for_the_end(browser)
    assert errors_logged(browser) == []
