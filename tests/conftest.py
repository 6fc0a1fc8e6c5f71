"""Shared fixtures of the Python tests."""

import pytest

import quendal


@pytest.fixture
def db():
    """An open, empty in-memory DB, closed after the test."""
    with quendal.DB() as d:
        yield d
