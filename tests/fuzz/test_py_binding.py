"""The short run of the binding's random driver (py_binding.py; `make fuzz`
runs it longer): hostile texts and arguments end as exceptions."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import py_binding  # noqa: E402


def test_hostile_calls_end_as_exceptions():
    assert py_binding.run(3, seed=1, log=lambda _: None) > 0
