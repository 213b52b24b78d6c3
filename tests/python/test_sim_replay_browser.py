"""The replay page in a real browser: headless Chromium through selenium.

The set-up script installs Chromium and its driver; where they are missing
these tests are skipped and say why.
"""

from __future__ import annotations

import math

import pytest
from browser_support import MARK, chromium, nearest, plots, to_plot
from runner_support import EXAMPLES, WORLDS, read_trace, run_sim

from tarvik import _sim, hal, sim
from tarvik._sim import TraceField
from tarvik.sim import drawing, record, trace
from tarvik.sim.picture import write_svg
from tarvik.sim.replay import Replay, write_html

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install .[test])")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module")
def browser():
    yield from chromium()


def arena() -> sim.World:
    world = sim.World(name="Replay arena", table=(200.0, 120.0), start=(30.0, 40.0, 0.0))
    world.add_wall(140, 10, 140, 80, width=4.0)
    world.add_wall(60, 100, 120, 110)
    world.add_line(30, 40, 130, 40, width=2.0)
    world.add_range_sensor(0, 10.0, 0.0, max_range=80.0, name="front")
    world.add_range_sensor(1, 8.0, 5.0, angle=0.8, max_range=60.0)
    world.add_line_sensor(2, 10.0, 0.0, name="line")
    return world


def drive(world: sim.World) -> list[record.Tick]:
    """Drives `world`'s robot along its line into the wall, turns it and
    drives on in a curve; returns every tick."""
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    sensors = [hal.AnalogSensor(port) for port in (0, 1, 2)]
    for left_speed, right_speed, seconds in [(60, 60, 4.0), (-40, 40, 1.0), (50, 30, 3.0)]:
        left.set_speed(left_speed)
        right.set_speed(right_speed)
        for _ in range(round(seconds / 0.05)):
            sim.advance(0.05)
            for sensor in sensors:
                sensor.read()
    ticks = record.ticks_since(0)
    assert len(ticks) == 160 and any(t.contact for t in ticks)
    return ticks


@pytest.fixture
def page(manual_world, tmp_path, browser):
    """A recorded run's page open in the browser: (driver, world, ticks)."""
    world = arena()
    ticks = drive(world)
    path = tmp_path / "run.html"
    write_html(path, world, ticks)
    browser.get_log("browser")  # drop what earlier pages logged
    browser.get(path.as_uri())
    WebDriverWait(browser, 10).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
    return browser, world, ticks


DRAWN = """
const svg = document.getElementById("view"), robot = document.getElementById("robot");
const m = robot.transform.baseVal.consolidate().matrix, screen = svg.getScreenCTM();
const dot = robot.querySelector(".posept").getBoundingClientRect();
const path = document.getElementById("path").points, tail = path.getItem(path.length - 1);
const onScreen = (x, y) => {
  const point = svg.createSVGPoint(); point.x = x; point.y = y;
  const p = point.matrixTransform(screen); return [p.x, p.y];
};
const rays = Array.from(document.querySelectorAll("#rays .rayg"), (g) => {
  const line = g.querySelector(".ray");
  return {port: Number(g.dataset.port), origin: onScreen(line.x1.baseVal.value, line.y1.baseVal.value),
          end: onScreen(line.x2.baseVal.value, line.y2.baseVal.value)};
});
return {e: m.e, f: m.f, a: m.a, b: m.b, pxPerCm: screen.a,
        left: Number(svg.dataset.left), top: Number(svg.dataset.top),
        dotX: dot.x + dot.width / 2, dotY: dot.y + dot.height / 2,
        screenE: screen.e, screenF: screen.f,
        rays: rays, pathEnd: [tail.x, tail.y],
        marks: document.querySelectorAll("#contacts .contact").length,
        marksShown: document.querySelectorAll("#contacts .contact:not(.hidden)").length,
        data: [Number(robot.dataset.x), Number(robot.dataset.y), Number(robot.dataset.heading)],
        time: Number(document.getElementById("time").dataset.time),
        index: Number(robot.dataset.index), playing: document.getElementById("play").textContent};
"""


def drawn(driver) -> dict:
    return driver.execute_script(DRAWN)


def to_screen(d: dict, x: float, y: float) -> tuple[float, float]:
    return (d["screenE"] + d["pxPerCm"] * (x - d["left"]), d["screenF"] + d["pxPerCm"] * (d["top"] - y))


