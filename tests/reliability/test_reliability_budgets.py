"""The p x p correlation matrices of the split-half and ten Berge coefficients, which three persons' data
can ask for, are refused before the data are read (NaN data, which the pass over the data refuses,
give that pass's message just within the budget)."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

N = 3
BUDGET = "correlation matrices of 10001 variables x 10001 variables exceed the 100000000-cell budget"
FINITE = "data must be finite (no NaN/inf; complete data required)"


@pytest.mark.parametrize("p, msg", [(10_001, BUDGET), (10_000, FINITE)])
@pytest.mark.parametrize("call", [
    lambda p: _core.guttman_lambdas(np.full(N * p, np.nan), N, p, 10, 1),
    lambda p: _core.tenberge_mu(np.full(N * p, np.nan), N, p),
])
def test_correlation_budget_comes_before_the_data(call, p, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(p)
