import os

import pytest


@pytest.fixture
def one_cpu():
    """Run the test body with this process restricted to a single processor."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)