def assert_rays_are_the_simulations(d: dict, world: sim.World, tick: record.Tick) -> None:
    """Every range ray on the page, the one mounted off the robot's middle
    too, runs from its mount to where the simulation measures at the tick."""
    geometry = drawing.Geometry(world)
    pose = drawing.Pose(tick.x, tick.y, tick.heading)
    ranges = [s for s in drawing.sensors(world) if s["kind"] == "range"]
    assert [ray["port"] for ray in d["rays"]] == [s["port"] for s in ranges]
    for ray, sensor in zip(d["rays"], ranges):
        origin, end = geometry.range_ray(sensor, pose)
        assert ray["origin"] == pytest.approx(to_screen(d, *origin), abs=1.0), sensor
        assert ray["end"] == pytest.approx(to_screen(d, *end), abs=1.0), sensor


def errors_logged(driver) -> list:
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]


def test_the_page_loads_without_errors_or_requests(page):
    driver, _world, _ticks = page
    assert errors_logged(driver) == []
    assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert "http" not in driver.page_source.lower()


def test_at_the_end_of_the_slider_the_robot_is_drawn_at_the_final_pose(page, tmp_path):
    driver, world, ticks = page
    driver.save_screenshot(str(tmp_path / "replay-start.png"))
    assert drawn(driver)["marksShown"] == 0  # no wall touched yet
    slider = driver.find_element(By.ID, "slider")
    # Dragged past its right end: the slider stops at the last tick.
    ActionChains(driver).click_and_hold(slider).move_by_offset(slider.size["width"] // 2 + 8, 0).release().perform()
    d = drawn(driver)
    driver.save_screenshot(str(tmp_path / "replay-end.png"))
    final = ticks[-1]
    assert d["index"] == len(ticks) - 1
    assert d["marksShown"] == d["marks"] > 0  # every contact so far

    pixel = 1.0 / d["pxPerCm"]  # one pixel, in centimetres
    # The robot group's own transform, back in table coordinates.
    x, y = d["e"] + d["left"], d["top"] - d["f"]
    heading = math.atan2(-d["b"], d["a"])
    assert abs(x - final.x) <= pixel and abs(y - final.y) <= pixel
    length = world.footprint[1]  # the nose must be drawn within a pixel too
    assert abs(math.remainder(heading - final.heading, 2 * math.pi)) * length / 2 <= pixel
    # Where the pose point is really drawn on screen.
    expected = to_screen(d, final.x, final.y)
    assert d["dotX"] == pytest.approx(expected[0], abs=1.0)
    assert d["dotY"] == pytest.approx(expected[1], abs=1.0)
    assert d["data"] == pytest.approx([final.x, final.y, final.heading], abs=1e-3)
    assert_rays_are_the_simulations(d, world, final)
    assert d["time"] == pytest.approx(drawing.elapsed_times(ticks)[-1], abs=1e-3)
    readout = driver.find_element(By.ID, "readings").text
    assert f"front {final.sensors[0]}" in readout


def test_play_runs_time_forward_and_space_pauses(page):
    driver, _world, ticks = page
    body = driver.find_element(By.TAG_NAME, "body")
    assert drawn(driver)["time"] == pytest.approx(0.05)
    driver.find_element(By.ID, "play").click()
    WebDriverWait(driver, 10).until(lambda d: drawn(d)["time"] > 0.3)
    body.send_keys(Keys.SPACE)
    paused = drawn(driver)
    assert paused["playing"] == "Play"
    assert drawn(driver)["time"] == paused["time"]

    # At ×16 the 8 s run plays to its end in about half a second, and stops there.
    driver.find_element(By.CSS_SELECTOR, "button[data-speed='16']").click()
    body.send_keys(Keys.SPACE)
    WebDriverWait(driver, 5).until(lambda d: drawn(d)["index"] == len(ticks) - 1)
    WebDriverWait(driver, 2).until(lambda d: drawn(d)["playing"] == "Play")
    assert errors_logged(driver) == []


def test_the_keys_step_through_the_ticks(page):
    driver, world, ticks = page
    body = driver.find_element(By.TAG_NAME, "body")
    body.send_keys(Keys.END)
    end = drawn(driver)
    assert end["index"] == len(ticks) - 1 and end["marksShown"] == end["marks"]
    body.send_keys(Keys.HOME)
    assert drawn(driver)["marksShown"] == 0  # going back hides the contacts still to come
    body.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_LEFT)
    d = drawn(driver)
    assert d["index"] == 2
    assert d["data"] == pytest.approx([ticks[2].x, ticks[2].y, ticks[2].heading], abs=1e-3)
    assert d["pathEnd"] == pytest.approx([d["e"], d["f"]], abs=0.01)  # the path reaches the robot
    body.send_keys(Keys.SHIFT + Keys.ARROW_RIGHT)
    assert drawn(driver)["index"] == 22
    assert int(driver.find_element(By.ID, "slider").get_attribute("value")) == 22
    for _ in range(4):
        body.send_keys(Keys.SHIFT + Keys.ARROW_RIGHT)  # on to the curve, turned left
    d = drawn(driver)
    assert d["index"] == 102 and abs(ticks[102].heading) > 0.3
    assert_rays_are_the_simulations(d, world, ticks[102])


