"""Every fit, fed the degenerate but legal patterns its data allow, refuses naming the unit, says it did
not converge, or lands at the maximum (degenerate_table.py)."""

import pytest

import degenerate_table as table

CASES, NOT_APPLICABLE = table.load()


@pytest.mark.parametrize("case", [
    pytest.param(c, marks=pytest.mark.xfail(strict=True, reason=c.known_fault)) if c.known_fault else c
    for c in CASES], ids=table.case_id)
def test_degenerate_case(case):
    case.check()


def test_every_entry_has_a_case_and_patterns_are_known():
    assert sorted(set(table.ENTRIES) - {c.entry for c in CASES}) == []
    assert sorted({c.pattern for c in CASES} - table.PATTERNS) == []
    assert sorted({p for notes in NOT_APPLICABLE.values() for p in notes} - table.PATTERNS) == []


def test_every_pattern_of_an_entry_has_a_case_or_a_reason():
    covered = {(c.entry, c.pattern) for c in CASES}
    missing = [(e, p) for e in table.ENTRIES for p in sorted(table.PATTERNS)
               if (e, p) not in covered and not NOT_APPLICABLE.get(e, {}).get(p)]
    assert missing == []
