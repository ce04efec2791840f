"""Plausible values: exact reproduction by a NumPy sampler reading the same LCG stream, seed rules,
moments over many draws, messages verbatim, worker independence, the GPU pass against the CPU and its
fallback notice."""

import re

import numpy as np
import pytest

from posterior_reference import gh, make_bank, make_responses, posterior
from vozo_ortavel import _core

NOTICE = ("vozo-ortavel: GPU plausible values requested but no usable GPU adapter was found, the problem exceeds "
          "GPU bounds, or f32 validation failed; falling back to the parallel CPU implementation.\n")


def lcg_uniforms(seed, n):
    state, out = max(seed, 1), np.empty(n)
    for k in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out[k] = (state >> 11) * 2.0**-53
    return out


def reference_draws(bank, y, observed, n_persons, mean, sd, q_theta, q_xi, n_draws, seed):
    nd = bank["n_dims"]
    people, theta, _ = posterior(bank, y, observed, mean, sd, q_theta, q_xi)
    u = lcg_uniforms(seed, n_persons * n_draws * (nd + 1)).reshape(n_persons, n_draws, nd + 1)
    out = np.empty((n_persons, n_draws, nd))
    for p, (_, pi, post) in enumerate(people):
        for r in range(n_draws):
            k = min(np.searchsorted(np.cumsum(pi), u[p, r, 0]), len(pi) - 1)
            for d in range(nd):
                t = min(np.searchsorted(np.cumsum(post[d, :, k]), u[p, r, 1 + d]), q_theta - 1)
                out[p, r, d] = theta[d, t]
    return out.ravel()


def draw(bank, y, observed, n_persons, mean, sd, **kw):
    return _core.plausible_values(y=y, observed=observed, n_persons=n_persons, prior_mean=np.asarray(mean, float),
                                  prior_sd=np.asarray(sd, float), **bank, **kw)


@pytest.mark.parametrize("model,n_dims,latent_dim,mean,sd", [
    ("MIRT", 2, 2, [0.0, 1.0], [1.0, 0.5]),
    ("KVD2PLM", 1, 1, [0.2], [1.3]),
    ("BIFAC2PLM", 2, 1, [0.0, 0.0], [1.0, 2.0]),
])
def test_draws_reproduce_a_numpy_sampler_on_the_same_stream(model, n_dims, latent_dim, mean, sd):
    bank = make_bank(model, n_dims=n_dims, latent_dim=latent_dim)
    y, observed = make_responses(bank, 7)
    got = draw(bank, y, observed, 7, mean, sd, q_theta=11, q_xi=7, n_draws=6, seed=12345, device="cpu")
    ref = reference_draws(bank, y, observed, 7, mean, sd, 11, 7, 6, 12345)
    np.testing.assert_array_equal(got, ref)
    # Every value sits exactly on the prior-scaled theta grid of its dimension.
    nodes, _ = gh(11)
    grid = np.asarray(mean)[:, None] + np.asarray(sd)[:, None] * nodes
    vals = np.asarray(got).reshape(-1, n_dims)
    assert all(np.isin(vals[:, d], grid[d]).all() for d in range(n_dims))


def test_seed_rules():
    bank = make_bank("KVD2PLM")
    y, observed = make_responses(bank, 4)
    kw = dict(q_xi=5, n_draws=5, device="cpu")
    s1 = draw(bank, y, observed, 4, [0, 0], [1, 1], seed=1, **kw)
    assert draw(bank, y, observed, 4, [0, 0], [1, 1], seed=0, **kw) == s1
    assert draw(bank, y, observed, 4, [0, 0], [1, 1], seed=1, **kw) == s1
    assert draw(bank, y, observed, 4, [0, 0], [1, 1], seed=2, **kw) != s1


