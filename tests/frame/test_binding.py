"""Argument binding and conversion, exercised through neg_loglik_and_grad."""
import re

import numpy as np
import pytest

from vozo_ortavel import _core

NAMES = ["y", "mask", "factor_id", "theta", "alpha", "b", "xi", "zeta", "tau", "model", "eps_distance",
         "lambda_theta", "lambda_xi", "lambda_zeta", "lambda_b", "lambda_alpha", "lambda_tau", "mu_alpha",
         "mu_tau"]


def good_args(n_persons=3, n_items=4):
    rng = np.random.default_rng(1)
    return dict(
        y=(rng.random((n_persons, n_items)) < 0.5).astype(float), mask=None,
        factor_id=np.zeros(n_items, dtype=np.int64), theta=rng.normal(size=(n_persons, 1)),
        alpha=rng.normal(size=n_items) * 0.1, b=rng.normal(size=n_items), xi=rng.normal(size=(n_persons, 2)),
        zeta=rng.normal(size=(n_items, 2)), tau=0.0, model="KVD2PLM", eps_distance=0.01,
        lambda_theta=0.0, lambda_xi=0.0, lambda_zeta=0.0, lambda_b=0.0, lambda_alpha=0.0, lambda_tau=0.0,
        mu_alpha=0.0, mu_tau=0.0)


def call_with(**changes):
    kw = good_args()
    kw.update(changes)
    return _core.neg_loglik_and_grad(**kw)


def test_positional_and_keyword_calls_agree():
    kw = good_args()
    a = _core.neg_loglik_and_grad(*[kw[n] for n in NAMES])
    b = _core.neg_loglik_and_grad(**kw, device="cpu")
    assert a[0] == b[0] and a[2] == b[2]


@pytest.mark.parametrize("param, value, exc, message", [
    ("y", np.zeros((3, 4), dtype=np.int64), TypeError,
     "'ndarray' object is not an instance of 'ndarray[float64, ndim=2]'"),
    ("y", [[0.0] * 4] * 3, TypeError, "'list' object is not an instance of 'ndarray[float64, ndim=2]'"),
    ("y", np.zeros(12), TypeError, "'ndarray' object is not an instance of 'ndarray[float64, ndim=2]'"),
    ("factor_id", np.zeros(4), TypeError, "'ndarray' object is not an instance of 'ndarray[int64, ndim=1]'"),
    ("mask", np.ones((3, 4), dtype=np.uint8), TypeError,
     "'ndarray' object is not an instance of 'ndarray[bool, ndim=2]'"),
    ("y", None, TypeError, "'None' is not an instance of 'ndarray[float64, ndim=2]'"),
    ("model", None, TypeError, "'None' is not an instance of 'str'"),
    ("model", b"MIRT", TypeError, "'bytes' object is not an instance of 'str'"),
    ("device", None, TypeError, "'None' is not an instance of 'str'"),
    ("tau", "0.5", TypeError, "must be real number, not str"),
])
def test_conversion_failures_carry_the_parameter_note(param, value, exc, message):
    with pytest.raises(exc) as info:
        call_with(**{param: value})
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_float_parameters_accept_ints_and_index_objects():
    class Idx:
        def __index__(self):
            return 0
    a = call_with(tau=0, lambda_b=Idx())
    b = call_with(tau=0.0, lambda_b=0.0)
    assert a[0] == b[0]


@pytest.mark.parametrize("call, message", [
    (lambda kw: _core.neg_loglik_and_grad(*[kw[n] for n in NAMES], "cpu", 1),
     "neg_loglik_and_grad() takes from 19 to 20 positional arguments but 21 were given"),
    (lambda kw: _core.neg_loglik_and_grad(**kw, colour="red"),
     "neg_loglik_and_grad() got an unexpected keyword argument 'colour'"),
    (lambda kw: _core.neg_loglik_and_grad(kw["y"], **kw),
     "neg_loglik_and_grad() got multiple values for argument 'y'"),
    (lambda kw: _core.neg_loglik_and_grad(**{k: v for k, v in kw.items() if k != "tau"}),
     "neg_loglik_and_grad() missing 1 required positional argument: 'tau'"),
    (lambda kw: _core.neg_loglik_and_grad(**{k: v for k, v in kw.items() if k not in ("tau", "mu_tau")}),
     "neg_loglik_and_grad() missing 2 required positional arguments: 'tau' and 'mu_tau'"),
    (lambda kw: _core.neg_loglik_and_grad(kw["y"]),
     "neg_loglik_and_grad() missing 18 required positional arguments: 'mask', 'factor_id', 'theta', "
     "'alpha', 'b', 'xi', 'zeta', 'tau', 'model', 'eps_distance', 'lambda_theta', 'lambda_xi', "
     "'lambda_zeta', 'lambda_b', 'lambda_alpha', 'lambda_tau', 'mu_alpha', and 'mu_tau'"),
])
def test_binding_failures_use_python_wording(call, message):
    with pytest.raises(TypeError) as info:
        call(good_args())
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def fortran(a):
    return np.asfortranarray(a)


