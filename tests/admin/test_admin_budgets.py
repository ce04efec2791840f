"""The proportion design checks its settings and the stratum count before it reads a stratum: the
sequences below refuse to give any item, so only checks made from their lengths give these messages."""

import re

import pytest

from vozo_ortavel import _core


class Unreadable:
    """A sequence of the given length whose items may not be read."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise AssertionError("a stratum was read")


def design(population=1000, confidence=0.95, margin=0.05, n_strata=3, n_props=None, method="proportional"):
    sizes, props = Unreadable(n_strata), Unreadable(n_strata if n_props is None else n_props)
    return lambda: _core.finite_population_proportion_design(population, confidence, margin, sizes, props, method)


@pytest.mark.parametrize(
    "call, msg",
    [
        (design(n_strata=100_001), "strata must contain between 1 and 100000 entries"),
        (design(n_strata=10_000_000), "strata must contain between 1 and 100000 entries"),
        (design(n_strata=0), "strata must contain between 1 and 100000 entries"),
        (design(n_props=4), "stratum population sizes and expected proportions must have equal length"),
        (design(method="Neyman"), "allocation_method must be proportional or neyman"),
        # The settings keep their order ahead of the stratum count.
        (design(population=0, n_strata=100_001), "population_size must be between 1 and 2^53"),
        (design(confidence=1.0, n_strata=100_001), "confidence_level must be strictly between zero and one"),
        (design(margin=0.0, n_strata=100_001), "margin_of_error must be strictly between zero and one"),
    ],
)
def test_design_limits_come_before_the_strata(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


def test_strata_are_converted_after_the_checks():
    # A stratum that is not a number is still refused as before, with the argument named.
    with pytest.raises(TypeError) as err:
        _core.finite_population_proportion_design(10, 0.95, 0.05, [5, "x"], [0.5, 0.5], "proportional")
    assert "while processing 'stratum_population_sizes'" in err.value.__notes__
    with pytest.raises(TypeError):
        _core.finite_population_proportion_design(10, 0.95, 0.05, "ab", [0.5, 0.5], "proportional")
