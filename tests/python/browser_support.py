"""Headless Chromium through selenium, for the browser tests.

The set-up script installs Chromium and its driver; where they are missing
the tests that need them are skipped and say why.
"""

from __future__ import annotations

import math
import shutil
from collections.abc import Iterator

import pytest

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install .[test])")


def chromium(resolver_rules: str = "MAP * ~NOTFOUND") -> Iterator:
    """A headless Chromium driver (for a fixture to yield), quit afterwards.
    ``resolver_rules`` decide where host names lead: by default nowhere, so
    a page that tried to load anything from outside would fail to."""
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not binary or not driver_path:
        pytest.skip("Chromium or chromedriver is not installed (scripts/setup-env.sh installs both)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1280,800",
        f"--host-resolver-rules={resolver_rules}",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=driver_path))
    try:
        yield driver
    finally:
        driver.quit()


# The plots of a replay or live page as drawn: each strip's series (name,
# colour, whether picked), those it has drawn, and its mapping from time and
# value to canvas pixels.
PLOTS = """
const rgb = (css) => css.match(/\\d+/g).slice(0, 3).map(Number);
return Array.from(document.querySelectorAll("#plots .strip"), (strip) => {
  const base = strip.querySelector("canvas.plot"), d = base.dataset;
  return {id: strip.id.replace("plot-", ""), ratio: base.width / base.clientWidth,
          view: ["left", "top", "width", "height", "t0", "t1", "y0", "y1"].map((k) => Number(d[k])),
          visible: base.offsetParent !== null, drawn: strip.dataset.shown.split(",").filter(Boolean),
          series: Array.from(strip.querySelectorAll(".legend label"), (label) => ({
            name: label.textContent, shown: label.querySelector("input").checked,
            colour: rgb(getComputedStyle(label.querySelector(".swatch")).backgroundColor)}))};
});
"""

# The nearest a canvas's pixels come to a colour around each of some points
# (CSS pixels), and how many of its pixels have that colour.
NEAREST = """
const [selector, colour, points, radius] = arguments;
// Read from a copy made for reading, so that the page's own canvas stays as it is.
const c = document.querySelector(selector), r = c.width / c.clientWidth, copy = document.createElement("canvas");
copy.width = c.width; copy.height = c.height;
const g = copy.getContext("2d", {willReadFrequently: true});
g.drawImage(c, 0, 0);
const distance = (data, k) => Math.hypot(data[k] - colour[0], data[k + 1] - colour[1], data[k + 2] - colour[2]);
const near = points.map(([x, y]) => {
  const k = Math.ceil(radius * r), data = g.getImageData(Math.round(x * r) - k, Math.round(y * r) - k, 2 * k + 1, 2 * k + 1).data;
  let best = Infinity;
  for (let j = 0; j < data.length; j += 4) if (data[j + 3] > 200) best = Math.min(best, distance(data, j));
  return best;
});
const all = g.getImageData(0, 0, c.width, c.height).data;
let count = 0;
for (let j = 0; j < all.length; j += 4) if (all[j + 3] > 200 && distance(all, j) < 40) count++;
return {near, count};
"""

MARK = (26, 32, 44)  # the colour of the plots' time mark


def plots(driver) -> dict:
    """The page's plot strips by their names (see PLOTS)."""
    return {strip["id"]: strip for strip in driver.execute_script(PLOTS)}


def to_plot(strip: dict, t: float, value: float) -> tuple[float, float]:
    """Where a strip draws ``value`` at ``t`` s, in CSS pixels of its canvas."""
    left, top, width, height, t0, t1, y0, y1 = strip["view"]
    return left + (t - t0) / (t1 - t0) * width, top + (y1 - value) / (y1 - y0) * height


def nearest(driver, selector: str, colour, points, radius: float = 2.0) -> dict:
    """See NEAREST; math.inf where no pixel is drawn near a point."""
    found = driver.execute_script(NEAREST, selector, colour, points, radius)
    return {"near": [math.inf if near is None else near for near in found["near"]], "count": found["count"]}
