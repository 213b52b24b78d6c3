"""The sweep's optional executors: how to install them, and the Ray
instance a sweep starts for itself, which takes an authentication token of
its own and writes none into the home folder."""

from __future__ import annotations

import os
import sys

import pytest

from tarvik.sim.sweep import executors
from tarvik.sim.sweep.plan import SweepError


@pytest.mark.parametrize(
    ("executor", "hidden", "extra"), [("dask:tcp://h:1", "dask.distributed", "dask"), ("ray", "ray", "ray")]
)
def test_a_missing_extra_says_how_to_install_it_from_the_checkout_or_the_wheel(monkeypatch, executor, hidden, extra):
    monkeypatch.setitem(sys.modules, hidden, None)  # import fails as when it is not installed
    with pytest.raises(SweepError) as caught, executors.opened(executor):
        pass
    message = str(caught.value)
    assert f"python -m pip install '.[{extra}]'" in message
    assert f".whl[{extra}]'" in message
    assert f"'tarvik[{extra}]'" not in message  # no index has tarvik


class _FakeRay:
    """As much of Ray as the sweep's executor touches; notes the token in
    the environment when the instance starts and stops."""

    def __init__(self) -> None:
        self.seen: dict = {}

    def is_initialized(self) -> bool:
        return False

    def init(self, **options) -> None:
        self.seen["options"] = options
        self.seen["token at init"] = os.environ.get("RAY_AUTH_TOKEN")

    def shutdown(self) -> None:
        self.seen["token at shutdown"] = os.environ.get("RAY_AUTH_TOKEN")


@pytest.mark.parametrize(
    ("executor", "environment", "own_token"),
    [
        ("ray", {}, True),  # the sweep's own instance
        ("ray", {"RAY_AUTH_TOKEN": "mine"}, False),  # the user's token is Ray's
        ("ray", {"RAY_AUTH_TOKEN_PATH": "/somewhere/token"}, False),
        ("ray", {"RAY_AUTH_MODE": "disabled"}, False),
        ("ray:auto", {}, False),  # a cluster the user started: its token is the user's
        ("ray", {"RAY_ADDRESS": "auto"}, False),
    ],
)
def test_the_sweeps_own_ray_instance_has_a_token_in_its_environment_only(
    monkeypatch, tmp_path, executor, environment, own_token
):
    for name in ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE", "RAY_ADDRESS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("HOME", str(tmp_path))
    ray = _FakeRay()
    monkeypatch.setitem(sys.modules, "ray", ray)
    with executors.opened(executor, jobs=2):
        pass
    token = ray.seen["token at init"]
    if own_token:
        assert token is not None and len(token) == 64 and ray.seen["token at shutdown"] == token
        assert ray.seen["options"]["address"] == "local"
    else:
        assert token == environment.get("RAY_AUTH_TOKEN")
    assert os.environ.get("RAY_AUTH_TOKEN") == environment.get("RAY_AUTH_TOKEN")  # as it was
    assert list(tmp_path.iterdir()) == []
