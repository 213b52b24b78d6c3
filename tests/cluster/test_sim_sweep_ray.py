"""The sweep on a real local Ray instance gives the table it gives with one
job: from Python with executor="ray", and from the command line with the
instance's address."""

from __future__ import annotations

import pytest
import ray
from sweep_support import run_sweep, without_real_s, write_files

from tarvik.sim import sweep


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("sweep"))


@pytest.fixture(scope="module")
def ray_instance():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        yield ray.get_runtime_context().gcs_address
    finally:
        ray.shutdown()


def sweep_args(files, out, *extra) -> list:
    return [
        files["program"],
        "--world",
        files["a"],
        "--world",
        files["b"],
        "--seeds",
        "3",
        "--param",
        "speed=30,70",
        "--duration",
        "5",
        "--stop-on-zone",
        "goal",
        "--out",
        out,
        *extra,
    ]


def test_ray_gives_the_table_of_one_job(files, tmp_path, ray_instance):
    done = run_sweep(*sweep_args(files, tmp_path / "one-job.csv", "--jobs", "1"))
    assert done.returncode == 0, done.stderr
    reference = without_real_s((tmp_path / "one-job.csv").read_text())

    rows = sweep.run(
        files["program"],
        [files["a"], files["b"]],
        3,
        params={"speed": [30, 70]},
        duration=5,
        stop_on_zone="goal",
        executor="ray",
    )
    sweep.write_csv(rows, tmp_path / "from-python.csv")
    assert without_real_s((tmp_path / "from-python.csv").read_text()) == reference

    done = run_sweep(*sweep_args(files, tmp_path / "address.csv", "--executor", f"ray:{ray_instance}"))
    assert done.returncode == 0, done.stderr
    assert without_real_s((tmp_path / "address.csv").read_text()) == reference
