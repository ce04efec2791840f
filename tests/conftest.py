import os

import pytest

from vozo_ortavel import _core


@pytest.fixture
def one_cpu():
    """Run the test body with this process restricted to a single processor."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


WEBGPU_LIBRARY = os.path.join(os.path.dirname(os.path.realpath(_core.__file__)), "libwebgpu_wrapper.so")


@pytest.fixture
def webgpu():
    """Skip the test when no WebGPU implementation is installed beside the extension. Where it is, its
    adapter (here the software one) runs every GPU pass whose context fits the adapter's limits."""
    if not os.path.exists(WEBGPU_LIBRARY):
        pytest.skip(f"no WebGPU implementation at {WEBGPU_LIBRARY}")
