import re

import numpy as np
import pytest

from vozo_ortavel import _core as c


def two_blocks(n=400, seed=4):
    rng = np.random.default_rng(seed)
    th = rng.standard_normal((n, 1))
    a = (th + 0.8 * rng.standard_normal((n, 4)) > np.array([-0.5, 0, 0.3, 0.6])).astype(np.int64)
    b = (-th + 0.8 * rng.standard_normal((n, 3)) > np.array([-0.2, 0.2, 0.4])).astype(np.int64)
    return np.hstack([b[:, :1], a, b[:, 1:]])  # items 0, 5, 6 form the second block


def test_coef_h_dichotomous_closed_form():
    x = two_blocks()
    n, j = x.shape
    r = c.mokken_coef_h(x.ravel(), n, j)
    assert list(r) == ["hij", "hi", "h", "zij", "zi", "z"]
    p = x.mean(axis=0)
    pij = (x.T @ x) / n
    cov = pij - np.outer(p, p)
    cmax = np.minimum.outer(p, p) - np.outer(p, p)
    H = cov / cmax
    hij = np.array(r["hij"]).reshape(j, j)
    assert np.isnan(np.diag(hij)).all() and np.isnan(np.diag(np.array(r["zij"]).reshape(j, j))).all()
    off = ~np.eye(j, dtype=bool)
    np.testing.assert_allclose(hij[off], H[off], rtol=1e-12)
    np.testing.assert_allclose(r["hi"], (cov * off).sum(1) / (cmax * off).sum(1), rtol=1e-12)
    assert r["h"] == pytest.approx((cov * off).sum() / (cmax * off).sum(), rel=1e-12)
    rr = np.corrcoef(x, rowvar=False)
    np.testing.assert_allclose(np.array(r["zij"]).reshape(j, j)[off], np.sqrt(n - 1) * rr[off], rtol=1e-12)
    v = np.outer(np.diag(cov), np.diag(cov)) * off
    np.testing.assert_allclose(r["zi"], np.sqrt(n - 1) * (cov * off).sum(1) / np.sqrt(v.sum(1)), rtol=1e-12)


def test_identical_items_and_polytomous_max():
    x = np.array([[0, 0, 2], [1, 1, 0], [2, 2, 1], [1, 1, 2], [0, 0, 0]], dtype=np.int64)
    r = c.mokken_coef_h(x.ravel(), 5, 3)
    assert r["hij"][1] == pytest.approx(1.0, rel=1e-15)


def test_aisp_two_blocks():
    x = two_blocks()
    labels = c.mokken_aisp(x.ravel(), *x.shape)
    assert labels == [2, 1, 1, 1, 1, 2, 2]
    assert c.mokken_aisp(x.ravel(), *x.shape, c=0.99) == [0] * 7


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.mokken_coef_h, (np.zeros(2, dtype=np.int64), 2, 1), "mokken requires at least 3 persons"),
        (c.mokken_coef_h, (np.zeros(3, dtype=np.int64), 3, 1), "mokken requires at least 2 items"),
        (c.mokken_coef_h, (np.zeros(5, dtype=np.int64), 3, 2), "responses length 5 != n_persons*n_items 6"),
        (c.mokken_coef_h, (np.array([0, 1, -1, 0, 1, 1]), 3, 2), "scores must be nonnegative integers"),
        (c.mokken_coef_h, (np.array([0, 1, 1, 1, 0, 1, 1, 0, 1]), 3, 3), "item 2 has zero variance"),
        (c.mokken_aisp, (np.array([0, 1, 1, 0, 0, 1]), 3, 2, 1.0), "lower bound c must be in [0, 1)"),
        (c.mokken_aisp, (np.array([0, 1, 1, 0, 0, 1]), 3, 2, -0.1), "lower bound c must be in [0, 1)"),
        (c.mokken_aisp, (np.array([0, 1, 1, 0, 0, 1]), 3, 2, 0.3, 0.0), "alpha must be in (0, 1)"),
        (c.mokken_aisp, (np.array([0, 1, 1, 0, 0, 1]), 3, 2, 0.3, 1.0), "alpha must be in (0, 1)"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)
