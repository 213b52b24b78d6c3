"""Benchmark of long runs in fast time (make bench).

A robot program that keeps a 10 ms period by its clock (three clock reads a
round), reads a range sensor and a line sensor and sets two motors (it
wanders, backs off and turns before what it sees ahead, and rubs along
walls a good part of the time) runs through ``python -m tarvik.sim
--fast``, as a user would start it, in a box with a wall and a goal zone.
Reported:

- ticks per simulated second (a 60 s run): a clock read makes no tick of its
  own, so about one tick per round (target 90..110), and trace rows that
  share a time (target 0);
- one simulated hour with ``--trace --html``: the runner's peak resident
  memory (target < 150 MB) and its resident memory at each ten simulated
  minutes (flat after the first minutes), the real time, the trace's and
  the page's size (target < 15 MB), how many ticks the page shows, and the
  page's load time in headless Chromium, from the request to its script
  being ready (target < 2 s; skipped where Chromium is not installed).

Run: .venv/bin/python bench/bench_long_run.py [--hours H]
"""

from __future__ import annotations

import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROGRAM = """\
import time
from tarvik import hal

left, right = hal.Motor(0), hal.Motor(1)
front, eye = hal.AnalogSensor(2), hal.AnalogSensor(0)
backing_until = turning_until = 0.0
while True:
    started = time.perf_counter()
    now = time.monotonic()
    if front.read() > 400 and now >= turning_until:
        backing_until, turning_until = now + 0.5, now + 1.2  # something ahead: back off and turn away
    on_line = eye.read() < 512
    if now < backing_until:
        left.set_speed(-40)
        right.set_speed(-40)
    elif now < turning_until:
        left.set_speed(-35)
        right.set_speed(35)
    else:
        left.set_speed(45 + 5 * on_line)
        right.set_speed(45)
    time.sleep(max(0.0, 0.01 - (time.perf_counter() - started)))
"""

WORLD = """\
name = "long run box"
table = [300.0, 200.0]
start = [60.0, 100.0, 0.3]
[[walls]]
x1 = 150.0
y1 = 40.0
x2 = 150.0
y2 = 160.0
width = 4.0
[[lines]]
x1 = 20.0
y1 = 100.0
x2 = 280.0
y2 = 100.0
width = 3.0
[[zones]]
name = "goal"
x1 = 220.0
y1 = 20.0
x2 = 280.0
y2 = 80.0
[[sensors]]
kind = "line"
port = 0
mount_x = 10.0
mount_y = 0.0
[[sensors]]
kind = "range"
port = 2
mount_x = 10.0
mount_y = 0.0
"""

_TICKS = re.compile(r"in (\d+) ticks")
_SHOWN = re.compile(r'<p id="shown" class="help" data-shown="(\d+)" data-total="(\d+)">')


def runner(folder: Path, duration: float, *options: str) -> list[str]:
    return [
        sys.executable,
        "-m",
        "tarvik.sim",
        str(folder / "robot.py"),
        "--world",
        str(folder / "world.toml"),
        "--fast",
        "--duration",
        f"{duration:g}",
        "--seed",
        "1",
        *options,
    ]


def ticks_per_second(folder: Path) -> None:
    trace = folder / "minute.csv"
    done = subprocess.run(runner(folder, 60.0, "--trace", str(trace)), capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"runner failed ({done.returncode}):\n{done.stderr}")
    ticks = int(_TICKS.search(done.stderr)[1])
    with open(trace, newline="") as file:
        times = [row["time"] for row in csv.DictReader(file)]
    shared = len(times) - len(set(times))
    print(
        f"  ticks per simulated second: {ticks / 60:.1f} (target 90..110); "
        f"trace rows sharing a time: {shared} (target 0)"
    )


def _last_time(trace: Path) -> float | None:
    """The time of the trace's newest complete row."""
    try:
        with open(trace, "rb") as file:
            file.seek(max(0, file.seek(0, os.SEEK_END) - 400))
            lines = file.read().split(b"\n")
        return float(lines[-2].split(b",")[0]) if len(lines) >= 2 else None
    except (OSError, ValueError, IndexError):
        return None


def _rss_mb(pid: int) -> float | None:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def long_run(folder: Path, hours: float) -> Path:
    duration = 3600.0 * hours
    trace, page = folder / "hour.csv", folder / "hour.html"
    begin = time.perf_counter()
    child = subprocess.Popen(
        runner(folder, duration, "--trace", str(trace), "--html", str(page)),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    samples: dict[int, float] = {}  # ten-minute mark: resident MB when the trace reached it
    while True:
        # wait4 on the child itself: its own peak memory, not that of every child.
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        at, rss = _last_time(trace), _rss_mb(child.pid)
        if at is not None and rss is not None:
            samples.setdefault(int(at // 600) * 10, rss)
        time.sleep(0.05)
    child.returncode = os.waitstatus_to_exitcode(status)
    stderr = child.stderr.read() if child.stderr else ""
    real = time.perf_counter() - begin
    if child.returncode != 0:
        raise SystemExit(f"runner failed ({child.returncode}):\n{stderr}")
    peak = usage.ru_maxrss / 1024  # kB on Linux
    ticks = int(_TICKS.search(stderr)[1])
    shown, total = map(int, _SHOWN.search(page.read_text(encoding="utf-8")).groups())
    marks = ", ".join(f"{minute} min {rss:.0f}" for minute, rss in sorted(samples.items()) if minute > 0)
    print(f"  {hours:g} simulated hour(s) with --trace --html: {real:.1f} s real, {ticks} ticks")
    print(f"  peak resident memory: {peak:.0f} MB (target < 150 MB)")
    print(f"  resident memory, MB, as the run went: {marks or 'no samples'}")
    print(
        f"  trace: {trace.stat().st_size / 1e6:.1f} MB; page: {page.stat().st_size / 1e6:.1f} MB (target < 15 MB), "
        f"{shown} of {total} ticks shown"
    )
    return page


def load_time(page: Path) -> None:
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        print("  page load in Chromium: skipped, Chromium or chromedriver is not installed")
        return
    from selenium import webdriver
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1280,800",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=driver_path))
    try:
        loads = []
        for _ in range(3):
            driver.get("about:blank")
            begin = time.perf_counter()
            driver.get(page.as_uri())
            WebDriverWait(driver, 60).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
            loads.append(time.perf_counter() - begin)
        print(
            f"  page load in headless Chromium, to its script ready: {statistics.median(loads):.2f} s "
            f"(median of 3; target < 2 s)"
        )
    finally:
        driver.quit()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hours", type=float, default=1.0, help="simulated hours of the long run (default 1)")
    args = parser.parse_args()
    print("long runs in fast time, a program polling its clock and sensors every 10 ms:")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "robot.py").write_text(PROGRAM)
        (folder / "world.toml").write_text(WORLD)
        ticks_per_second(folder)
        page = long_run(folder, args.hours)
        load_time(page)


if __name__ == "__main__":
    main()
