"""The short form of the crash trials (crash_trials.py; `make crash-trials`
runs the long one) and of the statement trials (statement_trials.py), and
the check they rest on: it must see a lost acknowledged write, a write that
was never made, and a duplicated edge."""
import os
import sys

import pytest

import quendal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import crash_trials  # noqa: E402
import statement_trials  # noqa: E402
import workload  # noqa: E402


@pytest.mark.parametrize("form", ["binary", "json"])
def test_killed_writers_lose_no_acknowledged_write(capfd, form):
    findings = crash_trials.run_trials(10, seed=1, form=form)
    capfd.readouterr()
    assert findings == []


def test_a_statement_killed_midway_comes_back_whole_or_not_at_all(capfd):
    findings = statement_trials.run_statement_trials(rows=2000, kills=1, seed=1)
    capfd.readouterr()
    assert findings == []


@pytest.mark.parametrize("damage", ["lost", "extra", "duplicate_edge"])
def test_the_check_sees_damage(damage):
    ops = workload.operations(5, 30)
    reference, db = quendal.DB(), quendal.DB()
    for op in ops:
        for call in op:
            workload.apply_quietly(reference, call)
            workload.apply_quietly(db, call)
    if damage == "lost":
        db.remove(next(s for s in workload.SLUGS if db.get(s) is not None))
    elif damage == "extra":
        db.put("people/0", '{"never":"written"}')
    else:
        db.link("people/1", "people/2", "knows")
        reference.link("people/1", "people/2", "knows")
        db.link("people/1", "people/2", "knows")
    assert workload.settle(reference, db, None) is not None
