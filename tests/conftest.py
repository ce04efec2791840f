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


def _ignored_signals():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16)
    return 0


@pytest.fixture(autouse=True)
def _ctrl_c_is_caught():
    """Every test starts with Ctrl-C caught by the interpreter. Under the sanitizer runtime the process has
    been seen to end up with SIGINT and SIGQUIT ignored at the C level (as the C library's system() leaves
    them while it waits), which the interrupt tests and their children would inherit; the interpreter's
    handler is put back, with a warning that names the test that found it."""
    import signal
    import warnings
    mask = _ignored_signals()
    if mask & (1 << (signal.SIGINT - 1)):
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if mask & (1 << (signal.SIGQUIT - 1)):
            signal.signal(signal.SIGQUIT, signal.SIG_DFL)
        warnings.warn("SIGINT was ignored at the start of this test; the interpreter's handler was restored")
    yield
