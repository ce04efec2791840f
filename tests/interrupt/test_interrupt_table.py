"""Ctrl-C stops every call whose work grows with its input, whatever the family: one row per entry
(table.py), run in a child interpreter that is sent SIGINT after 1 s.

The normal run takes a fixed sample of the rows; ORTAVEL_INTERRUPT=full runs every row, and
ORTAVEL_INTERRUPT=name[,name...] the rows of those functions.
"""

import os
import random

import pytest

import vozo_ortavel
import table

ROWS, EXEMPT = table.load()
MODE = os.environ.get("ORTAVEL_INTERRUPT", "")
SAMPLE = 12


def chosen():
    if MODE == "full":
        return ROWS
    if MODE:
        names = set(MODE.split(","))
        return [r for r in ROWS if r.entry in names or r.entry.split(".")[1] in names]
    return sorted(random.Random(20261227).sample(ROWS, min(SAMPLE, len(ROWS))), key=table.row_id)


def test_every_function_has_a_row_or_a_reason():
    functions = set()
    for m in table.MODULES:
        module = getattr(__import__("vozo_ortavel." + m), m)
        functions |= {f"{m}.{n}" for n, f in vars(module).items() if type(f).__name__ == "builtin_function_or_method"}
    with_rows = {r.entry for r in ROWS}
    assert not with_rows & set(EXEMPT), "both a row and an exemption"
    assert sorted(functions - with_rows - set(EXEMPT)) == []
    assert sorted((with_rows | set(EXEMPT)) - functions) == []


CHOSEN = chosen()


@pytest.mark.parametrize("row", CHOSEN, ids=[table.row_id(r) for r in CHOSEN])
def test_long_call_stops_on_sigint(row):
    table.run_row(row)
