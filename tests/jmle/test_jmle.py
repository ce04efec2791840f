"""Adam / L-BFGS minimisers over a Python objective and their sequencing."""
import collections
import inspect
import re

import numpy as np
import pytest

from vozo_ortavel import _core

C = np.array([1.0, 4.0, 0.25, 2.0])
A = np.array([1.0, -2.0, 3.0, 0.5])


def quadratic(x):
    d = x - A
    value = 0.5 * float(C @ (d * d))
    return value, C * d, -value


def run(name, x0, objective, **kw):
    """Call one entry with defaults for the settings it takes."""
    s = dict(max_iter=200, learning_rate=0.05, tolerance=1e-10, history=5)
    s.update(kw)
    if name == "adam":
        return _core.jmle_optimize_adam(x0, objective, s["learning_rate"], s["max_iter"], s["tolerance"])
    if name == "lbfgs":
        return _core.jmle_optimize_lbfgs(x0, objective, s["max_iter"], s["tolerance"], s["history"])
    return _core.jmle_optimize(x0, objective, name, s["max_iter"], s["learning_rate"], s["tolerance"],
                               s["history"])


# ---------------------------------------------------------------- optimum, statuses, results


@pytest.mark.parametrize("entry,optimizer,tol", [
    ("lbfgs", None, 1e-5), ("adam", None, 2e-3),
    ("seq", "adam", 2e-3), ("seq", "lbfgs", 1e-5), ("seq", "adam_lbfgs", 1e-5),
])
def test_quadratic_reaches_optimum(entry, optimizer, tol):
    x0 = np.zeros(4)
    if entry == "seq":
        out = _core.jmle_optimize(x0, quadratic, optimizer, 3000, 0.05, 1e-10, 5)
        assert len(out) == 5
        x, obj, ll, status, n_recorded = out
        assert isinstance(n_recorded, int) and n_recorded == len(obj)
    else:
        out = run(entry, x0, quadratic, max_iter=3000)
        assert len(out) == 4
        x, obj, ll, status = out
    assert status == "converged"
    for arr in (x, obj, ll):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.ndim == 1
    np.testing.assert_allclose(x, A, atol=tol)
    np.testing.assert_array_equal(ll, -obj)
    assert np.all(x0 == 0.0)  # the caller's start vector is never touched


def test_adam_matches_numpy_adam():
    def f(x):
        value = float(np.exp(x[0]) + x[1] ** 4 - x[0] * x[1] + np.sin(x[2]))
        grad = np.array([np.exp(x[0]) - x[1], 4 * x[1] ** 3 - x[0], np.cos(x[2])])
        return value, grad, float(x[0])

    x0, lr, iters = np.array([0.7, -1.3, 2.0]), 0.03, 30
    x, obj, ll, status = _core.jmle_optimize_adam(x0, f, lr, iters, 1e-300)
    assert status == "max_iter_reached"

    xr, m, v = x0.copy(), np.zeros(3), np.zeros(3)
    want_obj, want_ll = [], []
    for t in range(1, iters + 1):
        value, g, loglik = f(xr)
        want_obj.append(value)
        want_ll.append(loglik)
        m = 0.9 * m + (1 - 0.9) * g
        v = 0.999 * v + (1 - 0.999) * g * g
        xr = xr - lr * (m / (1 - 0.9 ** t)) / (np.sqrt(v / (1 - 0.999 ** t)) + 1e-8)
    np.testing.assert_array_equal(obj, want_obj)
    np.testing.assert_array_equal(ll, want_ll)
    np.testing.assert_array_equal(x, xr)


def test_adam_lbfgs_is_adam_then_lbfgs_from_its_point():
    x, obj, ll, status, n = _core.jmle_optimize(np.zeros(4), quadratic, "  ADAM_lbfgs\t", 40, 0.05, 1e-12, 5)
    xa, obja, _, _ = _core.jmle_optimize_adam(np.zeros(4), quadratic, 0.05, 20, 1e-12)
    xl, objl, _, statusl = _core.jmle_optimize_lbfgs(xa, quadratic, 40 - len(obja), 1e-12, 5)
    np.testing.assert_array_equal(obj, np.concatenate([obja, objl]))
    np.testing.assert_array_equal(x, xl)
    assert status == statusl and n == len(obj)


