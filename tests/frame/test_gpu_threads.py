"""GPU calls from any thread and after fork, on the adapter here (each case in a fresh child process, so
that the contexts start cold): every GPU entry from the main thread then a thread, a thread then the
main thread, four threads at once cold and warm beside CPU calls, all giving the serial results; Ctrl-C
while a pass runs on the GPU; a child forked after GPU use (or while a GPU call runs) whose calls all
return, declining under "gpu" with a notice."""

import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "interrupt"))
from interrupt_child import UNDER_SANITIZER, assert_interruptible  # noqa: E402

# One small call per GPU entry, each served by the GPU pass on any adapter that offers 8 storage buffers
# (no notice under "gpu").
CALLS = """
import sys, threading, time
import numpy as np
for d in ("scoring", "marginal", "bifactor", "multilevel", "latent"):
    sys.path.insert(0, TESTS + "/" + d)
from vozo_ortavel import _core, _multilevel_core
import posterior_reference, marginal_reference, bifactor_reference
from test_eapsum import make_bank as eapsum_bank, flatten
from test_neg_loglik import problem, PEN
from test_multilevel_contextual import crossed_design, call_crossed

rng = np.random.default_rng(11)
eap_bank = eapsum_bank("KVD2PLM")
eap_prior = dict(prior_mean=np.zeros(2), prior_sd=np.ones(2), q_xi=5)
tables = _core.eapsum_tables(device="cpu", **eap_prior, **eap_bank)
lookup_y = (rng.random(300 * len(eap_bank["b"])) < 0.5).astype(float)
pv_bank = posterior_reference.make_bank("KVD2PLM", n_dims=2, latent_dim=2)
pv_y, pv_obs = posterior_reference.make_responses(pv_bank, 60, seed=8)
joint = problem(30, 12, 2, 2)
mar_y = (rng.random((100, 6)) < 0.5).astype(float)
mar_obs = rng.random((100, 6)) > 0.1
te, ts = rng.normal(size=(400, 3)), rng.uniform(0.2, 1.0, (400, 3))
SMAP = np.array([0, 0, 0, 1, 1, 1, -1])
bif_y = bifactor_reference.simulate(300, np.linspace(1.5, 0.9, 7), np.r_[np.linspace(0.8, 1.1, 6), 0.0],
                                    np.tile([1.0, -0.5], (7, 1)), SMAP, 2, seed=3)
crossed = crossed_design(n_persons=200, n_items=9)
crossed["y"][2, :] = np.nan
info_bank = dict(alpha=rng.normal(size=8) * 0.2, b=rng.normal(size=8), zeta=rng.normal(size=16), tau=0.1,
                 factor_id=np.zeros(8, np.int64), model="KVD2PLM", n_dims=1, latent_dim=2, eps_distance=0.01)
points = rng.normal(size=50)
points_xi = rng.normal(size=100)

CALLS = {
    "eapsum_tables": lambda dev: _core.eapsum_tables(device=dev, **eap_prior, **eap_bank),
    "score_eapsum": lambda dev: _core.score_eapsum(lookup_y, np.ones(lookup_y.size, bool), 300,
                                                   eap_bank["factor_id"], 2, device=dev, **flatten(tables)),
    "plausible_values": lambda dev: _core.plausible_values(
        y=pv_y, observed=pv_obs, n_persons=60, prior_mean=np.array([0.5, -1.0]), prior_sd=np.array([1.0, 2.0]),
        q_theta=15, q_xi=5, n_draws=4, seed=3, device=dev, **pv_bank),
    "score_bank_eap": lambda dev: _core.score_bank_eap(
        y=pv_y, observed=pv_obs, n_persons=60, prior_mean=np.zeros(2), prior_sd=np.ones(2), q_theta=15, q_xi=5,
        device=dev, **pv_bank),
    "bank_information": lambda dev: _core.bank_information(points, points_xi, 50, device=dev, **info_bank),
    "empirical_reliability": lambda dev: _core.empirical_reliability(te.ravel(), ts.ravel(), 400, 3, device=dev),
    "neg_loglik_and_grad": lambda dev: _core.neg_loglik_and_grad(**joint, model="KVD2PLM", **PEN, device=dev),
    "fit_marginal": lambda dev: marginal_reference.fit(mar_y, mar_obs, max_iter=3, device=dev),
    "fit_bifactor_grm": lambda dev: _core.fit_bifactor_grm(bif_y.ravel(), None, SMAP, 300, 7, 2, 3, q_general=7,
                                                           q_specific=5, max_iter=2, device=dev),
    "estimate_crossed_person_effects": lambda dev: call_crossed(crossed, max_iter=3, tol=1e-6, device=dev),
}
NAMES = sorted(CALLS)

def in_threads(jobs):
    # Runs each job on a thread of its own, all started together; their results in job order.
    out = [None] * len(jobs)
    def run(k):
        out[k] = jobs[k]()
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out
"""

