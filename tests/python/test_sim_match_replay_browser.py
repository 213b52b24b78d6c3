"""The replay page and the live view of a match in headless Chromium:
every robot moves with the time on screen."""

from __future__ import annotations

import csv
import json
import re
import subprocess
import sys
import time

import pytest
from browser_support import chromium

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install .[test])")
from selenium.webdriver.common.by import By  # noqa: E402

MATCH = """
name = "match"
table = [240.0, 120.0]

[[robots]]
name = "red"
start = [30.0, 40.0, 0.0]

[[robots]]
name = "blue"
start = [210.0, 80.0, 3.14159]
"""

# Red drives straight on; blue waits half a second, then turns on the spot
# and drives off, so that the two robots' ticks fall at different times.
RED = """
import time
from tarvik import hal
hal.Motor(0).set_speed(50)
hal.Motor(1).set_speed(50)
time.sleep(10)
"""
BLUE = """
import time
from tarvik import hal
time.sleep(0.5037)
hal.Motor(0).set_speed(-40)
hal.Motor(1).set_speed(40)
time.sleep(0.7)
hal.Motor(0).set_speed(60)
time.sleep(10)
"""


@pytest.fixture(scope="module")
def browser():
    # Every host name but the live view's own address leads nowhere.
    yield from chromium("MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")


def test_every_robot_of_a_match_moves_with_the_time_on_screen(browser, tmp_path):
    (tmp_path / "match.toml").write_text(MATCH)
    (tmp_path / "red.py").write_text(RED)
    (tmp_path / "blue.py").write_text(BLUE)
    done = subprocess.run(
        [sys.executable, "-m", "tarvik.sim", "--world", "match.toml", "--robot", "red=red.py", "--robot",
         "blue=blue.py", "--fast", "--duration", "3", "--trace", "m.csv", "--html", "m.html", "--summary", "m.json"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "m.csv", newline="") as file:
        rows = {float(row["time"]): row for row in csv.DictReader(file)}
    summary = json.loads((tmp_path / "m.json").read_text())["robots"]
    browser.get((tmp_path / "m.html").as_uri())
    data = json.loads(browser.find_element(By.ID, "run-data").get_attribute("textContent"))
    assert [other["name"] for other in data["others"]] == ["blue"]
    blue = browser.find_element(By.ID, "other-0")
    red = browser.find_element(By.ID, "robot")
    last = len(data["t"]) - 1
    for i in (0, last // 5, last // 3, last // 2, last):
        browser.execute_script(
            "const s = document.getElementById('slider'); s.value = arguments[0];s.dispatchEvent(new Event('input'));",
            i,
        )
        # Blue as the merged trace has it at red's tick on screen.
        row = rows[data["t"][i]]
        assert float(red.get_attribute("data-x")) == pytest.approx(float(row["red_x"]), abs=1e-3)
        assert float(blue.get_attribute("data-x")) == pytest.approx(float(row["blue_x"]), abs=1e-3)
        assert float(blue.get_attribute("data-heading")) == pytest.approx(float(row["blue_heading"]), abs=1e-4)
        readout = browser.find_element(By.CSS_SELECTOR, "#readings td[data-other='0']").text
        x, y = (float(v) for v in re.fullmatch(r"x (\S+) cm, y (\S+) cm, \S+°", readout).groups())
        assert (x, y) == pytest.approx((float(row["blue_x"]), float(row["blue_y"])), abs=0.051)
    assert float(blue.get_attribute("data-x")) == pytest.approx(summary["blue"]["final_pose"][0], abs=1e-3)
    legend = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#legend text")]
    assert sorted(legend) == ["blue", "red"]


# Drives at its two speeds until the file named by its first argument appears.
LIVE = """
import os, sys, time
from tarvik import hal
left, right = hal.Motor(0), hal.Motor(1)
try:
    while not os.path.exists(sys.argv[1]):
        left.set_speed(int(sys.argv[2]))
        right.set_speed(int(sys.argv[3]))
        time.sleep(0.01)
finally:
    left.off()
    right.off()
"""

SHOWN = """
const body = document.body, other = document.getElementById("other-0"), time = document.getElementById("time");
return {live: body.dataset.live || null, ready: body.dataset.ready === "true",
        time: time ? Number(time.dataset.time) : null,
        other: other ? [Number(other.dataset.x), Number(other.dataset.y), Number(other.dataset.heading)] : null};
"""


def test_the_live_view_of_a_match_moves_every_robot(browser, tmp_path):
    from selenium.webdriver.support.ui import WebDriverWait

    (tmp_path / "match.toml").write_text(MATCH)
    (tmp_path / "live.py").write_text(LIVE)
    stop = tmp_path / "stop"
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", "--world", "match.toml", "--robot", "red=live.py", "--robot",
         "blue=live.py", "--args", f"red={stop} 30 30", "--args", f"blue={stop} -30 30", "--live",
         "--trace", "m.csv"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        line = runner.stdout.readline()
        assert line.startswith("[red] python -m tarvik.sim: live view at http://127.0.0.1:"), line
        browser.get(line.rsplit(" ", 1)[1].strip())
        shown = lambda: browser.execute_script(SHOWN)  # noqa: E731
        WebDriverWait(browser, 20).until(lambda _d: shown()["ready"] and shown()["live"] == "following")
        WebDriverWait(browser, 20, poll_frequency=0.05).until(lambda _d: shown()["time"] >= 1.0)
        mid = shown()
        # Blue turns on the spot: it stands where it started, turned.
        assert mid["other"][:2] == pytest.approx([210.0, 80.0], abs=0.2)
        assert mid["other"][2] != pytest.approx(3.14159, abs=0.05)
        stop.touch()
        out, err = runner.communicate(timeout=60)
        assert runner.returncode == 0, err
        WebDriverWait(browser, 30).until(lambda _d: shown()["ready"] and shown()["live"] is None)
        end = shown()
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.communicate()
    with open(tmp_path / "m.csv", newline="") as file:
        last = list(csv.DictReader(file))[-1]
    # The finished page shows blue as the last look saw it, near its end.
    assert end["other"][:2] == pytest.approx([float(last["blue_x"]), float(last["blue_y"])], abs=0.5)


def test_live_keep_serves_the_finished_match_page_until_ctrl_c(tmp_path):
    import signal
    import urllib.request

    (tmp_path / "match.toml").write_text(MATCH)
    (tmp_path / "live.py").write_text(LIVE)
    (tmp_path / "stop").touch()  # both programs end at once
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", "--world", "match.toml", "--robot", "red=live.py", "--robot",
         "blue=live.py", "--args", "red=stop 0 0", "--args", "blue=stop 0 0", "--fast", "--live", "--live-keep"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        lines, url, summaries = iter(runner.stdout.readline, ""), None, set()
        while url is None or summaries != {"red", "blue"}:  # both runs ended, the lines in any order
            line = next(lines)
            if "live view at" in line:
                url = line.rsplit(" ", 1)[1].strip()
            if line.endswith("] --- tarvik.sim summary ---\n"):
                summaries.add(line[1 : line.index("]")])
        time.sleep(0.5)
        assert runner.poll() is None  # the runner waits, serving red's finished page
        with urllib.request.urlopen(url, timeout=10) as answer:
            page = answer.read().decode("utf-8")
        assert 'id="other-0"' in page and "data-live" not in page.split("<body", 1)[1].split(">", 1)[0]
        runner.send_signal(signal.SIGINT)
        runner.communicate(timeout=30)
        assert runner.returncode == -signal.SIGINT
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.communicate()
