import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from machine import Drive, Machine  # noqa: E402


@pytest.fixture
def machine():
    """A fresh Windows 95 machine with drive C: only and no display."""
    with Machine() as m:
        yield m


@pytest.fixture
def new_machine():
    """Makes machines with the drives and display a scenario asks for; all
    are removed at the end of the test."""
    made = []

    def make(**kwargs):
        m = Machine(**kwargs).__enter__()
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()