@pytest.mark.parametrize("param, make", [
    ("y", lambda kw: fortran(kw["y"])),
    ("theta", lambda kw: np.repeat(kw["theta"], 2, axis=0)[::2]),
    ("xi", lambda kw: fortran(kw["xi"])),
    ("alpha", lambda kw: np.repeat(kw["alpha"], 2)[::2]),
    ("factor_id", lambda kw: np.zeros(8, dtype=np.int64)[::2]),
    ("mask", lambda kw: fortran(np.ones((3, 4), dtype=bool))),
])
def test_non_contiguous_arrays_are_refused_when_read(param, make):
    kw = good_args()
    kw[param] = make(kw)
    assert not kw[param].flags.c_contiguous
    with pytest.raises(TypeError) as info:
        _core.neg_loglik_and_grad(**kw)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(info.value, "__notes__", None)


def test_empty_arrays_of_any_layout_are_accepted():
    kw = good_args(n_persons=0)
    kw["y"] = np.asfortranarray(np.zeros((0, 4)))
    kw["theta"] = np.zeros((0, 1))
    kw["xi"] = np.zeros((0, 2))
    obj, grads, ll = _core.neg_loglik_and_grad(**kw)
    assert obj == 0.0 and ll == 0.0 and grads["theta"] == []


def test_the_same_array_may_be_passed_twice():
    kw = good_args()
    kw["alpha"] = kw["b"]
    _core.neg_loglik_and_grad(**kw)


def quadratic(x):
    return 0.5 * float(x @ x), x, 0.0


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (3.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (2 ** 64, OverflowError, "int too big to convert"),
    ("5", TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_unsigned_conversion(value, exc, message):
    with pytest.raises(exc) as info:
        _core.jmle_optimize_adam(np.zeros(2), quadratic, 0.1, value, 1e-8)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'max_iter'"]


def test_unsigned_accepts_index_objects():
    x, *_ = _core.jmle_optimize_adam(np.ones(2), quadratic, 0.1, np.uint8(3), 1e-12)
    assert x.shape == (2,)


def tiny_marginal(**changes):
    kw = dict(y=np.array([1.0, 0.0, 0.0, 1.0]), observed=np.ones(4, bool), factor_id=np.zeros(2, np.int64),
              n_persons=2, n_items=2, n_dims=1, latent_dim=1, model="MIRT", eps_distance=0.01, max_iter=1)
    kw.update(changes)
    return _core.fit_marginal(**kw)


@pytest.mark.parametrize("value", [1, 0, "True", None])
def test_bool_refuses_everything_but_bools(value):
    with pytest.raises(TypeError) as info:
        tiny_marginal(zero_inflation=value)
    assert re.fullmatch(r"'(int|str|None)'( object)? is not an instance of 'bool'", str(info.value))
    assert info.value.__notes__ == ["while processing 'zero_inflation'"]


@pytest.mark.parametrize("value", [True, False, np.bool_(True), np.bool_(False)])
def test_bool_accepts_python_and_numpy_bools(value):
    assert isinstance(tiny_marginal(zero_inflation=value)["converged"], bool)


def test_u64_seed_range():
    tiny_marginal(xi_seed=2 ** 64 - 1)
    with pytest.raises(OverflowError) as info:
        tiny_marginal(xi_seed=2 ** 64)
    assert info.value.__notes__ == ["while processing 'xi_seed'"]


@pytest.mark.parametrize("value, exc, message", [
    (2 ** 32, OverflowError, "out of range integral type conversion attempted"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (95.0, TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_u32_conversion(value, exc, message):
    data = np.random.default_rng(0).normal(size=40 * 5)
    with pytest.raises(exc) as info:
        _core.parallel_analysis(data, 40, 5, 2, value, 1)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'centile'"]