SCENARIOS = {
    # Each entry first on the main thread (building its context there), then on another thread.
    "main then thread": """
for name in NAMES:
    first = CALLS[name]("gpu")
    assert repr(in_threads([lambda: CALLS[name]("gpu")])[0]) == repr(first), name
""",
    # Each entry first on another thread, then on the main thread.
    "thread then main": """
for name in NAMES:
    first = in_threads([lambda: CALLS[name]("gpu")])[0]
    assert repr(CALLS[name]("gpu")) == repr(first), name
""",
    # Four threads at once, each through every entry in its own order, every context cold; then again
    # warm, with CPU calls between; every result is the serial one.
    "four threads": """
def tour(k, cpu_too):
    def job():
        got = {}
        for name in NAMES[k:] + NAMES[:k]:
            got[name] = repr(CALLS[name]("gpu"))
            if cpu_too:
                got[name + " cpu"] = repr(CALLS[name]("cpu"))
        return got
    return job
cold = in_threads([tour(k, False) for k in range(4)])
serial = {name: repr(CALLS[name]("gpu")) for name in NAMES}
serial.update({name + " cpu": repr(CALLS[name]("cpu")) for name in NAMES})
warm = in_threads([tour(k, True) for k in range(4)])
for got in cold + warm:
    for name, value in got.items():
        assert value == serial[name], name
""",
}


def run_child(body, timeout):
    code = f"TESTS = {TESTS!r}\n" + CALLS + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def served():
    """Whether every entry's GPU pass runs here: the first notice a "gpu" call writes, or None."""
    status, _, err = run_child('for name in NAMES:\n    CALLS[name]("gpu")\n', 300)
    assert status == 0, err
    return err.strip().splitlines()[0] if "vozo-ortavel:" in err else None


@pytest.fixture
def adapter(webgpu, served):
    if served is not None:
        pytest.skip(f"a GPU pass declines on this adapter: {served}")


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_gpu_calls_from_any_thread(adapter, scenario):
    status, _, err = run_child(SCENARIOS[scenario], 600 if UNDER_SANITIZER else 180)
    assert status == 0, f"exit status {status}\n{err[-3000:]}"
    assert "vozo-ortavel:" not in err, err  # every call ran on the GPU


FORK = """
import multiprocessing, os
reference = {name: repr(CALLS[name]("cpu")) for name in NAMES}

def child_calls():
    # In the child every call returns: "gpu" declines to the CPU path, "auto" and "cpu" run the CPU path.
    for name in NAMES:
        for dev in ("gpu", "auto", "cpu"):
            assert repr(CALLS[name](dev)) == reference[name], (name, dev)

def via_multiprocessing():
    ctx = multiprocessing.get_context("fork")
    p = ctx.Process(target=child_calls)
    p.start()
    p.join(120)
    assert p.exitcode == 0, p.exitcode

def via_fork():
    pid = os.fork()
    if pid == 0:
        try:
            child_calls()
            os._exit(0)
        except BaseException as e:
            print(repr(e), file=sys.stderr, flush=True)
            os._exit(7)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status

{body}
"""

FORK_CASES = {
    "multiprocessing after use": 'CALLS["bank_information"]("gpu")\nvia_multiprocessing()\n',
    "fork after use": 'CALLS["neg_loglik_and_grad"]("gpu")\nvia_fork()\n',
    # The parent's GPU thread is inside a pass while the process forks.
    "fork during a call": """
big = dict(y=(rng.random(200000 * 40) < 0.5).astype(float), observed=np.ones(200000 * 40, bool), n_persons=200000,
           alpha=rng.normal(size=40) * 0.2, b=rng.normal(size=40), zeta=rng.normal(size=40), tau=0.1,
           factor_id=np.zeros(40, np.int64), model="KVD2PLM", n_dims=1, latent_dim=1, eps_distance=0.01,
           prior_mean=np.zeros(1), prior_sd=np.ones(1), q_theta=21, q_xi=5)
t = threading.Thread(target=lambda: _core.score_bank_eap(**big, device="gpu"))
t.start()
time.sleep(1.0)
via_fork()
t.join()
""",
}


