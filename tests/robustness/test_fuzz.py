"""No input may crash, hang or reach the internal error.

Every function is called again with each argument replaced by hostile variants of its valid call
(calls.py, variants.py), each call in a child process under an address-space limit and a time limit
(harness.py). A return, TypeError, ValueError, OverflowError or MemoryError passes.

The normal run takes a fixed-seed sample of the variants; ORTAVEL_FUZZ=full runs every variant.
ORTAVEL_FUZZ_SEED, ORTAVEL_FUZZ_JOBS, ORTAVEL_FUZZ_TIMEOUT (seconds) and ORTAVEL_FUZZ_MEMORY_GB tune a run;
`python tests/robustness/harness.py --full [--only name ...]` lists the failures from the command line.
"""
import os

import pytest

import vozo_ortavel
import calls
import harness

MODULES = ["_core", "_regression_core", "_multilevel_core", "_bifactor_core", "_rotation_core", "_ata_core",
           "_rating_range_core"]
FULL = os.environ.get("ORTAVEL_FUZZ", "") == "full"
SEED = int(os.environ.get("ORTAVEL_FUZZ_SEED", "20240611"))
KEYS = sorted({c.key for c in calls.CALLS})


@pytest.fixture(scope="module")
def failures():
    found, _ = harness.campaign(FULL, SEED)
    by_function = {}
    for key, text in sorted(found.items()):
        name, label = harness.describe(key)
        by_function.setdefault(name, []).append(f"[{label}] {text}")
    return by_function


def test_every_function_has_a_valid_call():
    functions = set()
    for m in MODULES:
        module = getattr(__import__("vozo_ortavel." + m), m)
        functions |= {f"{m}.{n}" for n, f in vars(module).items() if type(f).__name__ == "builtin_function_or_method"}
    assert len(functions) == 235
    assert set(KEYS) == functions


@pytest.mark.parametrize("key", KEYS)
def test_hostile_calls(failures, key):
    problems = failures.get(key, [])
    assert not problems, f"{len(problems)} failing call(s):\n" + "\n".join(problems)
