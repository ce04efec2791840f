"""The linking criteria keep the old scale's curves for every node and item: that nodes x items table is
refused before the nodes are read (NaN nodes, which the pass over them refuses, give that pass's message
just within the budget)."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

N_ITEMS = 10_000


@pytest.mark.parametrize("method", ["stocking_lord", "haebara"])
@pytest.mark.parametrize("n_nodes, msg", [
    (10_001, "linking tables of 10001 nodes x 10000 items exceed the 100000000-cell budget"),
    (10_000, "theta nodes must be finite"),
])
def test_linking_budget_comes_before_the_nodes(method, n_nodes, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.irt_link(np.ones(N_ITEMS), np.zeros(N_ITEMS), np.ones(N_ITEMS), np.zeros(N_ITEMS),
                       np.full(n_nodes, np.nan), np.ones(n_nodes), method=method)