def test_many_draws_have_the_posterior_moments():
    bank = make_bank("KVD2PLM", n_items=10)
    y, observed = make_responses(bank, 3, seed=9)
    observed[20:] = False  # the last person draws from the prior
    n = 20000
    vals = np.asarray(draw(bank, y, observed, 3, [0.5, -1.0], [1.0, 2.0], q_xi=5, n_draws=n, seed=77,
                           device="cpu")).reshape(3, n, 2)
    eap = _core.score_bank_eap(y=y, observed=observed, n_persons=3, prior_mean=np.array([0.5, -1.0]),
                               prior_sd=np.array([1.0, 2.0]), q_xi=5, device="cpu", **bank)
    te = np.reshape(eap["theta_eap"], (3, 2))
    ts = np.reshape(eap["theta_sd"], (3, 2))
    np.testing.assert_allclose(vals.mean(1), te, atol=5 * ts.max() / np.sqrt(n))
    np.testing.assert_allclose(vals.std(1), ts, rtol=0.03)
    # Prior draws land on node t with its Gauss-Hermite weight.
    nodes, w = gh(21)
    counts = np.array([(vals[2, :, 0] == 0.5 + nodes[t]).sum() for t in range(21)])
    assert counts.sum() == n
    expected = n * w
    big = expected > 20
    assert (((counts[big] - expected[big]) ** 2 / expected[big]).sum()) < 40  # chi-square, ~big.sum() df


def test_empty_and_independent_of_worker_count(one_cpu_draws):
    multi, single = one_cpu_draws
    assert multi == single


@pytest.fixture
def one_cpu_draws(request):
    bank = make_bank("KVD2PLM")
    y, observed = make_responses(bank, 203)
    assert draw(bank, np.zeros(0), np.zeros(0, bool), 0, [0, 0], [1, 1], device="cpu") == []
    run = lambda: draw(bank, y, observed, 203, [0, 0], [1, 1], q_xi=5, n_draws=3, seed=5, device="cpu")
    multi = run()
    request.getfixturevalue("one_cpu")
    return multi, run()


# The GPU path compares u x total with a running sum of f32 weights, the CPU u with f64 cumulative
# sums of normalised weights. The two differ by f32 rounding (below 7e-7 in a float32 re-computation
# of such banks), so a draw may take another node only where a uniform lies that close to a
# cumulative weight: about one draw in a million (none of 96,000 tried). A draw may differ only where
# a uniform lies within TIE of a cumulative weight.
TIE = 1e-5


def node_indices(values, mean, sd, q_theta):
    """The theta node of each value of a (persons, draws, dims) array: the nearest prior-scaled node."""
    nodes, _ = gh(q_theta)
    grid = np.asarray(mean)[:, None] + np.asarray(sd)[:, None] * nodes  # D, T
    dist = np.abs(values[..., None] - grid[None, None, :, :])
    k = dist.argmin(-1)
    assert (dist.min(-1) <= 1e-6 * (np.abs(values) + 1)).all()  # each value is a grid value to f32 rounding
    return k


def near_ties(bank, y, observed, n_persons, mean, sd, q_theta, q_xi, n_draws, seed):
    """(persons, draws) mask: the latent uniform, or a theta uniform given the latent node the CPU chose,
    lies within TIE of a cumulative posterior weight."""
    nd = bank["n_dims"]
    people, _, _ = posterior(bank, y, observed, mean, sd, q_theta, q_xi)
    u = lcg_uniforms(seed, n_persons * n_draws * (nd + 1)).reshape(n_persons, n_draws, nd + 1)
    out = np.zeros((n_persons, n_draws), bool)
    for p, (_, pi, post) in enumerate(people):
        for r in range(n_draws):
            cum = np.cumsum(pi)
            k = min(np.searchsorted(cum, u[p, r, 0]), len(pi) - 1)
            gaps = [np.abs(cum - u[p, r, 0]).min()]
            gaps += [np.abs(np.cumsum(post[d, :, k]) - u[p, r, 1 + d]).min() for d in range(nd)]
            out[p, r] = min(gaps) < TIE
    return out


