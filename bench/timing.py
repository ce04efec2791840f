"""Timing helpers of the bench scripts (they time, they never assert): the best of repeated runs, as
the machine may be shared, and runs pinned to a set of processors."""

import contextlib
import os
import time


def best_of(run, repeat=1):
    """(the fastest of `repeat` calls of run() in seconds, what the last call returned)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - start)
    return best, out


@contextlib.contextmanager
def on_cpus(cpus):
    """Runs the block on the processors `cpus` only, then on the process's own set again."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)