def test_a_long_run_plays_and_reaches_its_end(manual_world, tmp_path, browser):
    """Ten minutes of ticks (12,000): every tick is in the page and the end is
    drawn where the run ended."""
    world = sim.World(table=(300.0, 300.0), start=(150.0, 60.0, 0.0))
    world.add_wall(100, 150, 200, 150, width=3.0)
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(40)
    right.set_speed(45)
    sim.advance(600.0)
    ticks = record.ticks_since(0)
    assert len(ticks) == 12000
    path = tmp_path / "long.html"
    write_html(path, world, ticks)
    browser.get_log("browser")
    browser.get(path.as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
    d = drawn(browser)
    final = ticks[-1]
    assert d["index"] == 11999
    assert (d["e"] + d["left"], d["top"] - d["f"]) == pytest.approx((final.x, final.y), abs=1 / d["pxPerCm"])
    assert browser.execute_script("return document.getElementById('path').points.length") <= drawing.PATH_POINTS + 1
    assert errors_logged(browser) == []


def open_page(driver, path):
    driver.get_log("browser")
    driver.get(path.as_uri())
    WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))


def test_a_run_without_ticks_shows_the_robot_at_its_start(tmp_path, browser):
    world = sim.World(drive="mecanum", start=(-20.0, 35.0, 1.0))  # no table: the drawing finds its own bounds
    world.add_wall(0, 0, 50, 0, width=2.0)
    world.add_range_sensor(3, 10.0, 0.0)
    world.add_line_sensor(4, 5.0, 0.0)
    path = tmp_path / "empty.html"
    write_html(path, world, [])
    open_page(browser, path)
    d = drawn(browser)
    assert (d["e"] + d["left"], d["top"] - d["f"]) == pytest.approx((-20.0, 35.0), abs=1e-3)
    assert math.atan2(-d["b"], d["a"]) == pytest.approx(1.0, abs=1e-4)
    assert browser.find_element(By.ID, "play").get_attribute("disabled") is not None
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.SPACE, Keys.ARROW_RIGHT, Keys.END)
    assert drawn(browser)["index"] == -1
    assert errors_logged(browser) == []


def test_the_notebook_view_runs_the_page_inline(manual_world, tmp_path, browser):
    """Jupyter shows `_repr_html_` inside a notebook page: the replay runs in
    its frame there too."""
    world = arena()
    ticks = drive(world)
    notebook = tmp_path / "notebook.html"
    notebook.write_text(
        f"<!DOCTYPE html><html><body><p>cell</p>{Replay(world, ticks)._repr_html_()}</body></html>", encoding="utf-8"
    )
    browser.get_log("browser")
    browser.get(notebook.as_uri())
    browser.switch_to.frame(browser.find_element(By.TAG_NAME, "iframe"))
    try:
        WebDriverWait(browser, 10).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
        view = browser.find_element(By.ID, "view")
        ActionChains(browser).click(view).send_keys(Keys.END).perform()
        d = drawn(browser)
        assert (d["e"] + d["left"], d["top"] - d["f"]) == pytest.approx((ticks[-1].x, ticks[-1].y), abs=1e-2)
    finally:
        browser.switch_to.default_content()
    assert errors_logged(browser) == []


