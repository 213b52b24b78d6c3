"""The fetch-the-can example through the runner: it waits for its start
button, finds the can, carries it in its claw and ends with it in the goal,
in the perfect robot's world and in the hobby robot's."""

import json

import pytest
from runner_support import EXAMPLES, WORLDS, read_trace, run_sim

PRESS = ("--input", "9=1@0.5", "--input", "9=0@0.7")


@pytest.mark.parametrize(
    ("world", "seed"), [("can_goal.toml", ()), ("can_goal_hobby.toml", ("--seed", "3"))], ids=["perfect", "hobby"]
)
def test_the_robot_waits_for_its_button_then_brings_the_can_into_the_goal(tmp_path, world, seed):
    summary, trace = tmp_path / "s.json", tmp_path / "t.csv"
    done = run_sim(EXAMPLES / "fetch_can.py", "--world", WORLDS / world, "--fast", "--duration", "40", *PRESS, *seed,
                   "--stop-on-zone", "goal:can", "--summary", summary, "--trace", trace)  # fmt: skip
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()
    assert said[0] == "started at 0.50 s" and said[1].startswith("saw the can") and said[2].startswith("holding")
    result = json.loads(summary.read_text())
    assert result["status"] == "zone" and result["pieces"]["can"]["in"] == ["goal"]
    rows = read_trace(trace)
    assert rows[-1]["can_held"] == "1"  # carried in, not pushed
    still = [r for r in rows if float(r["time"]) < 0.5]
    assert still and all(float(r["x"]) == float(rows[0]["x"]) for r in still)  # nothing moved before the button


def test_without_the_start_button_the_robot_stays_where_it_is(tmp_path):
    summary = tmp_path / "s.json"
    done = run_sim(EXAMPLES / "fetch_can.py", "--world", WORLDS / "can_goal.toml", "--fast", "--duration", "5",
                   "--summary", summary)  # fmt: skip
    assert done.returncode == 0, done.stderr
    result = json.loads(summary.read_text())
    assert done.stdout == "" and result["distance_cm"] == 0.0
    assert result["pieces"]["can"]["final"][:2] == [72.0, 114.0] and result["pieces"]["can"]["in"] == []
