"""The hardware health check: tarvik.hal.platform."""

import gc
import pickle

import pytest
from conftest import log_lines, run_python

from tarvik import foundation, hal

P = hal.platform
Platform = P.Platform
Component = P.Component

CREATE_ODOMETRY_DOC = (
    "Construct the platform-canonical odometry implementation.\n"
    "\n"
    "Each platform bundle owns one odometry implementation that is\n"
    "the single source of truth for pose. The vorrel bundle reads\n"
    "STM32-computed dead-reckoning over LCM; the mock bundle reads\n"
    "the in-process SimWorld. ``kinematics`` is forwarded so the\n"
    "implementation can push pre-baked kinematics matrices to the\n"
    "coprocessor where applicable."
)


@pytest.fixture(autouse=True)
def no_forced_failures():
    Platform.clear_mock_probe_failures()
    yield
    Platform.clear_mock_probe_failures()


def options(**fields):
    o = P.ProbeOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def names(statuses):
    return [s.component.name.lower() for s in statuses]


# --- probing ---


def test_healthy_probe_lists_all_three_components():
    result = Platform.probe()
    assert result
    assert result.ok is True
    assert [repr(s) for s in result.components] == [
        "<ComponentStatus stm32_bridge ok=True detail='mock: ok'>",
        "<ComponentStatus imu ok=True detail='mock: ok'>",
        "<ComponentStatus motors ok=True detail='mock: ok'>",
    ]
    assert [s.component for s in result.components] == [Component.STM32_BRIDGE, Component.IMU, Component.MOTORS]
    assert result.failed_components() == []
    assert (
        repr(result)
        == result.summary()
        == ("Platform probe: OK\n  - stm32_bridge: ok (mock: ok)\n  - imu: ok (mock: ok)\n  - motors: ok (mock: ok)\n")
    )


@pytest.mark.parametrize(
    "forced, fields, verdict",
    [
        ([Component.MOTORS], {}, True),
        ([Component.MOTORS], {"require_motors": True}, False),
        ([Component.IMU], {}, False),
        ([Component.IMU], {"require_imu": False}, True),
        ([Component.STM32_BRIDGE], {"require_stm32": False, "require_motors": True}, True),
        ([Component.STM32_BRIDGE, Component.MOTORS], {}, False),
        ([Component.IMU], {"imu_timeout_ms": 1, "stm32_timeout_ms": -1}, False),
        ([Component.MOTORS], {"motor_timeout_ms": 100}, True),
    ],
)
def test_forced_failures_fail_the_verdict_only_when_required(forced, fields, verdict):
    for component in forced:
        Platform.set_mock_probe_failure(component, True)
    result = Platform.probe(options(**fields))

    assert bool(result) is verdict and result.ok is verdict
    assert result.summary().startswith("Platform probe: " + ("OK\n" if verdict else "FAILED\n"))
    failed = result.failed_components()
    assert [s.component for s in failed] == forced
    for status in failed:
        assert status.ok is False
        assert status.detail == "mock: forced failure"
        assert (
            repr(status) == f"<ComponentStatus {status.component.name.lower()} ok=False detail='mock: forced failure'>"
        )
    assert len(result.components) == 3


def test_forced_motors_report_text():
    Platform.set_mock_probe_failure(Component.MOTORS, True)
    assert Platform.probe().summary() == (
        "Platform probe: OK\n"
        "  - stm32_bridge: ok (mock: ok)\n"
        "  - imu: ok (mock: ok)\n"
        "  - motors: FAIL (mock: forced failure)\n"
    )


def test_clearing_and_unforcing_restore_a_healthy_probe():
    for component in Component.__members__.values():
        Platform.set_mock_probe_failure(component, True)
    Platform.set_mock_probe_failure(component=Component.IMU, fail=False)
    assert names(Platform.probe().failed_components()) == ["stm32_bridge", "motors"]
    Platform.clear_mock_probe_failures()
    assert Platform.probe(options=options(require_motors=True))


def test_components_is_a_new_list_whose_items_keep_the_result_alive():
    result = Platform.probe()
    assert result.components is not result.components
    items = Platform.probe().components  # the result is dropped at once
    gc.collect()
    assert names(items) == ["stm32_bridge", "imu", "motors"]
    assert all(s.detail == "mock: ok" for s in items)


def test_default_options_are_not_changed_by_probing():
    o = P.ProbeOptions()
    assert (
        o.stm32_timeout_ms,
        o.imu_timeout_ms,
        o.motor_timeout_ms,
        o.require_stm32,
        o.require_imu,
        o.require_motors,
    ) == (1500, 1500, 500, True, True, False)
    o.motor_timeout_ms = 100
    assert o.motor_timeout_ms == 100
    # Calls without options keep using the defaults: motors stay optional.
    Platform.set_mock_probe_failure(Component.MOTORS, True)
    Platform.probe(o)
    assert Platform.probe()
    Platform.require_healthy()


@pytest.mark.parametrize("field", ["stm32_timeout_ms", "imu_timeout_ms", "motor_timeout_ms"])
def test_timeouts_are_32_bit_signed(field):
    o = P.ProbeOptions()
    setattr(o, field, -(2**31))
    assert getattr(o, field) == -(2**31)
    with pytest.raises(TypeError):
        setattr(o, field, 2**31)


# --- require_healthy and ProbeFailedError ---


def test_require_healthy_returns_none_on_an_ok_verdict():
    Platform.set_mock_probe_failure(Component.MOTORS, True)
    assert Platform.require_healthy() is None