def test_the_still_picture_renders_with_the_robot_where_it_ended(manual_world, tmp_path, browser):
    world = arena()
    ticks = drive(world)
    path = tmp_path / "run.svg"
    write_svg(path, world, ticks)
    browser.get_log("browser")
    browser.get(path.as_uri())
    dot = browser.execute_script("""
        const svg = document.documentElement, r = svg.querySelector("#robot .posept").getBoundingClientRect();
        const m = svg.getScreenCTM();
        return {x: r.x + r.width / 2, y: r.y + r.height / 2, scale: m.a, e: m.e, f: m.f,
                left: Number(svg.dataset.left), top: Number(svg.dataset.top)};""")
    final = ticks[-1]
    assert dot["x"] == pytest.approx(dot["e"] + dot["scale"] * (final.x - dot["left"]), abs=1.0)
    assert dot["y"] == pytest.approx(dot["f"] + dot["scale"] * (dot["top"] - final.y), abs=1.0)
    assert errors_logged(browser) == []


def test_the_runner_writes_a_page_that_replays_its_trace(tmp_path, browser):
    """The line follower's example run through python -m tarvik.sim: the
    page's last frame is the trace's last row."""
    page, trace = tmp_path / "run.html", tmp_path / "run.csv"
    done = run_sim(
        EXAMPLES / "line_follower.py",
        "--world",
        WORLDS / "oval.toml",
        "--fast",
        "--duration",
        "20",
        "--seed",
        "1",
        "--html",
        page,
        "--trace",
        trace,
    )
    assert done.returncode == 0, done.stderr
    rows = read_trace(trace)
    open_page(browser, page)
    driver = browser
    driver.save_screenshot(str(tmp_path / "runner-start.png"))
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
    d = drawn(driver)
    driver.save_screenshot(str(tmp_path / "runner-end.png"))
    last = rows[-1]
    assert d["index"] == len(rows) - 1
    pixel = 1.0 / d["pxPerCm"]
    assert abs(d["e"] + d["left"] - float(last["x"])) <= pixel
    assert abs(d["top"] - d["f"] - float(last["y"])) <= pixel
    heading = math.atan2(-d["b"], d["a"])
    assert abs(math.remainder(heading - float(last["heading"]), 2 * math.pi)) * 10.0 <= pixel
    assert d["time"] == pytest.approx(float(last["time"]), abs=1e-3)
    assert "oval track" in driver.find_element(By.ID, "caption").text
    assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert errors_logged(driver) == []


def test_the_read_out_names_the_zones_the_robot_is_in_at_each_tick(manual_world, tmp_path, browser):
    world = sim.World(table=(300.0, 200.0), start=(50.0, 100.0, 0.0))
    world.add_zone("goal", 100, 90, 120, 110)
    world.add_zone("wide", 110, 0, 300, 200)  # overlaps the goal's right half
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(60)
    right.set_speed(60)
    sim.advance(4.0)
    ticks = record.ticks_since(0)
    path = tmp_path / "zones.html"
    write_html(path, world, ticks)
    open_page(browser, path)
    body = browser.find_element(By.TAG_NAME, "body")
    state = """return {index: Number(document.getElementById("robot").dataset.index),
                       zones: document.getElementById("zones-now").dataset.zones,
                       shaded: Array.from(document.querySelectorAll("#zones .zone.inside"), (g) => g.dataset.zone)
                               .join(",")};"""
    seen = set()
    for step in range(len(ticks)):
        d = browser.execute_script(state)
        tick = ticks[d["index"]]
        expected = ",".join(name for k, name in enumerate(("goal", "wide")) if tick.zones >> k & 1)
        assert (d["index"], d["zones"], d["shaded"]) == (step, expected, expected)
        seen.add(expected)
        body.send_keys(Keys.ARROW_RIGHT)
    assert seen == {"", "goal", "goal,wide", "wide"}  # every combination was shown
    assert browser.find_element(By.ID, "zones-now").text == "wide"
    assert errors_logged(browser) == []


