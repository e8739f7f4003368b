"""Density: values, log-values, leave-one-out, gradients, neighbours and
sampling against brute-force NumPy sums and against scipy / scikit-learn."""

import numpy as np
import pytest
from conftest import density, gaussian_log_density, kernel_matrix, leave_one_out

import densitytrees as dt

KERNELS = ["gaussian", "epanechnikov", "laplacian"]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("method", ["bounds", "series", "grid", "auto"])
@pytest.mark.parametrize("d", [1, 3])
def test_values_within_tolerance(rng, kernel, method, d):
    X = rng.normal(size=(400, d))
    Y = np.vstack([rng.normal(size=(150, d)), X[:5], 3 * rng.normal(size=(20, d))])
    w = rng.uniform(0.5, 1.5, 400)
    w /= w.sum()
    bw = rng.uniform(0.05, 0.4, d)
    p = dt.Density(X, w, bandwidth=bw, kernel=kernel)
    exact = density(Y, X, w, bw, kernel)
    rtol = 1e-4
    got = p.evaluate(Y, rtol=rtol, method=method, n_jobs=1)
    assert np.all(np.abs(got - exact) <= rtol * exact + 1e-300)
    loo = p.evaluate(None, rtol=rtol, method=method)
    ref = leave_one_out(X, w, bw, kernel)
    assert np.all(np.abs(loo - ref) <= rtol * ref + 1e-300)
    # Exact sums at tolerance 0.
    np.testing.assert_allclose(p.evaluate(Y, rtol=0, method=method), exact, rtol=1e-10, atol=1e-300)


# (d, n, bandwidth over Silverman's, kernel, the method 'auto' runs, why the grid did not)
AUTO_CASES = [
    (1, 40000, 1.0, "gaussian", "grid", ""),
    (2, 30000, 3.0, "gaussian", "grid", ""),
    (3, 300, 1.0, "gaussian", "series", "the series method costs less for this call"),
    (3, 20000, 0.1, "gaussian", "series", "the grid would pass its memory cap"),
    (2, 3000, 1.0, "laplacian", "series", "the kernel is not Gaussian"),
]


@pytest.mark.parametrize("d, n, factor, kernel, ran, reason", AUTO_CASES)
def test_auto_is_the_default_and_says_what_ran(rng, d, n, factor, kernel, ran, reason):
    X = rng.normal(size=(n, d)) * [1.0, 0.5, 2.0][:d]
    Y = np.vstack([rng.normal(size=(n, d)), [[9.0] * d]])
    w = np.full(n, 1.0 / n)
    bw = dt.bandwidth(X, rule="silverman", kernel=kernel) * (factor**2 if kernel == "gaussian" else factor)
    p = dt.Density(X, w, bandwidth=bw, kernel=kernel)
    values, stats = p.evaluate(Y, return_stats=True)
    assert stats["requested"] == "auto"
    assert (stats["method"], stats["reason"]) == (ran, reason)
    if ran == "grid":
        assert stats["certified"] + stats["uncertified"] == len(Y)
        assert stats["certified"] >= 0.9 * len(Y)
        assert stats["grid_nodes"] > 0 and stats["order"] == 8 and stats["spacing"] == 0.25
    else:
        assert stats["certified"] == stats["uncertified"] == stats["grid_nodes"] == 0
    check = np.r_[np.linspace(0, n - 1, 100).astype(int), n]
    exact = density(Y[check], X, w, bw, kernel)
    assert np.all(np.abs(values[check] - exact) <= 1e-3 * exact + 1e-300)
    # The same bits as the method it ran; leaving one out and the log too.
    np.testing.assert_array_equal(values, p.evaluate(Y, method=ran))
    loo, stats = p.evaluate(None, return_stats=True)
    assert stats["method"] == ran
    some = np.linspace(0, n - 1, 20).astype(int)
    K = kernel_matrix(X[some], X, bw, kernel)
    K[np.arange(20), some] = 0.0
    ref = (K @ w) / (1 - w[some])
    assert np.all(np.abs(loo[some] - ref) <= 1e-3 * ref)
    logs, stats = p.log_density(Y[check], return_stats=True)
    assert stats["requested"] == "auto"
    if kernel == "gaussian":
        assert np.all(np.abs(logs - gaussian_log_density(Y[check], X, w, bw)) <= 1e-3)


