"""The plain records of a run (its outcome, the runner's options) behave as
the dataclasses they stand for: built by position or keyword with their
defaults, compared and hashed by value, refusing change when frozen, copied
with changes."""

import pytest

from tarvik.sim.outcome import Outcome
from tarvik.sim.plainrecord import plain_record, replaced


@plain_record
class Point:
    x: float
    y: float = 0.0


def test_a_record_is_built_compared_and_shown_by_its_fields():
    assert Point(1.0) == Point(x=1.0, y=0.0) != Point(1.0, 2.0)
    assert Point(1.0) != (1.0, 0.0)
    assert repr(Point(1.0, 2.0)) == "Point(x=1.0, y=2.0)"
    point = Point(1.0)
    point.y = 3.0
    assert point == Point(1.0, 3.0)
    with pytest.raises(TypeError):
        hash(point)  # mutable and compared by value
    with pytest.raises(TypeError):
        Point()  # x has no default
    with pytest.raises(TypeError):
        Point(1.0, z=2.0)


def test_a_frozen_record_refuses_change_and_is_copied_with_changes():
    outcome = Outcome("ended", "the program ended")
    assert outcome.exit_code == 0 and outcome.value is None
    with pytest.raises(AttributeError):
        outcome.status = "raised"
    with pytest.raises(AttributeError):
        del outcome.ended
    later = replaced(outcome, simulated=1.5, real=0.01)
    assert later == Outcome("ended", "the program ended", simulated=1.5, real=0.01)
    assert hash(later) == hash(Outcome("ended", "the program ended", 0, None, None, 1.5, 0.01))
    assert outcome.simulated is None  # the copy is a new record
    with pytest.raises(TypeError, match="no field 'speed'"):
        replaced(outcome, speed=1.0)


def test_a_field_without_a_default_may_not_follow_one_with_a_default():
    with pytest.raises(TypeError, match="'y' without a default"):

        @plain_record
        class Wrong:
            x: int = 0
            y: int