@pytest.mark.parametrize("pressed", [True, False], ids=["active_high", "active_low"])
def test_a_bumper_is_lit_exactly_at_the_ticks_it_is_pressed_and_the_read_outs_show_it(
    manual_world, tmp_path, browser, pressed
):
    world = sim.World(table=(200.0, 100.0), start=(40.0, 50.0, 0.0), servo_speed=45.0)
    world.add_wall(100, 0, 100, 100)
    world.add_bumper(3, 10.0, 7.5, 10.0, -7.5, pressed=pressed, name="front")
    world.add_input(9, 0.5, 1)
    sim.attach(world)
    left, right, claw = hal.Motor(0), hal.Motor(1), hal.Servo(0)
    claw.set_position(0.0)
    claw.set_position(90.0)
    left.set_speed(60)
    right.set_speed(60)
    sim.advance(4.0)
    ticks = record.ticks_since(0)
    lit_ticks = [t.digital_level(3) == pressed for t in ticks]
    assert lit_ticks[0] is False and lit_ticks[-1] is True  # it drove into the wall
    path = tmp_path / "bumper.html"
    write_html(path, world, ticks)
    open_page(browser, path)
    state = """const lever = document.querySelector("#robot .bumper");
               const cell = (k) => document.querySelector("#readings td[" + k + "]");
               return {index: Number(document.getElementById("robot").dataset.index),
                       lit: lever.classList.contains("lit"),
                       level: cell("data-digital='3'").dataset.level,
                       input: cell("data-digital='9'").dataset.level,
                       servo: cell("data-servo='0'").textContent};"""
    first_lit = lit_ticks.index(True)
    for step in (0, 49, 50, first_lit - 1, first_lit, len(ticks) - 1):
        browser.execute_script(
            "const s = document.getElementById('slider'); s.value = arguments[0];s.dispatchEvent(new Event('input'));",
            step,
        )
        d = browser.execute_script(state)
        tick = ticks[step]
        assert d["index"] == step
        assert d["lit"] is lit_ticks[step]
        assert d["level"] == str(int(tick.digital_level(3)))
        assert d["input"] == str(int(tick.digital_level(9)))
        assert d["servo"].endswith("\N{DEGREE SIGN}")
        assert float(d["servo"][:-1]) == pytest.approx(tick.servos[0], abs=0.051)  # shown to 0.1 degree
    assert d["servo"] == "90.0\N{DEGREE SIGN}"  # the last tick's: it got there at 2 s
    assert errors_logged(browser) == []


def percent(mode: int, duty: int) -> float:
    """A motor register as a speed command's signed percent (duty 4 per percent)."""
    return {2: duty / 4, 1: -duty / 4}.get(mode, 0.0)


def expected_series(world: sim.World, ticks: list[record.Tick]) -> dict[str, dict[str, list]]:
    """Each strip's series as the trace names them, with their values at every tick."""
    columns = trace.trace_columns(world)[0]
    fields = _sim.trace_columns_of(columns)
    series = {"sensors": {}, "wheels": {}, "motors": {}}
    for name, (field, number, _name) in zip(columns, fields):
        if field == TraceField.sensor:
            series["sensors"][name] = [t.sensors[number] for t in ticks]
        elif field == TraceField.wheel:
            series["wheels"][name] = [t.wheel_speeds[number] for t in ticks]
        elif field == TraceField.motor_duty:
            series["motors"][name.removesuffix("_duty")] = [percent(*t.motors[number]) for t in ticks]
    return series


def pick(driver, strip: str, names: set[str]) -> None:
    """Shows just the series `names` of a strip, by their check boxes."""
    for box in driver.find_elements(By.CSS_SELECTOR, f"#plot-{strip} .legend input"):
        if box.is_selected() != (box.get_attribute("data-series") in names):
            box.click()