def test_grid_statistics_and_fallbacks(rng):
    X = rng.normal(size=(2000, 2))
    Y = rng.normal(size=(300, 2))
    bw = [0.05, 0.05]
    _, stats = dt.Density(X, bandwidth=bw).evaluate(Y, method="grid", return_stats=True)
    assert (stats["method"], stats["requested"], stats["reason"]) == ("grid", "grid", "")
    cases = [
        (dt.Density(X, bandwidth=bw, kernel="laplacian"), 1e-3, "the kernel is not Gaussian"),
        (dt.Density(X, bandwidth=np.full((2000, 2), 0.05)), 1e-3, "the density has per-point bandwidths"),
        (dt.Density(rng.normal(size=(500, 4)), bandwidth=[0.1] * 4), 1e-3, "the dimension is above 3"),
        (dt.Density(X, bandwidth=bw), 1e-9, "the tolerance is below the grid's range (1e-7)"),
        # Points along a diagonal, two bandwidths apart: no gap splits them,
        # and the one grid over their box passes the memory cap.
        (dt.Density(np.repeat(0.02 * np.arange(2000.0)[:, None], 3, axis=1), bandwidth=[1e-4] * 3), 1e-3,
         "the grid would pass its memory cap"),
    ]
    for p, rtol, reason in cases:
        locations = rng.normal(size=(50, p.n_features))
        values, stats = p.evaluate(locations, rtol=rtol, method="grid", return_stats=True)
        assert (stats["method"], stats["reason"]) == ("series", reason)
        np.testing.assert_array_equal(values, p.evaluate(locations, rtol=rtol, method="series"))
    _, stats = dt.Density(X, bandwidth=bw).evaluate(Y, method="bounds", return_stats=True)
    assert (stats["method"], stats["reason"]) == ("bounds", "")


def test_per_point_bandwidths_and_full_covariance(rng):
    X = rng.normal(size=(300, 2))
    Y = rng.normal(size=(50, 2))
    w = np.full(300, 1 / 300)
    per = rng.uniform(0.05, 0.3, (300, 2))
    p = dt.Density(X, w, bandwidth=per)
    np.testing.assert_allclose(p.evaluate(Y, rtol=1e-6), density(Y, X, w, per, "gaussian"), rtol=2e-6)
    np.testing.assert_array_equal(p.bandwidth, per)
    S = np.array([[0.2, 0.15], [0.15, 0.3]])
    q = dt.Density(X, w, covariance=S)
    # A shared full covariance: sum_i w_i N(y; x_i, S).
    diff = Y[:, None, :] - X[None, :, :]
    quad = np.einsum("jia,ab,jib->ji", diff, np.linalg.inv(S), diff)
    exact = np.exp(-0.5 * quad) @ w / (2 * np.pi * np.sqrt(np.linalg.det(S)))
    for method in ["bounds", "series"]:
        np.testing.assert_allclose(q.evaluate(Y, rtol=1e-6, method=method), exact, rtol=2e-6)
        np.testing.assert_allclose(q.log_density(Y, rtol=1e-6, method=method), np.log(exact), atol=2e-6)
    np.testing.assert_array_equal(q.points, X)
    np.testing.assert_array_equal(q.covariance, S)


@pytest.mark.parametrize("method", ["bounds", "series"])
@pytest.mark.parametrize("d", [1, 2, 5])
def test_log_density_in_far_tails(rng, method, d):
    """Log-values within rtol of the exact log-density where the density
    itself underflows double precision (scikit-learn gives -inf there)."""
    X = rng.normal(size=(500, d))
    w = np.full(500, 1 / 500)
    v = np.full(d, 0.01)
    Y = np.vstack([rng.normal(size=(50, d)), 6 + rng.normal(size=(20, d)), 40 * rng.normal(size=(20, d))])
    p = dt.Density(X, w, bandwidth=v)
    got = p.log_density(Y, rtol=1e-3, method=method)
    exact = gaussian_log_density(Y, X, w, v)
    assert np.isfinite(got).all()
    assert np.max(np.abs(got - exact)) <= 1e-3
    assert exact.min() < -1e4  # the fixture reaches far beyond underflow