@pytest.mark.parametrize("case", sorted(FORK_CASES))
def test_a_forked_child_never_hangs_on_the_gpu(adapter, case):
    status, _, err = run_child(FORK.replace("{body}", FORK_CASES[case]), 600 if UNDER_SANITIZER else 180)
    assert status == 0, f"exit status {status}\n{err[-3000:]}"
    # Each "gpu" call of a child declines with its notice; "auto" is silent.
    assert "vozo-ortavel:" in err


def test_ctrl_c_while_a_pass_runs_on_the_gpu(adapter):
    # 400,000 persons x 40 items: about 10 s on llvmpipe, far longer than the wait for SIGINT.
    setup = f"TESTS = {TESTS!r}\n" + CALLS + """
n, j = 400000, 40
big = dict(y=(rng.random(n * j) < 0.5).astype(float), observed=np.ones(n * j, bool), n_persons=n,
           alpha=rng.normal(size=j) * 0.2, b=rng.normal(size=j), zeta=rng.normal(size=j), tau=0.1,
           factor_id=np.zeros(j, np.int64), model="KVD2PLM", n_dims=1, latent_dim=1, eps_distance=0.01,
           prior_mean=np.zeros(1), prior_sd=np.ones(1), q_theta=21, q_xi=5)
before = CALLS["score_bank_eap"]("gpu")
"""
    assert_interruptible(setup, '_core.score_bank_eap(**big, device="gpu")', delay=1.0,
                         after='assert repr(CALLS["score_bank_eap"]("gpu")) == repr(before)')


# The interpreter exits while a daemon thread uses the GPU: inside a fit, which releases the interpreter
# lock and runs one E-step pass after another, or looping over every GPU entry, whose calls hold it. The
# exit must wait for no more than the pass in flight, never fault, and never run away with memory,
# whenever it comes.
EXIT_WORK = {
    "fit in flight": ("""
import threading, time
import numpy as np
from vozo_ortavel import _core
rng = np.random.default_rng(2)
P, I, K = 600, 18, 4
y = np.clip((rng.normal(size=(P, 1)) + rng.normal(size=(P, I))).round() + 1, 0, K - 1).astype(np.int64).ravel()
def work():
    _core.fit_bifactor_grm(y, np.ones(P * I, bool), (np.arange(I) % 3).astype(np.int64), P, I, 3, K,
                           q_general=7, q_specific=5, max_iter=400, tol=1e-300, device="gpu")
""", 0.3, 2.5, 20),
    "every entry in a loop": (f"TESTS = {TESTS!r}\n" + CALLS + """
def work():
    while True:
        for name in NAMES:
            CALLS[name]("gpu")
""", 1.5, 4.0, 10),
}
EXIT_END = """
threading.Thread(target=work, daemon=True).start()
time.sleep({delay})
print(time.monotonic(), flush=True)
"""


def exit_run(work, delay):
    """Runs one child; its exit status, the seconds from the end of its main thread to its exit, its peak
    resident memory in bytes and its standard error."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([sys.executable, "-c", work + EXIT_END.format(delay=delay)], stdout=out, stderr=err)
        killer = threading.Timer(120, proc.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        ended = time.monotonic()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        last = out.read().decode().split()
        return (proc.returncode, ended - float(last[-1]) if last else None, usage.ru_maxrss * 1024,
                err.read().decode())


@pytest.mark.parametrize("case", sorted(EXIT_WORK))
def test_exit_while_a_daemon_thread_uses_the_gpu(adapter, case):
    work, first, last, n = EXIT_WORK[case]
    delays = [round(first + (last - first) * k / (n - 1), 2) for k in range(n)]
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda d: exit_run(work, d), delays))
    bound = 10.0 if UNDER_SANITIZER else 3.0
    for delay, (status, latency, rss, err) in zip(delays, runs):
        assert status == 0, f"delay {delay}: exit status {status}\n{err[-3000:]}"
        assert latency is not None and latency < bound, f"delay {delay}: exit took {latency} s\n{err[-3000:]}"
        assert rss < 4 << 30, f"delay {delay}: {rss} bytes resident"
        assert err == "", f"delay {delay}:\n{err[-3000:]}"
