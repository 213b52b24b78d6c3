"""Sweeps that compare parameter values: the summary table per world and
value, and the pictures coloured by value (the report page:
test_sim_sweep_report_browser.py)."""

from __future__ import annotations

import statistics
import xml.etree.ElementTree as ET

import pytest
from sweep_support import SPEEDS, SUMMARY, compare_sweep, run_sweep, write_files

from tarvik.sim.sweep import overlay

SVG = "{http://www.w3.org/2000/svg}"
LOW, HIGH = "#2c3e9e", "#e8590c"  # the ends of the ramp of number values


@pytest.fixture(scope="module")
def swept(tmp_path_factory):
    return compare_sweep(tmp_path_factory.mktemp("compare"))


def test_the_summary_has_a_row_per_world_and_value(swept):
    lines = swept["stderr"].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("a.toml: "))
    assert "\n".join(lines[start : start + 10]) + "\n" == SUMMARY
    # The medians are those of the table's own times, value by value.
    for world, zone, speed, shown in [("a.toml", "goal", "50", "3.28"), ("b.toml", "mid", "70", "0.75")]:
        times = [float(r[f"zone_{zone}_s"]) for r in swept["rows"] if (r["world"], r["speed"]) == (world, speed)
                 if r[f"zone_{zone}_s"]]  # fmt: skip
        assert f"{statistics.median(times):.2f}" == shown


def _legend(root) -> dict[str, str]:
    return {g.get("data-key"): g.get("data-colour") for g in root.iter(f"{SVG}g") if g.get("class") == "entry"}


def test_the_pictures_colour_each_run_by_its_value_with_a_legend(swept):
    for world in "ab":
        root = ET.parse(swept["folder"] / "pictures" / f"{world}.svg").getroot()
        legend = _legend(root)
        # One entry per speed, low to high along the ramp, and the dashed failures.
        assert list(legend) == ["speed 30", "speed 50", "speed 70", "failed"]
        assert (legend["speed 30"], legend["speed 50"], legend["speed 70"]) == (LOW, "#9c179e", HIGH)
        labels = [t.text for t in root.find(f".//{SVG}g[@id='legend']").iter(f"{SVG}text")]
        assert labels == ["speed 30 (3)", "speed 50 (3)", "speed 70 (3)", "failed: dashed"]
        runs = [p for p in root.iter(f"{SVG}path") if p.get("class") == "run"]
        assert sorted(p.get("data-key") for p in runs) == sorted(f"speed {s}" for s in SPEEDS for _ in range(3))
        for path in runs:
            assert path.get("stroke") == legend[path.get("data-key")]
            assert (path.get("stroke-dasharray") is not None) == (path.get("data-status") == "raised")


@pytest.mark.parametrize(
    "keys, numbers, expected",
    [
        # Numbers take the ramp by their size, not by the order given.
        (["k 70", "k 30", "k 50"], ["70", "30", "50"], {"k 30": LOW, "k 70": HIGH}),
        (["k 1.5", "k -2"], ["1.5", "-2"], {"k -2": LOW, "k 1.5": HIGH}),
    ],
)
def test_number_values_follow_the_ramp(keys, numbers, expected):
    colours = overlay.value_colours(keys, numbers)
    for key, shade in expected.items():
        assert colours[key] == shade
    assert len(set(colours.values())) == len(keys)


@pytest.mark.parametrize("numbers", [["fast", "slow", "10"], None, ["5", "5.0"]])
def test_other_values_take_distinct_colours_in_turn(numbers):
    keys = ["x", "y", "z"][: len(numbers or "xyz")]
    colours = overlay.value_colours(keys, numbers)
    assert list(colours.values()) == list(overlay.CATEGORIES[: len(keys)])


def test_a_sweep_without_parameters_keeps_its_summary_and_status_colours(tmp_path):
    write_files(tmp_path)
    done = run_sweep(
        "robot.py", "--world", "a.toml", "--seeds", "2", "--out", "out.csv", "--pictures", "pictures",
        "--report", "report.html", "--", "--speed", "70", cwd=tmp_path,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert "\na.toml: 2 runs (ended 2)\n  zone goal: reached in 1 of 2 (50%), median 2.30 s\n" in done.stderr
    root = ET.parse(tmp_path / "pictures" / "a.svg").getroot()
    assert _legend(root) == {"ended": overlay.colour("ended")}
    page = (tmp_path / "report.html").read_text()
    assert '<th class="number" scope="col">goal reached</th>' in page