def test_against_scipy_and_sklearn(rng):
    from scipy.stats import gaussian_kde
    from sklearn.neighbors import KernelDensity as SkKDE

    X = rng.normal(size=(2000, 2))
    Y = rng.normal(size=(300, 2))
    kde = gaussian_kde(X.T, bw_method="silverman")
    p = dt.Density(X, covariance=kde.covariance)
    np.testing.assert_allclose(p.evaluate(Y, rtol=1e-8), kde(Y.T), rtol=1e-7)
    # scikit-learn's bandwidth is a standard deviation: the variance h^2 here.
    h = 0.3
    sk = SkKDE(bandwidth=h).fit(X)
    np.testing.assert_allclose(dt.Density(X, bandwidth=[h * h] * 2).log_density(Y, rtol=1e-9), sk.score_samples(Y),
                               atol=1e-8)
    # The full-covariance bandwidth rules are scipy's.
    np.testing.assert_allclose(dt.bandwidth(X, rule="scott", full=True), gaussian_kde(X.T).covariance, rtol=1e-12)
    np.testing.assert_allclose(dt.bandwidth(X, rule="silverman", full=True), kde.covariance, rtol=1e-12)


def test_bandwidth_rules(rng):
    X = rng.normal(size=(1000, 3)) * [1, 2, 3]
    n = 1000
    sd = X.std(axis=0)
    np.testing.assert_allclose(dt.bandwidth(X, rule="scott"), (sd * n ** (-1 / 7)) ** 2, rtol=1e-12)
    np.testing.assert_allclose(dt.bandwidth(X, rule="silverman"), (sd * (4 / (5 * n)) ** (1 / 7)) ** 2, rtol=1e-12)
    np.testing.assert_allclose(dt.bandwidth(X, rule="silverman", kernel="laplacian"),
                               sd * (4 / (5 * n)) ** (1 / 7) / np.sqrt(2), rtol=1e-12)
    # The likelihood rule: Scott's times a factor, at a maximum of the
    # leave-one-out log-likelihood (checked on both sides).
    v = dt.bandwidth(X, rule="likelihood")
    c = np.sqrt(v / dt.bandwidth(X, rule="scott"))
    np.testing.assert_allclose(c, c[0], rtol=1e-12)

    def loo(factor):
        return np.sum(np.log(leave_one_out(X, np.full(n, 1 / n), v * factor**2, "gaussian")))

    assert loo(1.0) >= max(loo(0.97), loo(1.03))


def test_same_bits_on_any_thread_count_and_layout(rng):
    X = rng.normal(size=(20000, 3))
    Y = rng.normal(size=(5000, 3))
    p = dt.Density(X, bandwidth="silverman")
    for method in ["bounds", "series"]:
        one = p.evaluate(Y, rtol=1e-3, method=method, n_jobs=1)
        for jobs in [2, 4, None, -1]:
            np.testing.assert_array_equal(p.evaluate(Y, rtol=1e-3, method=method, n_jobs=jobs), one)
        # Other layouts and dtypes are converted once, to the same values.
        for other in [np.asfortranarray(Y), Y.astype(np.float32).astype(np.float64), Y.tolist()]:
            np.testing.assert_array_equal(p.evaluate(other, rtol=1e-3, method=method, n_jobs=1),
                                          p.evaluate(np.ascontiguousarray(other, dtype=float), rtol=1e-3,
                                                     method=method, n_jobs=1))
    strided = np.zeros((5000, 6))
    strided[:, ::2] = Y
    np.testing.assert_array_equal(p.evaluate(strided[:, ::2], rtol=1e-3), p.evaluate(Y, rtol=1e-3))