def test_the_plots_draw_each_series_and_a_series_picked_off_goes(page):
    """Each series alone in its strip is drawn through its value at every
    tick and nowhere in another series' colour; picked off it is gone, and a
    strip with nothing picked folds away."""
    driver, world, ticks = page
    times = drawing.elapsed_times(ticks)
    wanted = expected_series(world, ticks)
    drawn_plots = plots(driver)
    assert {strip: [s["name"] for s in drawn_plots[strip]["series"]] for strip in wanted} == {
        strip: list(series) for strip, series in wanted.items()
    }
    assert all(s["shown"] for strip in drawn_plots.values() for s in strip["series"])
    for strip, series in wanted.items():
        for name, values in series.items():
            pick(driver, strip, {name})
            WebDriverWait(driver, 5).until(lambda d, strip=strip, name=name: plots(d)[strip]["drawn"] == [name])
            drawn_strip = plots(driver)[strip]
            colours = {s["name"]: s["colour"] for s in drawn_strip["series"]}
            points = [to_plot(drawn_strip, t, v) for t, v in zip(times, values)]
            found = nearest(driver, f"#plot-{strip} canvas.plot", colours[name], points)
            missed = [(i, near) for i, near in enumerate(found["near"]) if near >= 40]
            assert missed == [], (strip, name)  # through every tick's value
            for other, colour in colours.items():
                if other != name:
                    assert nearest(driver, f"#plot-{strip} canvas.plot", colour, [])["count"] == 0, (name, other)
        pick(driver, strip, set())
        WebDriverWait(driver, 5).until(lambda d, strip=strip: not plots(d)[strip]["visible"])
        pick(driver, strip, set(series))
        WebDriverWait(driver, 5).until(lambda d, strip=strip: plots(d)[strip]["visible"])
    # The space bar ticks a focused check box, and does not play.
    box = driver.find_element(By.CSS_SELECTOR, "#plot-wheels .legend input")
    box.send_keys(Keys.SPACE)
    WebDriverWait(driver, 5).until(lambda d: plots(d)["wheels"]["drawn"] == ["wheel1"])
    assert drawn(driver)["playing"] == "Play"
    assert errors_logged(driver) == []


def mark_drawn(driver, strips: dict, colours_at: dict) -> None:
    """The time mark of every strip runs at `colours_at`'s time, with a dot
    of each series' colour at its value."""
    for strip in strips.values():
        x, _y = to_plot(strip, colours_at["t"], 0.0)
        left, top, _width, height, *_ = strip["view"]
        dots = [to_plot(strip, colours_at["t"], colours_at[strip["id"]][s["name"]]) for s in strip["series"]]
        # The line, where no dot lies over it.
        column = [(x, top + height * k / 8) for k in range(1, 8)]
        column = [(x, y) for x, y in column if all(abs(y - dot[1]) > 5 for dot in dots)]
        assert len(column) >= 3
        assert max(nearest(driver, f"#plot-{strip['id']} canvas.plot-mark", MARK, column, 1.0)["near"]) < 40
        for k, (s, point) in enumerate(zip(strip["series"], dots)):
            if any(abs(point[1] - later[1]) < 7 for later in dots[k + 1 :]):
                continue  # the dot of a series drawn later covers it
            assert nearest(driver, f"#plot-{strip['id']} canvas.plot-mark", s["colour"], [point], 1.5)["near"][0] < 40


def test_the_time_mark_follows_the_slider_and_a_click_on_a_plot_goes_there(page):
    driver, world, ticks = page
    times = drawing.elapsed_times(ticks)
    wanted = expected_series(world, ticks)
    slider = driver.find_element(By.ID, "slider")
    for offset in (-0.4, 0.1, 0.45):
        ActionChains(driver).click_and_hold(slider).move_by_offset(
            round(slider.size["width"] * offset), 0
        ).release().perform()
        i = drawn(driver)["index"]
        values = {strip: {name: v[i] for name, v in series.items()} for strip, series in wanted.items()}
        mark_drawn(driver, plots(driver), {"t": times[i], **values})
    # A click on the wheel speeds' plot at 3 s goes to the last tick at or before it.
    strip = plots(driver)["wheels"]
    canvas = driver.find_element(By.CSS_SELECTOR, "#plot-wheels canvas.plot-mark")
    x, y = to_plot(strip, 3.0, 0.0)
    ActionChains(driver).move_to_element_with_offset(
        canvas, round(x - canvas.size["width"] / 2), round(y - canvas.size["height"] / 2)
    ).click().perform()
    i = drawn(driver)["index"]
    assert times[i] <= 3.0 + 1 / strip["view"][2] * times[-1] and times[i + 1] > 3.0 - 1 / strip["view"][2] * times[-1]
    assert int(slider.get_attribute("value")) == i
    assert errors_logged(driver) == []