def test_require_healthy_raises_the_report():
    Platform.set_mock_probe_failure(Component.MOTORS, True)
    o = options(require_motors=True)
    with pytest.raises(P.ProbeFailedError) as raised:
        Platform.require_healthy(options=o)
    assert isinstance(raised.value, RuntimeError)
    assert str(raised.value) == Platform.probe(o).summary()
    assert str(raised.value).endswith("  - motors: FAIL (mock: forced failure)\n")
    # The forced failure survives the failed check.
    assert names(Platform.probe().failed_components()) == ["motors"]


def test_probe_failed_error_is_a_registered_runtime_error():
    cls = P.ProbeFailedError
    assert f"{cls.__module__}.{cls.__name__}" == "tarvik.hal.platform.ProbeFailedError"
    assert cls.__bases__ == (RuntimeError,)


# --- the enumeration ---


def test_component_members_values_and_exports():
    assert list(Component.__members__) == ["STM32_BRIDGE", "IMU", "MOTORS"]
    assert [int(c) for c in Component.__members__.values()] == [0, 1, 2]
    for name, member in Component.__members__.items():
        assert getattr(P, name) is member
        assert member.name == name
        assert Component(member.value) == member
        assert pickle.loads(pickle.dumps(member)) == member
    assert P.MOTORS == Component.MOTORS
    assert len({Component.IMU, P.IMU, Component.MOTORS}) == 2


@pytest.mark.parametrize("other", [2, 2.0, True, "MOTORS", None])
def test_component_equals_only_components(other):
    assert (Component.MOTORS == other) is False
    assert (Component.MOTORS != other) is True
    assert Component.IMU != Component.MOTORS


@pytest.mark.parametrize(
    "operation",
    [
        lambda a, b: a < b,
        lambda a, b: a >= b,
        lambda a, b: a | b,
        lambda a, b: a & b,
        lambda a, b: a + b,
        lambda a, b: a < 2,
        lambda a, b: ~a,
    ],
)
def test_component_has_no_ordering_or_arithmetic(operation):
    with pytest.raises(TypeError):
        operation(Component.IMU, Component.MOTORS)


# --- argument checking ---


@pytest.mark.parametrize(
    "call",
    [
        lambda: Platform.set_mock_probe_failure(2, True),
        lambda: Platform.set_mock_probe_failure("MOTORS", True),
        lambda: Platform.probe(3),
        lambda: Platform.probe(None),
        lambda: Platform.require_healthy(options={"require_motors": True}),
        lambda: Platform.create_odometry(None),
        lambda: Platform.create_odometry(foundation.Pose()),
        lambda: Platform(),
        lambda: P.ProbeResult(),
        lambda: P.ComponentStatus(),
    ],
)
def test_wrong_argument_types_and_constructors_are_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [3, 7, 255])
@pytest.mark.parametrize("fail", [True, False])
def test_component_value_outside_the_set_is_rejected_and_changes_nothing(value, fail):
    Platform.set_mock_probe_failure(Component.IMU, True)
    with pytest.raises(ValueError):
        Platform.set_mock_probe_failure(Component(value), fail)
    assert names(Platform.probe().failed_components()) == ["imu"]


# --- module surface ---


def test_submodule_and_create_odometry_docstring():
    assert P.__name__ == "tarvik.hal.platform"
    assert P.__doc__ == "Hardware health-check API"
    signature, rest = Platform.create_odometry.__doc__.split("\n", 1)
    assert signature.startswith("create_odometry(kinematics: tarvik.foundation.IKinematics)")
    # pybind11 frames the text with one blank line and one final newline.
    assert rest == "\n" + CREATE_ODOMETRY_DOC + "\n"


def test_create_odometry_returns_a_new_odometry_each_call():
    k = foundation.MecanumKinematics(wheel_radius=0.03, track_width=0.15, wheel_base=0.15)
    a = Platform.create_odometry(kinematics=k)
    b = Platform.create_odometry(k)
    assert isinstance(a, hal.IOdometry)
    assert a is not b


# --- log lines ---


def platform_lines(stdout):
    return [line for line in log_lines(stdout) if line[1].startswith("[Platform]")]


PRELUDE = """
from tarvik import hal, sim
P = hal.platform
sim.enable_logging(2)
"""


def test_require_healthy_logs_the_count_when_ok():
    done = run_python(PRELUDE + "P.Platform.require_healthy()\n")
    assert done.returncode == 0, done.stderr
    assert platform_lines(done.stdout) == [("info", "[Platform] probe ok (3 components)")]


def test_require_healthy_logs_the_report_before_raising():
    done = run_python(
        PRELUDE
        + """
P.Platform.set_mock_probe_failure(P.IMU, True)
try:
    P.Platform.require_healthy()
except P.ProbeFailedError as error:
    print("RAISED", repr(str(error)))
"""
    )
    assert done.returncode == 0, done.stderr
    report = (
        "Platform probe: FAILED\n"
        "  - stm32_bridge: ok (mock: ok)\n"
        "  - imu: FAIL (mock: forced failure)\n"
        "  - motors: ok (mock: ok)\n"
    )
    assert platform_lines(done.stdout) == [("error", "[Platform] probe failed:")]
    # The report follows on the lines after the log line, then the exception.
    out = done.stdout
    assert "] [error] [Platform] probe failed:\n" + report + "\nRAISED " + repr(report) + "\n" in out


def test_the_check_does_not_depend_on_logging():
    done = run_python(
        PRELUDE
        + """
sim.set_file_level("Platform", 6)
P.Platform.require_healthy()
P.Platform.set_mock_probe_failure(P.STM32_BRIDGE, True)
try:
    P.Platform.require_healthy()
except P.ProbeFailedError:
    print("RAISED")
"""
    )
    assert done.returncode == 0, done.stderr
    assert platform_lines(done.stdout) == []
    assert "RAISED\n" in done.stdout