@pytest.mark.parametrize("kind", ["position", "bandwidth", "weight"])
def test_gradient_against_finite_differences(rng, kind):
    X = rng.normal(size=(30, 2))
    Y = rng.normal(size=(40, 2))
    w = rng.uniform(0.5, 1.5, 30)
    w /= w.sum()
    v = np.array([0.3, 0.2])

    def L(X_, w_, v_):
        return np.sum(np.log(density(Y, X_, w_, v_, "gaussian")))

    p = dt.Density(X, w, bandwidth=v)
    gD, gA = p.gradient(Y, kind=kind, tol_eval=1e-10, tol_grad=1e-10)
    eps = 1e-6
    if kind == "weight":
        ref = np.array([(L(X, w + eps * np.eye(30)[i], v) - L(X, w - eps * np.eye(30)[i], v)) / (2 * eps)
                        for i in range(30)])
        np.testing.assert_allclose(gD, ref, rtol=1e-5)
        return
    if kind == "position":
        ref = np.zeros_like(X)
        for i in range(30):
            for a in range(2):
                E = np.zeros_like(X)
                E[i, a] = eps
                ref[i, a] = (L(X + E, w, v) - L(X - E, w, v)) / (2 * eps)
        # The location side: the gradient with respect to the locations.
        refA = np.zeros_like(Y)
        for j in range(40):
            for a in range(2):
                E = np.zeros_like(Y)
                E[j, a] = eps
                refA[j, a] = (np.log(density(Y[j:j + 1] + E[j:j + 1], X, w, v, "gaussian"))
                              - np.log(density(Y[j:j + 1] - E[j:j + 1], X, w, v, "gaussian")))[0] / (2 * eps)
        np.testing.assert_allclose(gA, refA, rtol=1e-5, atol=1e-8)
    else:
        # Per-point variances: the derivative with respect to each entry.
        per = np.tile(v, (30, 1))
        p = dt.Density(X, w, bandwidth=per)
        gD, _ = p.gradient(Y, kind=kind, tol_eval=1e-10, tol_grad=1e-10)
        ref = np.zeros_like(X)
        for i in range(30):
            for a in range(2):
                E = np.zeros_like(per)
                E[i, a] = eps
                ref[i, a] = (L(X, w, per + E) - L(X, w, per - E)) / (2 * eps)
    np.testing.assert_allclose(gD, ref, rtol=1e-5, atol=1e-8)
    gS, _ = p.gradient(Y, kind=kind, tol_grad=1e-8, method="series")
    np.testing.assert_allclose(gS, gD, rtol=1e-6, atol=1e-8)


def test_nearest_neighbours(rng):
    X = rng.normal(size=(500, 3))
    Q = rng.normal(size=(40, 3))
    p = dt.Density(X, bandwidth=[0.1] * 3)
    idx, dist = p.nearest(Q, k=5)
    D = np.sqrt(((Q[:, None, :] - X[None, :, :]) ** 2).sum(axis=2))
    np.testing.assert_array_equal(idx, np.argsort(D, axis=1)[:, :5])
    np.testing.assert_allclose(dist, np.sort(D, axis=1)[:, :5], rtol=1e-12)
    small = dt.Density(X[:3], bandwidth=[0.1] * 3)
    idx, dist = small.nearest(Q[:2], k=5)
    assert (idx[:, 3:] == -1).all() and np.isinf(dist[:, 3:]).all()


@pytest.mark.parametrize("kernel", KERNELS)
def test_sampling_moments_and_reproducibility(rng, kernel):
    X = np.array([[-2.0, 0.0], [1.0, 1.0], [3.0, -1.0]])
    w = np.array([0.2, 0.5, 0.3])
    bw = np.array([0.3, 0.5])
    p = dt.Density(X, w, bandwidth=bw, kernel=kernel)
    x, rows = p.sample(200000, random_state=7, return_indices=True)
    # Each kernel's variance per dimension, in its units.
    kvar = {"gaussian": bw, "epanechnikov": bw**2 / 5, "laplacian": 2 * bw**2}[kernel]
    mean = w @ X
    var = w @ (X - mean) ** 2 + kvar
    np.testing.assert_allclose(x.mean(axis=0), mean, atol=0.02)
    np.testing.assert_allclose(x.var(axis=0), var, rtol=0.02)
    np.testing.assert_allclose(np.bincount(rows, minlength=3) / 200000, w, atol=0.005)
    # The same seed gives the same bits on any number of threads.
    a = p.sample(50000, random_state=11, n_jobs=1)
    np.testing.assert_array_equal(a, p.sample(50000, random_state=11, n_jobs=4))
    np.testing.assert_array_equal(a, p.sample(50000, random_state=np.random.default_rng(11)))


