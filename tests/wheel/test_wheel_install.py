"""The repaired wheel installs and loads on a machine without spdlog, fmt and
Box2D.

Run by `make wheel` after it has built build/dist/tarvik-*.whl. The system's
spdlog, fmt and Box2D are hidden from the loader by mounting an empty file over each
of them in a private mount namespace (root, as on the project's machines and
CI), so a wheel that still needed them would fail to import.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HIDDEN = ("libspdlog", "libfmt", "libbox2d")


def repaired_wheel() -> Path:
    wheels = sorted((ROOT / "build" / "dist").glob("tarvik-*.whl"))
    assert len(wheels) == 1, f"expected one wheel in build/dist, found {wheels}"
    return wheels[0]


def system_libraries() -> list[str]:
    """Real files of spdlog, fmt and Box2D that the loader knows (its cache, which
    covers the system's library folders)."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith(HIDDEN):
            found.add(os.path.realpath(path))
    return sorted(found)


def test_the_wheel_has_a_manylinux_tag_and_carries_spdlog_fmt_and_box2d():
    wheel = repaired_wheel()
    assert "manylinux" in wheel.name, wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    for library in HIDDEN:
        assert any(Path(n).name.startswith(library) for n in names), (library, names)
    # Only what users import: the benchmark's no-op module is not shipped.
    modules = {Path(n).name.split(".")[0] for n in names if n.startswith("tarvik/") and ".so" in n}
    assert {"hal", "_sim", "foundation"} <= modules and "_noop" not in modules, modules
    # The replay page's own files, which every written page inlines.
    pages = {f"tarvik/sim/pages/replay.{kind}" for kind in ("html", "css", "js")}
    assert pages <= set(names), sorted(n for n in names if n.startswith("tarvik/sim/"))


def run_with_libraries_hidden(tmp_path: Path, python: str, code: str) -> subprocess.CompletedProcess:
    """Runs `python -c code` in a private mount namespace in which every
    system spdlog, fmt and Box2D file reads as empty, so the loader cannot use it."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("hiding the system libraries needs root and unshare")
    hidden = system_libraries()
    assert hidden, "no system spdlog, fmt or Box2D found to hide"
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    mounts = " && ".join(f"mount --bind {empty} {path}" for path in hidden)
    script = f'{mounts} && cd {tmp_path} && exec "$0" -c "$1"'
    return subprocess.run(
        ["unshare", "--mount", "sh", "-c", script, python, code], capture_output=True, text=True, timeout=120
    )


def test_hidden_system_libraries_cannot_be_loaded(tmp_path):
    # Guards the test below: the hiding itself works.
    for path in system_libraries():
        result = run_with_libraries_hidden(
            tmp_path, sys.executable, f"import ctypes; ctypes.CDLL({os.path.basename(path)!r})"
        )
        assert result.returncode != 0, path


def test_the_wheel_imports_in_a_fresh_venv_without_the_system_libraries(tmp_path):
    venv = tmp_path / "venv"
    # The interpreter this venv is made from, not a venv's wrapper.
    base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    subprocess.run([str(base), "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    # This process's pip installs into the fresh venv's site-packages.
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "--no-deps",
            "--no-index",
            "--target",
            site,
            str(repaired_wheel()),
        ],
        check=True,
    )

    result = run_with_libraries_hidden(
        tmp_path,
        python,
        "import tarvik; from tarvik import hal, sim; "
        "print(tarvik.__file__.startswith(" + repr(site) + "), hal.AnalogSensor(2).read() in (511, 512)); "
        # A piece on the table, pushed along: Box2D at work from the wheel.
        "w = sim.World(table=(200.0, 100.0), start=(30.0, 50.0, 0.0)); w.add_piece('can', 60.0, 50.0, radius=3.0); "
        "sim.use_manual_clock(); sim.attach(w); m = [hal.Motor(0), hal.Motor(1)]; "
        "[motor.set_speed(50) for motor in m]; sim.advance(3.0); print(sim.pieces()['can'][0] > 70.0)",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True"], result.stdout + result.stderr