@pytest.mark.parametrize(
    ("drive", "speeds", "wheels", "motors"),
    [
        ("differential", (40, -25), "wheel0 (left), wheel1 (right)", "0: fwd 40 % · 1: rev 25 % · 2: off · 3: off"),
        (
            "mecanum",
            (40, -25, 10, 0),
            "wheel0, wheel1, wheel2, wheel3",
            "0: fwd 40 % · 1: rev 25 % · 2: fwd 10 % · 3: off",
        ),
    ],
)
def test_the_read_out_names_the_wheels_as_the_trace_and_the_motors_in_percent(
    manual_world, tmp_path, browser, drive, speeds, wheels, motors
):
    world = sim.World(drive=drive, table=(300.0, 300.0), start=(150.0, 150.0, 0.0))
    if drive == "differential":  # the other robot has no sensors, and so no sensor plot
        world.add_range_sensor(3, 10.0, 0.0, name="front")
    sim.attach(world)
    motors_kept = [hal.Motor(port) for port in range(len(speeds))]  # a motor let go stops
    for motor, speed in zip(motors_kept, speeds):
        motor.set_speed(speed)
    sim.advance(1.0)
    ticks = record.ticks_since(0)
    path = tmp_path / "run.html"
    write_html(path, world, ticks)
    open_page(browser, path)
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
    assert (
        browser.find_element(By.CSS_SELECTOR, "#wheels")
        .find_element(By.XPATH, "..")
        .find_element(By.TAG_NAME, "small")
        .text
        == wheels
    )
    assert browser.find_element(By.ID, "motors").text == motors
    columns = trace.trace_columns(world)[0]
    drawn_plots = plots(browser)
    legends = {strip: [s["name"] for s in found["series"]] for strip, found in drawn_plots.items()}
    assert legends["wheels"] == [c for c in columns if c.startswith("wheel")]
    assert legends["sensors"] == [c for c in columns if c.startswith("a3")]
    assert browser.find_element(By.ID, "plot-sensors").is_displayed() == bool(legends["sensors"])
    assert legends["motors"] == ["m0", "m1", "m2", "m3"]
    assert errors_logged(browser) == []


def test_a_velocity_command_reads_in_bemf_units_and_is_left_out_of_the_percent_plot(manual_world, tmp_path, browser):
    """A duty no speed command gives (above 400) is a velocity's: the read-out
    says so and the motor plot draws nothing for it, while the speed command
    on the other port is plotted as ever."""
    world = sim.World(table=(300.0, 300.0), start=(150.0, 150.0, 0.0))
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_velocity(-900)
    right.set_speed(30)
    sim.advance(1.0)
    path = tmp_path / "run.html"
    write_html(path, world, record.ticks_since(0))
    open_page(browser, path)
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
    assert browser.find_element(By.ID, "motors").text == "0: rev 900 BEMF · 1: fwd 30 % · 2: off · 3: off"
    pick(browser, "motors", {"m0", "m1"})
    WebDriverWait(browser, 5).until(lambda d: plots(d)["motors"]["drawn"] == ["m0", "m1"])
    motors = plots(browser)["motors"]
    colours = {s["name"]: s["colour"] for s in motors["series"]}
    assert nearest(browser, "#plot-motors canvas.plot", colours["m0"], [])["count"] == 0
    assert nearest(browser, "#plot-motors canvas.plot", colours["m1"], [to_plot(motors, 0.5, 30.0)])["near"][0] < 40
    assert errors_logged(browser) == []


def test_the_page_moves_the_pieces_the_robot_pushed(tmp_path, browser):
    page = tmp_path / "blocks.html"
    result = run_sim(EXAMPLES / "push_blocks.py", "--world", WORLDS / "blocks.toml", "--fast", "--html", page)
    assert result.returncode == 0, result.stderr
    browser.get_log("browser")
    browser.get(page.as_uri())
    WebDriverWait(browser, 10).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    where = "return [...document.querySelectorAll('#pieces .pieceend')].map((g) => [g.dataset.name, +g.dataset.x]);"
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys(Keys.HOME)
    start = browser.execute_script(where)
    assert start == [["block1", 60.0], ["block2", 95.0], ["can", 125.0]]
    body.send_keys(Keys.END)
    end = dict(browser.execute_script(where))
    assert all(x > 160.0 for x in end.values()), end  # pushed into the goal
    # The drawn piece stands where its data says, its path runs up to it.
    drawn = browser.execute_script(
        "const g = document.getElementById('piece-2'), r = g.getBoundingClientRect();"
        "const p = document.getElementById('piecepath-2').points;"
        "return [r.width > 0, p.length > 2];"
    )
    assert drawn == [True, True]