def test_reduce_and_entropy_direction(rng):
    X = rng.normal(size=(200, 2))
    v = np.array([0.05, 0.08])
    p = dt.Density(X, bandwidth=v)
    reduced, isd, kept, groups = p.reduce(20)
    assert reduced.n_points == 20 and len(kept) == 20 and groups.shape == (200,)
    np.testing.assert_array_equal(reduced.points, X[kept])
    np.testing.assert_allclose(reduced.weights.sum(), 1.0, rtol=1e-12)

    # The integrated squared difference in closed form: the integral of a
    # product of two Gaussian kernels is a Gaussian of the difference at 2v.
    def cross(A, a, B, b):
        return a @ kernel_matrix(A, B, 2 * v, "gaussian") @ b

    w = p.weights
    r = reduced.weights
    R = reduced.points
    exact = cross(X, w, X, w) - 2 * cross(X, w, R, r) + cross(R, r, R, r)
    np.testing.assert_allclose(isd, exact, rtol=1e-8)
    # Entropy direction: the pairwise term (1/N) sum_m K_nm (x_m - x_n) with
    # K_nm = exp(-sum 0.25 (x_m - x_n)^2 / v), and the boundary term from the
    # cube [-1, 1]^d.
    E = p.entropy_direction()
    diff = X[None, :, :] - X[:, None, :]
    K = np.exp(-0.25 * np.sum(diff**2 / v, axis=2))
    B = np.einsum("nm,nmk->nk", K, diff) / 200
    s = np.sqrt(v)
    A = -(1 / 4) * (0.398942280401432 / s) * (np.exp(-((X - 1) ** 2) / (2 * v)) - np.exp(-((X + 1) ** 2) / (2 * v)))
    c0 = 1 / (3.141592653589 * 2**3)
    np.testing.assert_allclose(E, A * np.prod(s) * v / c0 - B, rtol=1e-10, atol=1e-12)


def test_pickle_and_repr(rng):
    import pickle

    X = rng.normal(size=(100, 2))
    for p in [dt.Density(X, bandwidth="scott", kernel="laplacian"),
              dt.Density(X, covariance=[[0.1, 0.02], [0.02, 0.2]]),
              dt.Density(X, bandwidth=rng.uniform(0.1, 0.2, (100, 2)))]:
        q = pickle.loads(pickle.dumps(p))
        np.testing.assert_array_equal(q.evaluate(X, rtol=1e-3), p.evaluate(X, rtol=1e-3))
        assert repr(q) == repr(p)


def test_weights_kept_as_given_with_a_warning(rng):
    X = rng.normal(size=(100, 1))
    with pytest.warns(UserWarning, match="weights sum to 2, not 1"):
        p = dt.Density(X, np.full(100, 0.02), bandwidth=[0.1])
    q = dt.Density(X, np.full(100, 0.01), bandwidth=[0.1])
    np.testing.assert_allclose(p.evaluate(X[:5], rtol=0), 2 * q.evaluate(X[:5], rtol=0), rtol=1e-14)


def test_c_contiguous_float64_is_read_in_place(rng):
    """No copy of an (n, d) C-contiguous float64 array (NumPy reports its
    allocations to tracemalloc): only the output is allocated; another layout
    is converted once."""
    import tracemalloc

    X = rng.normal(size=(2000, 3))
    Y = rng.normal(size=(100000, 3))
    p = dt.Density(X, bandwidth=[0.1] * 3)

    def peak(locations):
        tracemalloc.start()
        p.evaluate(locations, rtol=1e-2, n_jobs=1)
        _, top = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return top

    out_bytes = 8 * len(Y)
    assert peak(Y) < out_bytes + Y.nbytes // 4
    assert peak(np.asfortranarray(Y)) >= Y.nbytes  # the copy, freed once the tree is built
