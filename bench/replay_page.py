"""How the pictures of a ten-minute run (12,000 ticks) perform.

Run: .venv/bin/python bench/replay_page.py

Prints the time to write the still SVG and the replay page and their sizes,
and, in headless Chromium (where installed), the page's load time, the
script's cost of drawing one tick, and the frames while playing at ×16.
"""

from __future__ import annotations

import shutil
import tempfile
import time
from pathlib import Path

from tarvik import hal, sim
from tarvik.sim import record
from tarvik.sim.picture import write_svg
from tarvik.sim.replay import write_html


def ten_minute_run() -> tuple[sim.World, list[record.Tick]]:
    """A robot wandering for 600 s among walls, with three sensors."""
    sim.use_manual_clock()
    world = sim.World(name="Ten minutes", table=(300.0, 300.0), start=(150.0, 60.0, 0.0))
    world.add_wall(100, 150, 200, 150, width=3.0)
    for i in range(10):
        world.add_wall(20 + 25 * i, 250, 30 + 25 * i, 280)
    world.add_line(50, 50, 250, 50, width=2.0)
    world.add_range_sensor(0, 10.0, 0.0, max_range=80.0)
    world.add_range_sensor(1, 10.0, 5.0, angle=0.7, max_range=80.0)
    world.add_line_sensor(2, 10.0, 0.0)
    sim.attach(world)
    left, right = hal.Motor(0), hal.Motor(1)
    sensors = [hal.AnalogSensor(port) for port in range(3)]
    for k in range(12000):
        if k % 600 == 0:
            left.set_speed(40 + k % 7 * 5)
            right.set_speed(45)
        sim.advance(0.05)
        for sensor in sensors:
            sensor.read()
    ticks = record.ticks_since(0)
    sim.detach()
    sim.use_steady_clock()
    hal.Motor.disable_all()
    return world, ticks


def in_browser(page: Path) -> None:
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver_path:
        print("browser: skipped, Chromium or chromedriver is not installed")
        return
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=driver_path))
    try:
        begin = time.perf_counter()
        driver.get(page.as_uri())
        print(f"page load: {time.perf_counter() - begin:.2f} s")
        per_tick = driver.execute_script("""
            const s = document.getElementById('slider'); const t0 = performance.now();
            for (let i = 0; i < 12000; i += 6) { s.value = i; s.dispatchEvent(new Event('input')); }
            document.body.getBoundingClientRect();
            return (performance.now() - t0) / 2000;""")
        print(f"drawing one tick (script, 2000 ticks across the run): {per_tick:.3f} ms")
        frames, longest = driver.execute_async_script("""
            const done = arguments[0], s = document.getElementById('slider');
            s.value = 0; s.dispatchEvent(new Event('input'));
            document.querySelector("button[data-speed='16']").click();
            document.getElementById('play').click();
            let frames = 0, worst = 0, last = performance.now(); const t0 = last;
            function f(now) {
              frames++; worst = Math.max(worst, now - last); last = now;
              if (now - t0 < 2000) requestAnimationFrame(f); else done([frames, worst]);
            }
            requestAnimationFrame(f);""")
        print(f"playing at x16: {frames} frames in 2 s, longest frame {longest:.1f} ms")
    finally:
        driver.quit()


def main() -> None:
    world, ticks = ten_minute_run()
    print(f"run: {len(ticks)} ticks, {sum(t.contact for t in ticks)} touching a wall")
    with tempfile.TemporaryDirectory() as folder:
        svg, page = Path(folder, "run.svg"), Path(folder, "run.html")
        begin = time.perf_counter()
        write_svg(svg, world, ticks)
        middle = time.perf_counter()
        write_html(page, world, ticks)
        end = time.perf_counter()
        print(f"write_svg: {middle - begin:.2f} s, {svg.stat().st_size / 1e3:.0f} kB")
        print(f"write_html: {end - middle:.2f} s, {page.stat().st_size / 1e6:.2f} MB")
        in_browser(page)


if __name__ == "__main__":
    main()
