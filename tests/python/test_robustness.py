"""What the binding guarantees whatever a caller passes: clear ValueError /
TypeError for bad input (never a crash), the GIL released during a
computation, and Ctrl-C raising KeyboardInterrupt within a second."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import densitytrees as dt

X = np.random.default_rng(0).normal(size=(50, 2))
P = dt.Density(X, bandwidth=[0.1, 0.1])
Q = dt.Density(X + 0.2, bandwidth=[0.2, 0.1])
LAPLACE = dt.Density(X, bandwidth=[0.1, 0.1], kernel="laplacian")

BAD = [
    # (call, exception, message)
    (lambda: dt.Density(np.zeros((0, 2)), bandwidth=[1, 1]), ValueError, "no rows"),
    (lambda: dt.Density(np.zeros((3, 0)), bandwidth=[]), ValueError, "no columns"),
    (lambda: dt.Density(np.zeros(3), bandwidth=[1]), ValueError, "2-D array"),
    (lambda: dt.Density([[1.0, np.nan]], bandwidth=[1, 1]), ValueError, r"points must be finite \(row 0, column 1"),
    (lambda: dt.Density([[1 + 1j, 0]], bandwidth=[1, 1]), TypeError, "real numbers"),
    (lambda: dt.Density([["a", "b"]], bandwidth=[1, 1]), TypeError, "real numbers"),
    (lambda: dt.Density(X, bandwidth=[1, -1]), ValueError, "positive and finite"),
    (lambda: dt.Density(X, bandwidth=[1, 1, 1]), ValueError, r"shape \(2,\)"),
    (lambda: dt.Density(X, weights=np.ones(49), bandwidth=[1, 1]), ValueError, "50 values"),
    (lambda: dt.Density(X, weights=np.full(50, 1e308), bandwidth=[1, 1]), ValueError, "beyond the largest"),
    (lambda: dt.Density(X, kernel="box", bandwidth=[1, 1]), ValueError, "kernel"),
    (lambda: dt.Density(X, covariance=[[1, 2], [0, 1]]), ValueError, "not symmetric"),
    (lambda: dt.Density(X, covariance=[[1, 2], [2, 1]]), ValueError, "not positive definite"),
    (lambda: dt.Density(X, covariance=np.eye(3)), ValueError, r"\(2, 2\)"),
    (lambda: dt.Density(np.ones((5, 2)), bandwidth="scott"), ValueError, "two distinct points"),
    (lambda: dt.Density(X, bandwidth="wide"), ValueError, "rule must be"),
    (lambda: P.evaluate(np.zeros((4, 3))), ValueError, "3 columns but the density is 2-dimensional"),
    (lambda: P.evaluate(X, rtol=np.nan), ValueError, "rtol is NaN"),
    (lambda: P.evaluate(X, rtol=-1), ValueError, "must not be negative"),
    (lambda: P.evaluate(X, method="fast"), ValueError, "method must be"),
    (lambda: P.evaluate(X, log=True, atol=1e-3), ValueError, "atol does not apply"),
    (lambda: P.evaluate(X, n_jobs=0), ValueError, "n_jobs must not be 0"),
    (lambda: P.evaluate(X, n_jobs="all"), TypeError, "n_jobs"),
    (lambda: dt.Density(X, weights=np.full(50, 1.0), bandwidth=[1, 1]).evaluate(), ValueError,
     "every weight must be below 1"),
    (lambda: dt.Density(X, weights=np.linspace(-1, 1, 50), bandwidth=[1, 1]).log_density(X), ValueError,
     "non-negative weights"),
    (lambda: P.sample(-1), ValueError, "must not be negative"),
    (lambda: P.sample(2.5), ValueError, "whole number"),
    (lambda: P.sample(2**40), ValueError, "at most 2"),
    (lambda: P.sample(2**31), MemoryError, "physical memory"),
    (lambda: dt.Density(X, weights=np.zeros(50), bandwidth=[1, 1]).sample(3), ValueError, "positive, finite total"),
    (lambda: P.gradient(X, kind="curvature"), ValueError, "kind must be"),
    (lambda: LAPLACE.gradient(X, kind="bandwidth"), ValueError, "kind 'bandwidth'"),
    (lambda: P.nearest(X, k=0), ValueError, "at least 1"),
    (lambda: dt.Density(X, covariance=np.eye(2)).nearest(X), ValueError, "full covariance"),
    (lambda: P.reduce(0), ValueError, "from 1 to"),
    (lambda: P.reduce(51), ValueError, "from 1 to"),
    (lambda: LAPLACE.reduce(3), ValueError, "Gaussian"),
    (lambda: LAPLACE.entropy_direction(), ValueError, "only Gaussian kernels"),
    (lambda: dt.gibbs_sample([], 3), ValueError, "must not be empty"),
    (lambda: dt.gibbs_sample([P, X], 3), TypeError, r"densities\[1\]"),
    (lambda: dt.gibbs_sample(P, 3), TypeError, "sequence"),
    (lambda: dt.gibbs_sample([P, LAPLACE], 3), ValueError, "only Gaussian kernels"),
    (lambda: dt.gibbs_sample([P, dt.Density(np.zeros((2, 3)), bandwidth=[1] * 3)], 3), ValueError, "dimension"),
    (lambda: dt.gibbs_sample([P, Q], 3, sampler="metropolis"), ValueError, "sampler must be"),
    (lambda: dt.gibbs_sample([P, Q], 2**31, 2**31), ValueError, "exceeds 2"),
    (lambda: dt.product_sample([P, dt.Density(X + 1e6, bandwidth=[1e-6, 1e-6])], 3), ValueError, "total mass"),
    (lambda: dt.product_sample([P, dt.Density(X, bandwidth=[1e-160, 1])], 3), ValueError, "variances from"),
    (lambda: dt.squared_difference_integral(P, LAPLACE), ValueError, "only Gaussian kernels"),
    (lambda: dt.squared_difference_integral(dt.Density(X, bandwidth=np.full((50, 2), 0.1)), P, method="series"),
     ValueError, "per-point bandwidths"),
    (lambda: dt.reduced_set_weights(np.ones((2, 3)), np.ones(2)), ValueError, "square"),
    (lambda: dt.reduced_set_weights([[1, 2], [0, 1]], [1, 1]), ValueError, "symmetric"),
    (lambda: dt.reduced_set_weights(np.eye(2), [1, -1]), ValueError, "not negative"),
    (lambda: dt.reduced_set_weights(np.eye(2), [0, 0]), ValueError, "not finite"),
    (lambda: dt.reduced_set_weights(np.eye(2), [1, 1], method="qp"), ValueError, "method must be"),
    (lambda: dt.bandwidth(X, np.full(50, -1.0)), ValueError, "non-negative"),
    # The extension's own entries, which take the variates as given.
    (lambda: dt._densitytrees.gibbs_sample("gibbs1", [P, Q], 2, 1, np.full(8, 1.5), np.zeros(4), 1), ValueError,
     "strictly between 0 and 1"),
    (lambda: dt._densitytrees.gibbs_sample("gibbs1", [P, Q], 2, 1, np.full(7, 0.5), np.zeros(4), 1), ValueError,
     "8 variates"),
    (lambda: dt._densitytrees.product_sample([P, Q], [0.5, 2.0], [0.5] * 4, [0.0] * 4, None), ValueError,
     r"in \[0, 1\]"),
    (lambda: P._tree.sample(np.array([-5.0, 7.0]), np.full((2, 2), np.nan), 1), None, None),
    (lambda: dt.bandwidth(X, rule="likelihood", kernel="gaussian", full=True, n_jobs=-100), None, None),
]


@pytest.mark.parametrize("call,exc,message", BAD, ids=[f"case{i}" for i in range(len(BAD))])
def test_bad_input_is_refused_by_name(call, exc, message):
    if exc is None:
        call()  # n_jobs below -cores still leaves one thread
        return
    with pytest.raises(exc, match=message):
        call()


# A malformed-input campaign: every entry's valid call, then arguments
# replaced at random by values from a table of bad ones. Every case must
# return or raise ValueError / TypeError / MemoryError; a crash ends the test
# process.
def _bad_values(rng):
    return [
        None, "text", 3.5, -1, 0, 2**33, 2**80, -(2**70), np.int64(2), np.nan, np.inf, -np.inf, 1e308, 5e-324, [], [[]], [1, 2, 3],
        np.zeros((0, 2)), np.zeros((2, 0)), np.zeros((3, 3, 3)), np.zeros((50, 3)), np.zeros((49, 2)),
        np.full((50, 2), np.nan), np.full((50, 2), 1e308), np.full((50, 2), 1e-320), np.full(50, -1.0),
        np.full(50, np.inf), np.ones(50, dtype=complex), np.array(["a"] * 50, dtype=object),
        np.broadcast_to(np.ones(2), (50, 2)), X.T, X[::2], X.astype(np.float32), X.astype(np.int64),
        np.eye(2) * -1, [[1, np.nan], [np.nan, 1]], rng.normal(size=(50, 2)) * 1e200, [P], [P, None], [X],
        object(), np.int64(3), np.float64(-0.0), True,
    ]


ENTRIES = {
    "Density": (dt.Density, dict(points=X, weights=None, bandwidth=[0.1, 0.1], kernel="gaussian")),
    "Density.covariance": (dt.Density, dict(points=X, covariance=np.eye(2) * 0.1)),
    "evaluate": (P.evaluate, dict(locations=X, rtol=1e-3, atol=0.0, method="series", log=False, n_jobs=2)),
    "log_density": (P.log_density, dict(locations=X, rtol=1e-3, method="bounds", n_jobs=1)),
    "gradient": (P.gradient, dict(locations=X, kind="position", tol_eval=1e-3, tol_grad=1e-3, method="bounds")),
    "nearest": (P.nearest, dict(queries=X, k=3)),
    "sample": (P.sample, dict(n_samples=10, random_state=0)),
    "reduce": (P.reduce, dict(m=5)),
    "bandwidth": (dt.bandwidth, dict(points=X, weights=None, rule="silverman", kernel="gaussian")),
    "gibbs_sample": (dt.gibbs_sample, dict(densities=[P, Q], n_samples=5, n_iter=3, sampler="gibbs2")),
    "product_sample": (dt.product_sample, dict(densities=[P, Q], n_samples=5, rtol=1e-3)),
    "squared_difference_integral": (dt.squared_difference_integral, dict(p1=P, p2=Q, rtol=1e-3)),
    "reduced_set_weights": (dt.reduced_set_weights, dict(Q=np.eye(3) + 0.5, b=np.ones(3), method="pairwise")),
    "KernelDensity.fit": (lambda **kw: dt.KernelDensity(**{k: v for k, v in kw.items() if k != "X"}).fit(kw["X"]),
                          dict(X=X, bandwidth=0.3, kernel="gaussian", rtol=1e-3, method="series")),
}


def test_malformed_input_campaign():
    rng = np.random.default_rng(1234)
    values = _bad_values(rng)
    cases = 0
    for name, (call, valid) in ENTRIES.items():
        call(**valid)  # the valid call itself succeeds
        for _ in range(40):
            kwargs = dict(valid)
            for _ in range(1 + rng.integers(2)):
                key = list(kwargs)[rng.integers(len(kwargs))]
                kwargs[key] = values[rng.integers(len(values))]
            cases += 1
            try:
                call(**kwargs)
            except (ValueError, TypeError, MemoryError):
                pass
            except Exception as e:  # anything else is a fault of the binding
                raise AssertionError(f"{name}({kwargs!r}) raised {type(e).__name__}: {e}") from e
    assert cases == 40 * len(ENTRIES)


def test_gil_is_released_during_a_computation():
    rng = np.random.default_rng(5)
    big = dt.Density(rng.normal(size=(30000, 3)), bandwidth=[0.01] * 3)
    Y = rng.normal(size=(30000, 3))
    done = threading.Event()
    ticks = 0

    def work():
        big.evaluate(Y, rtol=0, method="bounds", n_jobs=1)
        done.set()

    t = threading.Thread(target=work)
    start = time.perf_counter()
    t.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    t.join()
    elapsed = time.perf_counter() - start
    assert elapsed > 0.1  # long enough to tell
    assert ticks > 20 * elapsed  # the main thread ran meanwhile (about 1000 per second)


INTERRUPTED = """
import sys, time, numpy as np, densitytrees as dt
rng = np.random.default_rng(0)
X = rng.normal(size=(200000, 3))
p = dt.Density(X, bandwidth=[1e-4] * 3)
calls = {
    'evaluate': lambda: p.evaluate(X, rtol=0, method='bounds', n_jobs=2),
    'gibbs': lambda: dt.gibbs_sample([p, p], 10**5, 50, 'gibbs1', random_state=0, n_jobs=2),
}
print('ready', flush=True)
try:
    calls[sys.argv[1]]()
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', time.time(), flush=True)
    # The module still works after an interrupted call.
    assert np.isfinite(dt.Density(X[:100], bandwidth=[0.1] * 3).evaluate(X[:10])).all()
    print('ok', flush=True)
"""


@pytest.mark.parametrize("which", ["evaluate", "gibbs"])
def test_ctrl_c_raises_keyboard_interrupt_within_a_second(which):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED), which], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.0)  # well inside the call
    sent = time.time()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    lines = out.split()
    assert lines[0] == "interrupted", (out, err)
    # Within a second; an AddressSanitizer build runs its pieces of work
    # several times slower, so there only the interrupt itself is checked.
    assert float(lines[1]) - sent < (5.0 if os.environ.get("DT_SANITIZED") == "1" else 1.0)
    assert lines[-1] == "ok"


def test_calls_from_several_python_threads():
    """Calls from several threads at once (each taking its turn in the
    library) give what they give one after the other."""
    rng = np.random.default_rng(8)
    p = dt.Density(rng.normal(size=(20000, 3)), bandwidth="silverman")
    Ys = [rng.normal(size=(3000, 3)) for _ in range(6)]
    alone = [p.evaluate(Y, rtol=1e-3, method=m) for Y, m in zip(Ys, ["series", "bounds"] * 3)]
    results = [None] * 6

    def run(k):
        results[k] = p.evaluate(Ys[k], rtol=1e-3, method=["series", "bounds"][k % 2])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, results):
        np.testing.assert_array_equal(a, b)
