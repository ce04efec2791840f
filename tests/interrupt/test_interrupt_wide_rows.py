"""Ctrl-C inside one pass over a row of hundreds of millions of values: the stretch starts later than the
table's signal (after the pass over the data), so the signal comes later here."""

import table
from interrupt_child import assert_interruptible


def test_alpha_over_a_row_of_a_hundred_million_items():
    # Three persons and 1e8 items (zero pages but the first row): after 2 s the first row of the
    # centred copy, 2.4 GB, is being touched. Checked once per row, that row answered 1.9 s late.
    assert_interruptible(
        table.COMMON + "p = 100_000_000; x = np.zeros(3 * p); x[:p] = 1.0; small = rng.random((20, 4)).ravel()\n"
        "before = core.cronbach_alpha(small, 20, 4)",
        "core.cronbach_alpha(x, 3, p)",
        after="assert core.cronbach_alpha(small, 20, 4) == before",
        delay=2.0,
    )
