"""fit_marginal gives bit-identical results on one processor and on all of them."""

import os
import shutil
import subprocess
import sys

import pytest

# Designs that reach every threaded path: person blocks of the E-step, table fill across contexts,
# item-parallel M-steps (items, tau and delta), multilevel node passes and the final posterior pass.
SCRIPT = r"""
import hashlib
import numpy as np
from vozo_ortavel import _core

def data(n, n_items, seed):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n)
    y = (rng.random((n, n_items)) < 1 / (1 + np.exp(-(theta[:, None] + rng.normal(size=n_items))))).astype(float)
    observed = rng.random((n, n_items)) > 0.1
    return y.ravel(), observed.ravel()

out = []
y, o = data(2400, 20, 1)
out.append(_core.fit_marginal(y, o, np.zeros(20, np.int64), 2400, 20, 1, 2, "KVD2PLM", 1e-3, pop_kind="multigroup",
                              pop_id=np.arange(2400, dtype=np.int64) % 3, n_pop=3, q_xi=9, max_iter=4,
                              zero_inflation=True, covariate_w=np.tile(np.arange(20) % 2, 3).astype(float)))
y, o = data(3000, 20, 2)
out.append(_core.fit_marginal(y, o, (np.arange(20) % 2).astype(np.int64), 3000, 20, 2, 1, "MIRT", 1e-3,
                              pop_kind="multilevel", pop_id=np.arange(3000, dtype=np.int64) // 100, n_pop=30,
                              max_iter=6, zero_inflation=True))
y, o = data(20000, 30, 3)
out.append(_core.fit_marginal(y, o, np.zeros(30, np.int64), 20000, 30, 1, 1, "MIRT", 1e-3, max_iter=8))
print(hashlib.sha256(repr(out).encode()).hexdigest(), len(repr(out)))
"""


def run(one_cpu):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cmd = [sys.executable, "-c", SCRIPT]
    preexec = None
    if one_cpu:
        if shutil.which("taskset"):
            cmd = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + cmd
        else:
            preexec = lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # noqa: E731
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, preexec_fn=preexec, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs several processors")
def test_bit_identical_on_one_and_all_processors():
    assert run(one_cpu=True) == run(one_cpu=False)
