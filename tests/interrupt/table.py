"""The table of long calls: one row per entry whose work grows with its input.

Each `rows_<family>.py` beside this file defines ROWS, a list of Row, and EXEMPT, a dict from
"module.function" to the reason the entry has no row (its work does not grow with its input: a
closed-form scalar, a fixed-size table). Every function of the seven modules is in one or the other.

A row's `setup` (Python source, run once in the child with numpy as np, the seven modules as
core, regression, multilevel, bifactor, rotation, ata, rating_range, and the helpers of COMMON) makes
the data; `long` is one expression that runs at least 3 s on the release build; `small` is an
expression that runs quickly. The child evaluates `small`, starts `long`, is sent SIGINT after 1 s,
must raise KeyboardInterrupt within the answer bound, and then gives the same result for `small`.
"""

import importlib
import os
import pathlib
import textwrap
from typing import NamedTuple

from interrupt_child import assert_interruptible

MODULES = ["_core", "_regression_core", "_multilevel_core", "_bifactor_core", "_rotation_core", "_ata_core",
           "_rating_range_core"]


class Row(NamedTuple):
    entry: str  # "module.function", e.g. "_core.poly_m2"
    setup: str
    long: str
    small: str
    label: str = ""  # tells two rows of one entry apart


COMMON = """
import vozo_ortavel._core as core
import vozo_ortavel._regression_core as regression
import vozo_ortavel._multilevel_core as multilevel
import vozo_ortavel._bifactor_core as bifactor
import vozo_ortavel._rotation_core as rotation
import vozo_ortavel._ata_core as ata
import vozo_ortavel._rating_range_core as rating_range
rng = np.random.default_rng(7)

def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, z) for x, z in zip(a, b))
    if isinstance(a, (np.ndarray, float)):
        return np.array_equal(a, b, equal_nan=True)
    return a == b

def binary(n, j, dtype=float):
    \"\"\"n x j 0/1 responses of a Rasch-like model with one trait.\"\"\"
    theta = rng.standard_normal(n)
    return (rng.random((n, j)) < 1 / (1 + np.exp(-(theta[:, None] - np.linspace(-1, 1, j))))).astype(dtype)

def codes(n, j, k):
    \"\"\"n x j graded responses 0..k-1 (int64) driven by one trait.\"\"\"
    theta = rng.standard_normal(n)
    cuts = np.linspace(-1.5, 1.5, k - 1)
    return (theta[:, None, None] + rng.logistic(size=(n, j, 1)) > cuts).sum(axis=2).astype(np.int64)
"""


def load():
    """All rows and exemptions of the rows_*.py files, in file order."""
    rows, exempt = [], {}
    for path in sorted(pathlib.Path(__file__).parent.glob("rows_*.py")):
        module = importlib.import_module(path.stem)
        rows.extend(module.ROWS)
        exempt.update(getattr(module, "EXEMPT", {}))
    return rows, exempt


def row_id(row):
    return row.entry + (f"[{row.label}]" if row.label else "")


def run_row(row):
    """Run one row in a child interpreter and check its answer to SIGINT."""
    setup = COMMON + textwrap.dedent(row.setup) + f"\nbefore = {row.small}\n"
    assert_interruptible(setup, row.long, after=f"assert same({row.small}, before), 'the small call changed'",
                         delay=1.0, timeout=float(os.environ.get("ORTAVEL_INTERRUPT_TIMEOUT", "120")))