def test_adam_lbfgs_with_one_iteration():
    calls = []

    def f(x):
        calls.append(x.copy())
        return quadratic(x)

    x, obj, ll, status, n = _core.jmle_optimize(np.zeros(4), f, "adam_lbfgs", 1, 0.05, 1e-12, 5)
    assert n == len(obj) == 3  # one Adam value, the L-BFGS start value, one accepted step
    assert status == "max_iter_reached"


def test_zero_gradient_and_single_iteration():
    x0 = A.copy()
    _, obj, _, status = run("lbfgs", x0, quadratic)
    assert (status, len(obj)) == ("converged", 1)
    x, obj, _, status = run("adam", x0, quadratic)
    assert (status, len(obj)) == ("converged", 2)
    np.testing.assert_array_equal(x, A)
    x, obj, _, status = run("adam", np.zeros(4), quadratic, max_iter=1, learning_rate=0.1)
    assert (status, len(obj)) == ("max_iter_reached", 1)
    np.testing.assert_allclose(x, 0.1 * np.sign(A), rtol=1e-6)


@pytest.mark.parametrize("name", ["adam", "lbfgs", "adam_lbfgs"])
def test_wrong_gradient_length_is_a_status(name):
    x, obj, ll, status = run(name, np.ones(3), lambda x: (1.0, [0.0, 0.0], 0.0))[:4]
    assert status == "nan_or_inf" and len(obj) == 0 and len(ll) == 0
    np.testing.assert_array_equal(x, np.ones(3))


def test_non_finite_adam_evaluation():
    seen = []

    def f(x):
        seen.append(x.copy())
        value = np.nan if len(seen) == 4 else float(x @ x)
        return value, 2 * x, 0.0

    x, obj, _, status = run("adam", np.array([3.0, -1.0]), f)
    assert status == "nan_or_inf" and len(obj) == 3
    np.testing.assert_array_equal(x, seen[-1])


def test_line_search_failure_keeps_point():
    n = [0]

    def f(x):
        n[0] += 1
        return (2.0 if n[0] == 1 else float("inf")), [1.0, -1.0], 7.0

    x, obj, ll, status = run("lbfgs", np.array([0.25, 0.5]), f)
    assert status == "line_search_failed" and n[0] == 21
    np.testing.assert_array_equal(x, [0.25, 0.5])
    assert list(obj) == [2.0] and list(ll) == [7.0]


def test_each_evaluation_gets_a_fresh_array():
    got = []

    def f(x):
        got.append(x)
        result = quadratic(x.copy())
        x[:] = 1e6  # scribbling on the argument must not reach the minimiser
        return result

    x, _, _, status = run("lbfgs", np.zeros(4), f)
    assert status == "converged"
    np.testing.assert_allclose(x, A, atol=1e-5)
    assert len({id(a) for a in got}) == len(got)
    assert all(a.dtype == np.float64 and a.shape == (4,) for a in got)


Point = collections.namedtuple("Point", "value grad loglik")


@pytest.mark.parametrize("wrap", [
    lambda v, g, l: (v, list(g), l),
    lambda v, g, l: (v, tuple(g), l),
    lambda v, g, l: (v, np.asarray(g, dtype=np.float32).astype(np.float64)[::-1].copy()[::-1], l),
    lambda v, g, l: (v, np.repeat(g, 2)[::2], l),                 # strided float64 view
    lambda v, g, l: (v, np.asarray(g, dtype=np.float32), l),      # other dtypes go item by item
    lambda v, g, l: Point(np.float64(v), g, int(round(l))),       # tuple subclass, numpy / int scalars
], ids=["list", "tuple", "reversed-view", "strided", "float32", "namedtuple"])
def test_accepted_return_forms(wrap):
    def f(x):
        v, g, l = quadratic(x)
        return wrap(v, g, l)

    x, _, _, status = run("lbfgs", np.zeros(4), f)
    assert status == "converged"
    np.testing.assert_allclose(x, A, atol=1e-4)