@pytest.mark.parametrize("model,n_dims,latent_dim,changes", [
    ("MIRT", 2, 2, {}),
    ("KVD2PLM", 2, 2, {}),
    ("BIFAC2PLM", 2, 1, {}),
    ("KVD2PLM", 1, 1, {}),
    # Items far from every node: P rounds to 0 or 1 in f32, ln P(0) and ln P(1) come from the host's
    # f64 tables.
    ("MIRT", 2, 1, dict(b=np.array([20.0, -21.0, 19.0, -20.0, 0.3, -0.2, 22.0, 0.1]))),
])
def test_gpu_draws_the_cpu_nodes_but_for_f32_ties(webgpu, capfd, model, n_dims, latent_dim, changes):
    bank = make_bank(model, n_dims=n_dims, latent_dim=latent_dim, **changes)
    n, q_theta, q_xi, n_draws, seed = 60, 15, 5, 8, 321
    y, observed = make_responses(bank, n, seed=8)
    observed[:8] = False  # person 0 draws from the prior
    mean, sd = np.linspace(0.5, -1.0, n_dims), np.linspace(1.0, 2.0, n_dims)
    kw = dict(q_theta=q_theta, q_xi=q_xi, n_draws=n_draws, seed=seed)
    cpu = draw(bank, y, observed, n, mean, sd, device="cpu", **kw)
    gpu = draw(bank, y, observed, n, mean, sd, device="gpu", **kw)
    assert capfd.readouterr().err == ""  # the pass ran: no fallback notice
    assert gpu != cpu  # values formed in f32
    shape = (n, n_draws, n_dims)
    k_cpu = node_indices(np.reshape(cpu, shape), mean, sd, q_theta)
    k_gpu = node_indices(np.reshape(gpu, shape), mean, sd, q_theta)
    differ = (k_cpu != k_gpu).any(-1)
    ties = near_ties(bank, y, observed, n, mean, sd, q_theta, q_xi, n_draws, seed)
    assert not (differ & ~ties).any(), np.argwhere(differ & ~ties)


def test_gpu_declines_with_notice_and_auto_is_silent(capfd):
    # exp(89) overflows f32: item 3's log-probability tables cannot be uploaded, so the pass declines
    # on the host whatever the adapter (and with no adapter at all). "gpu" writes the notice and
    # returns the CPU draws; so it does for no persons. "auto" falls back silently.
    bank = make_bank("MIRT")
    bank["alpha"][3] = 89.0
    y, observed = make_responses(bank, 5)
    cpu = draw(bank, y, observed, 5, [0, 0], [1, 1], device="cpu")
    capfd.readouterr()
    assert draw(bank, y, observed, 5, [0, 0], [1, 1], device="GPU") == cpu
    assert draw(bank, np.zeros(0), np.zeros(0, bool), 0, [0, 0], [1, 1], device="gpu") == []
    assert capfd.readouterr().err == NOTICE * 2
    assert draw(bank, y, observed, 5, [0, 0], [1, 1]) == cpu
    assert capfd.readouterr().err == ""


def base_args():
    bank = make_bank("MIRT", n_items=2, n_dims=1, latent_dim=1)
    return dict(bank, y=np.array([1.0, 0.0]), observed=np.ones(2, bool), n_persons=1, prior_mean=np.zeros(1),
                prior_sd=np.ones(1))


@pytest.mark.parametrize("change,message", [
    (dict(n_draws=0), "n_draws must be >= 1"),
    (dict(n_draws=0, y=np.array([0.5, 0.0])), "observed responses must be 0 or 1"),
    (dict(n_draws=0, prior_sd=np.zeros(1)), "prior sds must be positive and finite"),
    (dict(n_persons=2, y=np.zeros(4), observed=np.ones(4, bool), n_draws=2**63),
     "n_persons * n_draws overflows usize"),
    (dict(n_draws=2**64 - 1, n_dims=2, factor_id=np.array([0, 1]), prior_mean=np.zeros(2), prior_sd=np.ones(2)),
     "plausible-values output length overflows usize"),
    (dict(n_draws=2**64 - 1), "plausible-values random stream length overflows usize"),
    (dict(n_draws=2**63 + 1, q_theta=0), "plausible-values random stream length overflows usize"),
    # The whole random stream is drawn before scoring: its length is capped, not left to the allocator.
    (dict(n_draws=5 * 10**7 + 1), "plausible-values random stream length 100000002 exceeds the cap 100000000"),
    (dict(q_theta=0), "unsupported quadrature size 0"),
    (dict(model="ULSRM", xi_rule="qmc", xi_points=0), None),
    (dict(device="tpu"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(xi_rule="x"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
])
def test_messages(change, message):
    args = base_args()
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(message) if message else None):
        _core.plausible_values(**args)
