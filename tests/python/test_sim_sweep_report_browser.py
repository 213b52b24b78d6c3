"""The report page of a sweep that compares parameter values, in a real
browser: it loads nothing, charts each zone of each world, shows the
summary's table and holds the overlay pictures."""

from __future__ import annotations

import base64

import pytest
from browser_support import chromium
from sweep_support import SUMMARY, compare_sweep


@pytest.fixture(scope="module")
def swept(tmp_path_factory):
    return compare_sweep(tmp_path_factory.mktemp("report"))


@pytest.fixture(scope="module")
def browser():
    yield from chromium()


@pytest.fixture(scope="module")
def report(swept, browser):
    browser.get((swept["folder"] / "report.html").as_uri())
    browser.save_screenshot(str(swept["folder"] / "report.png"))
    return browser


def test_the_report_page_loads_nothing_and_runs_cleanly(swept, report):
    page = (swept["folder"] / "report.html").read_text()
    for loads in ('src="http', 'href="http', '<link rel="stylesheet', "<script src"):
        assert loads not in page
    errors = [entry for entry in report.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def test_the_report_charts_each_zone_of_each_world(report):
    sections = report.find_elements("css selector", "section.world")
    assert [s.get_attribute("data-world") for s in sections] == ["a.toml", "b.toml"]
    charts = {
        s.get_attribute("data-world"): [
            f.get_attribute("data-zone") for f in s.find_elements("css selector", "figure.chart")
        ]
        for s in sections
    }
    assert charts == {"a.toml": ["goal"], "b.toml": ["mid", "goal"]}
    goal_b = sections[1].find_element("css selector", "figure.chart[data-zone='goal']")
    bars = goal_b.find_elements("css selector", "rect.bar")
    assert [(b.get_attribute("data-key"), b.get_attribute("data-reached")) for b in bars] == [
        ("speed 30", "0"),
        ("speed 50", "67"),
        ("speed 70", "67"),
    ]
    assert [b.size["height"] > 0 for b in bars] == [False, True, True]
    dots = goal_b.find_elements("css selector", "circle.dot")
    # No median where no run reached the zone; the others are the table's.
    assert [(d.get_attribute("data-key"), round(float(d.get_attribute("data-median")), 2)) for d in dots] == [
        ("speed 50", 3.33),
        ("speed 70", 2.38),
    ]
    # The longer median time of speed 50 sits higher.
    assert dots[0].location["y"] < dots[1].location["y"]


def test_the_report_tables_are_the_summary(report):
    shown = []
    for section in report.find_elements("css selector", "section.world"):
        for row in section.find_elements("css selector", "table.groups tr"):
            shown.append([cell.text for cell in row.find_elements("css selector", "th, td")])
    expected = [line.split("  ") for line in SUMMARY.splitlines() if line.startswith("  ")]
    assert shown == [[cell.strip() for cell in line if cell.strip()] for line in expected]


def test_the_report_holds_the_overlays(swept, report):
    images = report.find_elements("css selector", "section.world figure.overlay img")
    assert len(images) == 2
    for world, image in zip("ab", images):
        source = image.get_attribute("src")
        prefix = "data:image/svg+xml;base64,"
        assert source.startswith(prefix)
        assert (
            base64.b64decode(source[len(prefix) :]).decode()
            == (swept["folder"] / "pictures" / f"{world}.svg").read_text()
        )
        assert report.execute_script("return arguments[0].complete && arguments[0].naturalWidth", image) > 0
