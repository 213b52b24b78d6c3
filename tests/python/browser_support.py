"""Headless Chromium through selenium, for the browser tests.

The set-up script installs Chromium and its driver; where they are missing
the tests that need them are skipped and say why.
"""

from __future__ import annotations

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