# ---------------------------------------------------------------- failure messages

BAD = "jmle objective must return (float, sequence[float], float): "
FAILED = "jmle objective failed: "


class Outer:
    class Err(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raiser(exc):
    def f(x):
        raise exc
    return f


@pytest.mark.parametrize("objective,message", [
    (lambda x: [1.0, [0.0] * 3, 0.0], BAD + "TypeError: 'list' object is not an instance of 'tuple'"),
    (lambda x: 1.0, BAD + "TypeError: 'float' object is not an instance of 'tuple'"),
    (lambda x: None, BAD + "TypeError: 'NoneType' object is not an instance of 'tuple'"),
    (lambda x: (1.0, [0.0] * 3), BAD + "ValueError: expected tuple of length 3, but got tuple of length 2"),
    (lambda x: (1.0, [0.0] * 3, 0.0, 0.0),
     BAD + "ValueError: expected tuple of length 3, but got tuple of length 4"),
    (lambda x: ("1.0", [0.0] * 3, 0.0), BAD + "TypeError: must be real number, not str"),
    (lambda x: (1.0, "abc", 0.0), BAD + "TypeError: 'str' object is not an instance of 'Sequence'"),
    (lambda x: (1.0, None, 0.0), BAD + "TypeError: 'NoneType' object is not an instance of 'Sequence'"),
    (lambda x: (1.0, 5.0, 0.0), BAD + "TypeError: 'float' object is not an instance of 'Sequence'"),
    (lambda x: (1.0, [0.0, "a", 0.0], 0.0), BAD + "TypeError: must be real number, not str"),
    (lambda x: (1.0, [0.0] * 3, None), BAD + "TypeError: must be real number, not NoneType"),
    (raiser(ValueError("boom")), FAILED + "ValueError: boom"),
    (raiser(ZeroDivisionError("division by zero")), FAILED + "ZeroDivisionError: division by zero"),
    (raiser(Outer.Err("nested")), FAILED + "Outer.Err: nested"),
    (raiser(BadStr()), FAILED + "BadStr: <exception str() failed>"),
    (raiser(KeyError("k")), FAILED + "KeyError: 'k'"),
    (42, FAILED + "TypeError: 'int' object is not callable"),
])
def test_objective_failure_messages(objective, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$") as info:
        run("lbfgs", np.zeros(3), objective)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


ENTRIES = {
    "jmle_optimize_adam": lambda x0, f: _core.jmle_optimize_adam(x0, f, 0.1, 10, 1e-6),
    "jmle_optimize_lbfgs": lambda x0, f: _core.jmle_optimize_lbfgs(x0, f, 10, 1e-6, 3),
    "jmle_optimize-adam": lambda x0, f: _core.jmle_optimize(x0, f, "adam", 10, 0.1, 1e-6, 3),
    "jmle_optimize-lbfgs": lambda x0, f: _core.jmle_optimize(x0, f, "lbfgs", 10, 0.1, 1e-6, 3),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("objective,message", [
    (raiser(ValueError("boom")), FAILED + "ValueError: boom"),
    (lambda x: [1.0, [0.0] * 3, 0.0], BAD + "TypeError: 'list' object is not an instance of 'tuple'"),
], ids=["raises", "list"])
def test_every_entry_reports_objective_failures(entry, objective, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        ENTRIES[entry](np.zeros(3), objective)


def test_failure_after_some_iterations_returns_nothing():
    n = [0]

    def f(x):
        n[0] += 1
        if n[0] == 5:
            raise RuntimeError("late")
        return quadratic(x)

    with pytest.raises(ValueError, match=re.escape(FAILED + "RuntimeError: late")):
        run("adam", np.zeros(4), f)


class Stop(BaseException):
    pass


class InterruptingSequence:
    def __len__(self):
        return 4

    def __getitem__(self, k):
        raise KeyboardInterrupt


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, Stop])
@pytest.mark.parametrize("name", ["adam", "lbfgs", "adam_lbfgs"])
def test_base_exceptions_propagate_unchanged(name, exc):
    n = [0]
    raised = exc()

    def f(x):
        n[0] += 1
        if n[0] == 3:
            raise raised
        return quadratic(x)

    with pytest.raises(exc) as info:
        run(name, np.zeros(4), f)
    assert info.value is raised and n[0] == 3


def test_interrupt_while_reading_the_result_propagates():
    with pytest.raises(KeyboardInterrupt):
        run("lbfgs", np.zeros(4), lambda x: (1.0, InterruptingSequence(), 0.0))


@pytest.mark.parametrize("call,message", [
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "sgd", 0, 0.1, 1e-6, 3), "unsupported optimizer: sgd"),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "", 10, 0.1, 1e-6, 3), "unsupported optimizer: "),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, " Adam-LBFGS ", 10, 0.1, 1e-6, 3),
     "unsupported optimizer:  Adam-LBFGS "),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "adam", 0, 0.1, 1e-6, 3), "max_iter must be >= 1"),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "adam", 5, 0.0, 1e-6, 3),
     "learning_rate must be > 0 and finite"),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "adam_lbfgs", 5, float("inf"), 1e-6, 3),
     "learning_rate must be > 0 and finite"),
    (lambda: _core.jmle_optimize(np.zeros(2), quadratic, "lbfgs", 5, 0.1, 0.0, 3),
     "tolerance must be > 0 and finite"),
    (lambda: _core.jmle_optimize(np.zeros(0), quadratic, "lbfgs", 5, 0.1, 1e-6, 0),
     "lbfgs history must be >= 1"),
    (lambda: _core.jmle_optimize(np.zeros(0), quadratic, "lbfgs", 5, 0.1, 1e-6, 3),
     "parameter vector must be non-empty"),
    (lambda: _core.jmle_optimize(np.array([0.0, np.nan]), quadratic, "adam", 5, 0.1, 1e-6, 3),
     "initial parameter vector must be finite"),
    (lambda: _core.jmle_optimize_adam(np.zeros(2), quadratic, float("nan"), 5, 1e-6),
     "learning_rate must be > 0 and finite"),
    (lambda: _core.jmle_optimize_adam(np.zeros(2), quadratic, 0.1, 5, -1.0), "tolerance must be > 0 and finite"),
    (lambda: _core.jmle_optimize_adam(np.zeros(2), quadratic, 0.1, 0, 1e-6), "max_iter must be >= 1"),
    (lambda: _core.jmle_optimize_adam(np.zeros(0), quadratic, 0.1, 5, 1e-6), "parameter vector must be non-empty"),
    (lambda: _core.jmle_optimize_lbfgs(np.zeros(2), quadratic, 0, 1e-6, 0), "max_iter must be >= 1"),
    (lambda: _core.jmle_optimize_lbfgs(np.zeros(2), quadratic, 5, 1e-6, 0), "lbfgs history must be >= 1"),
    (lambda: _core.jmle_optimize_lbfgs(np.array([np.inf]), quadratic, 5, 1e-6, 3),
     "initial parameter vector must be finite"),
])
def test_setting_messages(call, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call()


def test_settings_each_optimizer_ignores():
    assert run("lbfgs", np.zeros(4), quadratic, learning_rate=float("nan"))[3] == "converged"
    assert _core.jmle_optimize(np.zeros(4), quadratic, "lbfgs", 100, float("nan"), 1e-10, 3)[3] == "converged"
    assert _core.jmle_optimize(np.zeros(4), quadratic, "adam", 3, 0.1, 1e-10, 0)[4] == 3

    calls = [0]

    def f(x):
        calls[0] += 1
        return quadratic(x)

    with pytest.raises(ValueError, match=re.escape("lbfgs history must be >= 1")):
        _core.jmle_optimize(np.zeros(4), f, "adam_lbfgs", 10, 0.1, 1e-12, 0)
    assert calls[0] == 5  # the whole Adam stage ran first


def test_argument_extraction():
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _core.jmle_optimize_lbfgs(np.zeros(8)[::2], quadratic, 5, 1e-6, 3)
    with pytest.raises(OverflowError) as info:
        _core.jmle_optimize(np.zeros(2), quadratic, "adam", -1, 0.1, 1e-6, 3)
    assert "while processing 'max_iter'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        _core.jmle_optimize_adam(np.zeros(2, dtype=np.float32), quadratic, 0.1, 5, 1e-6)
    assert "while processing 'x0'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        _core.jmle_optimize(np.zeros(2), quadratic, None, 5, 0.1, 1e-6, 3)
    assert "while processing 'optimizer'" in info.value.__notes__


def test_signatures_and_docstrings():
    params = {
        _core.jmle_optimize: "x0 objective optimizer max_iter learning_rate tolerance lbfgs_history",
        _core.jmle_optimize_adam: "x0 objective learning_rate max_iter tolerance",
        _core.jmle_optimize_lbfgs: "x0 objective max_iter tolerance history",
    }
    for fn, names in params.items():
        sig = inspect.signature(fn)
        assert list(sig.parameters) == names.split()
        assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    assert _core.jmle_optimize.__doc__.startswith(
        "Sequence Adam and/or L-BFGS for public JMLE (`adam` / `lbfgs` / `adam_lbfgs`).")
    assert _core.jmle_optimize_adam.__doc__.startswith(
        "Adam optimizer for packed JMLE parameters (Kingma & Ba, 2015).\n\n")
    assert "`objective(x) -> (obj, grad, loglik)`" in _core.jmle_optimize_adam.__doc__
    assert _core.jmle_optimize_lbfgs.__doc__.startswith(
        "L-BFGS optimizer for packed JMLE parameters (Liu & Nocedal, 1989).")


# ---------------------------------------------------------------- joint maximum likelihood of a 2PL


def test_jmle_recovers_2pl():
    rng = np.random.default_rng(20240611)
    n_persons, n_items = 500, 20
    theta = rng.normal(size=n_persons)
    slope = rng.uniform(0.5, 2.5, n_items)
    b = rng.normal(scale=1.0, size=n_items)
    p = 1.0 / (1.0 + np.exp(-(theta[:, None] * slope + b)))
    y = (rng.random((n_persons, n_items)) < p).astype(float)

    # A standard-normal ridge on theta and a ridge on the log slopes pin the scale that JMLE leaves free.
    factor_id = np.zeros(n_items, dtype=np.int64)
    xi = np.zeros((n_persons, 1))
    zeta = np.zeros((n_items, 1))
    evaluations = [0]

    def objective(x):
        evaluations[0] += 1
        th, al, bb = x[:n_persons], x[n_persons:n_persons + n_items], x[n_persons + n_items:]
        value, grads, loglik = _core.neg_loglik_and_grad(
            y, None, factor_id, th.reshape(-1, 1), al, bb, xi, zeta, 0.0, "MIRT", 0.01,
            1.0, 0.0, 0.0, 0.01, 5.0, 0.0, 0.0, 0.0)
        return value, grads["theta"] + grads["alpha"] + grads["b"], loglik

    x0 = np.zeros(n_persons + 2 * n_items)
    x, obj, ll, status, n = _core.jmle_optimize(x0, objective, "adam_lbfgs", 400, 0.05, 1e-9, 10)
    assert status in ("converged", "max_iter_reached")
    assert n == len(obj) == len(ll) <= evaluations[0]
    assert obj[-1] < obj[0] and ll[-1] > ll[0]

    th_hat = x[:n_persons]
    a_hat = np.exp(x[n_persons:n_persons + n_items])
    b_hat = x[n_persons + n_items:]
    assert np.corrcoef(th_hat, theta)[0, 1] > 0.9
    assert np.corrcoef(a_hat, slope)[0, 1] > 0.9
    assert np.corrcoef(b_hat, b)[0, 1] > 0.95

    # The gradient at the end is small: the fit stopped at (or very near) a stationary point.
    _, g, _ = objective(x)
    assert np.linalg.norm(g) < 1e-2 * np.linalg.norm(objective(x0)[1])
