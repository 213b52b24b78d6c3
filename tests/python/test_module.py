"""Loading tarvik.hal: the version check, the foundation import, the names."""

import glob
import os
import shutil
import subprocess

import pytest
from conftest import run_python

from tarvik import hal


def test_module_doc_and_registered_names():
    assert hal.__doc__ == "Python bindings for libzel-hal"
    for name in (
        "IMU",
        "AnalogSensor",
        "DigitalSensor",
        "IMotor",
        "Motor",
        "Servo",
        "DistanceFromOrigin",
        "IOdometry",
        "_HeartbeatDiagTuple",
        "heartbeat_diagnostics",
    ):
        assert hasattr(hal, name), name
    assert type(hal.platform).__name__ == "module"
    assert hal.platform.__name__ == "tarvik.hal.platform"


def test_signatures_name_the_qualified_class():
    assert hal.AnalogSensor.read.__doc__.splitlines()[0] == "read(self: tarvik.hal.AnalogSensor) -> int"
    assert hal.AnalogSensor.__init__.__doc__.splitlines()[0] == (
        "__init__(self: tarvik.hal.AnalogSensor, port: int) -> None"
    )


def test_missing_foundation_fails_with_initialization_failed():
    result = run_python(
        """
        import sys
        sys.modules["tarvik.foundation"] = None   # makes the import fail
        try:
            import tarvik.hal
        except ImportError as e:
            print(type(e).__name__, str(e), type(e.__cause__).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError initialization failed ModuleNotFoundError"


def _other_python(version: str) -> str | None:
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    pyenv = shutil.which("pyenv") or shutil.which("pyenv", path=os.path.join(root, "bin"))
    if pyenv is None:
        return None
    prefix = subprocess.run([pyenv, "prefix", version], capture_output=True, text=True)
    if prefix.returncode != 0:
        return None
    exe = os.path.join(prefix.stdout.strip(), "bin", f"python{version}")
    return exe if os.path.exists(exe) else None


def test_wrong_interpreter_version_is_refused():
    python313 = _other_python("3.13")
    if python313 is None:
        pytest.skip("no Python 3.13 to load the module with")
    package = os.path.dirname(hal.__file__)
    (module_path,) = glob.glob(os.path.join(package, "hal.cpython-312*.so"))
    code = f"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("hal", {module_path!r})
found = importlib.util.spec_from_file_location("hal", {module_path!r}, loader=loader)
try:
    importlib.util.module_from_spec(found)
except ImportError as e:
    print(e)
"""
    result = subprocess.run([python313, "-c", code], capture_output=True, text=True, timeout=60)
    version = subprocess.run(
        [python313, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    ), result.stderr


def test_failed_import_still_leaves_the_runtime_threads_running():
    result = run_python(
        """
        import sys, threading, time
        sys.modules["tarvik.foundation"] = None
        try:
            import tarvik.hal
        except ImportError:
            pass
        # The native threads are not Python threads: count them from /proc.
        import os
        time.sleep(0.05)
        print(len(os.listdir(f"/proc/{os.getpid()}/task")))
        """
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 3  # main, heartbeat, signal watcher


@pytest.mark.parametrize(
    "call",
    [
        lambda: hal.AnalogSensor("1"),
        lambda: hal.AnalogSensor(1.5),
        lambda: hal.AnalogSensor(2**31),
        lambda: hal.DigitalSensor(None),
        lambda: hal.Motor(0, calibration=None),
        lambda: hal.Servo(0).set_position("90"),
        lambda: hal.IMU().set_yaw_rate_axis_mode(3),
    ],
)
def test_wrong_argument_types_are_refused_by_the_binding_layer(call):
    with pytest.raises(TypeError):
        call()
