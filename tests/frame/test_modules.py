import importlib
import keyword
import inspect
import re
import sys
from pathlib import Path

import pytest

MODULES = ["_core", "_regression_core", "_multilevel_core", "_bifactor_core", "_rotation_core",
           "_ata_core", "_rating_range_core"]
CONSTANTS = {
    "_core": {"MARGINAL_CAPABILITY_VERSION": 1,
              "SAMPLING_DESIGN_SCHEMA_VERSION": "vozo-ortavel.sampling-design.v1",
              "ACHIEVED_PROPORTION_SCHEMA_VERSION": "vozo-ortavel.achieved-proportion.v1"},
    "_regression_core": {"XWZ_E_K": 10},
}
ORDER_SOURCE = Path(__file__).resolve().parents[2] / "src" / "frame" / "order.cpp"


def full_order():
    pairs = re.findall(r'\{"(_[a-z_]+)", "([a-z0-9_]+)"\}', ORDER_SOURCE.read_text())
    order = {}
    for mod, name in pairs:
        order.setdefault(mod, []).append(name)
    return order


def test_order_table_is_complete():
    order = full_order()
    assert {m: len(v) for m, v in order.items()} == {
        "_core": 212, "_regression_core": 9, "_multilevel_core": 5, "_bifactor_core": 4,
        "_rotation_core": 3, "_ata_core": 1, "_rating_range_core": 1}
    assert sum(len(set(v)) for v in order.values()) == 235


@pytest.mark.parametrize("name", MODULES)
def test_public_attributes_are_constants_then_functions_in_order(name):
    mod = importlib.import_module(f"vozo_ortavel.{name}")
    public = [k for k in vars(mod) if not k.startswith("__")]
    constants = CONSTANTS.get(name, {})
    assert public[:len(constants)] == list(constants)
    for key, value in constants.items():
        assert type(getattr(mod, key)) is type(value) and getattr(mod, key) == value
    functions = public[len(constants):]
    order = full_order()[name]
    assert functions == [f for f in order if f in functions]
    for f in functions:
        obj = getattr(mod, f)
        assert callable(obj) and obj.__module__ == f"vozo_ortavel.{name}"
        # every docstring starts with its text signature
        assert obj.__text_signature__ is not None
    assert not any(isinstance(v, type) for v in vars(mod).values())


def test_module_docstrings():
    from vozo_ortavel import _ata_core, _core
    assert _ata_core.__doc__ == "Register the secondary ATA module in the package's shared extension binary."
    assert _core.__doc__ == ""


def test_signature_of_neg_loglik_and_grad():
    from vozo_ortavel import _core
    sig = inspect.signature(_core.neg_loglik_and_grad)
    names = ["y", "mask", "factor_id", "theta", "alpha", "b", "xi", "zeta", "tau", "model", "eps_distance",
             "lambda_theta", "lambda_xi", "lambda_zeta", "lambda_b", "lambda_alpha", "lambda_tau", "mu_alpha",
             "mu_tau", "device"]
    assert list(sig.parameters) == names
    defaults = {k: p.default for k, p in sig.parameters.items() if p.default is not inspect.Parameter.empty}
    assert defaults == {"device": "cpu"}
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    # the docstring is the signature block alone
    assert _core.neg_loglik_and_grad.__doc__ is None


def test_reimport_gives_new_function_objects():
    from vozo_ortavel import _core
    old = _core.neg_loglik_and_grad
    del sys.modules["vozo_ortavel._core"]
    try:
        new_mod = importlib.import_module("vozo_ortavel._core")
        assert new_mod is not _core
        assert new_mod.neg_loglik_and_grad is not old
        assert new_mod.MARGINAL_CAPABILITY_VERSION == 1
    finally:
        sys.modules["vozo_ortavel._core"] = _core


def all_functions():
    return [(m, f, getattr(importlib.import_module(f"vozo_ortavel.{m}"), f))
            for m, names in full_order().items() for f in names]


def test_every_function_has_an_inspectable_signature():
    # inspect.signature parses __text_signature__ as Python: a parameter named after a keyword
    # (phi_lambda's cut score, once "lambda") makes it raise.
    functions = all_functions()
    assert len(functions) == 235
    for module, name, obj in functions:
        sig = inspect.signature(obj)
        assert obj.__text_signature__.startswith("(") and len(sig.parameters) > 0, (module, name)
        for p in sig.parameters.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (module, name, p.name)
            assert p.name.isidentifier() and not keyword.iskeyword(p.name), (module, name, p.name)


SIGNATURE_ONLY = {
    "_core": {"neg_loglik_and_grad", "fit_crm", "fit_seq_gdina", "residual_interaction_map",
              "finite_population_proportion_design", "finite_population_achieved_proportion"},
    "_regression_core": set(full_order()["_regression_core"]),
    "_bifactor_core": set(full_order()["_bifactor_core"]),
    "_rotation_core": set(full_order()["_rotation_core"]),
    "_rating_range_core": set(full_order()["_rating_range_core"]),
}


def test_docstrings_carry_a_description_except_the_signature_only_functions():
    bare, described = [], []
    for module, name, obj in all_functions():
        (bare if name in SIGNATURE_ONLY.get(module, ()) else described).append((module, name, obj))
    assert (len(bare), len(described)) == (23, 212)
    # The signature block alone leaves no docstring once Python has split off the text signature.
    assert [(m, n) for m, n, obj in bare if obj.__doc__ is not None] == []
    assert [(m, n) for m, n, obj in described if not (obj.__doc__ or "").strip()] == []
