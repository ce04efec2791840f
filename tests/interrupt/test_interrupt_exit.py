"""A process whose other threads are inside calls that release the interpreter lock exits as it does with
pure-Python threads: Ctrl-C while the main thread joins such a thread ends it with KeyboardInterrupt's
status, and a main thread that ends while a daemon thread computes exits with 0; never by abort."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from interrupt_child import UNDER_SANITIZER

SETUP = """
import threading, time
import numpy as np
from vozo_ortavel import _core, _multilevel_core
rng = np.random.default_rng(3)
n, j = 3000, 18
y = rng.integers(0, 3, (n, j)).astype(np.int64)
smap = np.repeat(np.arange(3), j // 3).astype(np.int64)
groups = (np.arange(n) % 2).astype(np.int64)
n_resp, n_occ = 4000, 6
day = 86_400_000
ro = (np.arange(n_resp + 1) * n_occ).astype(np.uint64)
times = (np.tile(np.arange(n_occ), n_resp) * day).astype(np.int64)
resp = rng.integers(0, 2, (n_resp * n_occ, 20)).astype(float)
"""

# Calls that release the interpreter lock and run for minutes with these arguments.
CALLS = {
    "bifactor": "_core.fit_bifactor_grm(y.ravel(), None, smap, n, j, 3, 3, max_iter=100000, tol=1e-300)",
    "bifactor multigroup": "_core.fit_bifactor_grm_multigroup(y.ravel(), None, groups, 2, smap, n, j, 3, 3, "
                           "max_iter=100000, tol=1e-300)",
    "longitudinal": "_multilevel_core.fit_hierarchical_ctar_rasch(ro, times, resp, 1, 100000, 1e-300, 1e-4)",
    "pure Python": "[time.sleep(0.01) for _ in range(10**6)]",
}

SCENARIOS = {
    # The main thread waits in join() and is sent SIGINT: KeyboardInterrupt ends the process.
    "join": ("t = threading.Thread(target=work)\nt.start()\nprint('ready', flush=True)\nt.join()\n", -signal.SIGINT),
    # The main thread ends while a daemon thread computes.
    "daemon": ("t = threading.Thread(target=work, daemon=True)\nt.start()\nprint('ready', flush=True)\n"
               "time.sleep(1.0)\n", 0),
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_exit_while_threads_compute(call, scenario):
    body, status = SCENARIOS[scenario]
    code = SETUP + f"def work():\n    {CALLS[call]}\n" + body
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == b"ready"
        time.sleep(1.0)
        if scenario == "join":
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30 if UNDER_SANITIZER else 10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = err.decode()
    assert "terminate called" not in err and "Fatal Python error" not in err, err
    assert proc.returncode == status, f"exit status {proc.returncode}\n{err}"
