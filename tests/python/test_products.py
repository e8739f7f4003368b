"""The Gibbs and product samplers against the exact product of small
Gaussian mixtures; the integrated squared difference in closed form; the
reduced-set weights against scipy's optimiser."""

import numpy as np
import pytest

import densitytrees as dt


def mixture(rng, n, d, shift):
    X = rng.normal(size=(n, d)) + shift
    w = rng.uniform(0.5, 1.5, n)
    v = rng.uniform(0.2, 0.6, (n, d))
    return X, w / w.sum(), v


def exact_product(parts):
    """The product of two diagonal Gaussian mixtures: per tuple (i, j) the
    weight w_i w_j N(x_i; x_j, v_i + v_j), mean and variance."""
    (X1, w1, v1), (X2, w2, v2) = parts
    V = v1[:, None, :] + v2[None, :, :]
    diff = X1[:, None, :] - X2[None, :, :]
    W = w1[:, None] * w2[None, :] * np.prod(np.exp(-0.5 * diff**2 / V) / np.sqrt(2 * np.pi * V), axis=2)
    P = 1 / v1[:, None, :] + 1 / v2[None, :, :]
    M = (X1[:, None, :] / v1[:, None, :] + X2[None, :, :] / v2[None, :, :]) / P
    return W / W.sum(), M, 1 / P


@pytest.fixture
def fixture(rng):
    parts = [mixture(rng, 4, 2, 0.0), mixture(rng, 3, 2, 0.7)]
    densities = [dt.Density(X, w, bandwidth=v) for X, w, v in parts]
    return parts, densities


SAMPLERS = [
    ("gibbs1", lambda ds, n, s: dt.gibbs_sample(ds, n, 8, "gibbs1", random_state=s)),
    ("gibbs2", lambda ds, n, s: dt.gibbs_sample(ds, n, 8, "gibbs2", random_state=s)),
    ("multiscale1", lambda ds, n, s: dt.gibbs_sample(ds, n, 8, "multiscale1", random_state=s)),
    ("multiscale2", lambda ds, n, s: dt.gibbs_sample(ds, n, 8, "multiscale2", random_state=s)),
    ("exact", lambda ds, n, s: dt.product_sample(ds, n, random_state=s)),
    ("epsilon", lambda ds, n, s: dt.product_sample(ds, n, rtol=1e-6, random_state=s)),
]


@pytest.mark.parametrize("name,draw", SAMPLERS, ids=[s[0] for s in SAMPLERS])
def test_samplers_against_exact_product(fixture, name, draw):
    parts, densities = fixture
    W, M, V = exact_product(parts)
    n = 60000
    x, labels = draw(densities, n, 1)
    assert x.shape == (n, 2) and labels.shape == (n, 2)
    # The tuples' frequencies, and the samples' moments.
    freq = np.zeros_like(W)
    np.add.at(freq, (labels[:, 0], labels[:, 1]), 1.0 / n)
    assert np.max(np.abs(freq - W)) < 0.012
    mean = np.einsum("ij,ijk->k", W, M)
    var = np.einsum("ij,ijk->k", W, V + M**2) - mean**2
    np.testing.assert_allclose(x.mean(axis=0), mean, atol=0.015)
    np.testing.assert_allclose(x.var(axis=0), var, rtol=0.03)
    # Each sample lies where its tuple's component puts it (about 5 sd).
    z = (x - M[labels[:, 0], labels[:, 1]]) / np.sqrt(V[labels[:, 0], labels[:, 1]])
    assert np.abs(z).max() < 6
    # Reproducible from the seed.
    np.testing.assert_array_equal(draw(densities, 500, 9)[0], draw(densities, 500, 9)[0])


def test_gibbs_same_bits_on_any_thread_count(fixture):
    _, densities = fixture
    for sampler in ["gibbs1", "multiscale2"]:
        one = dt.gibbs_sample(densities, 20000, 4, sampler, random_state=2, n_jobs=1)
        many = dt.gibbs_sample(densities, 20000, 4, sampler, random_state=2, n_jobs=4)
        np.testing.assert_array_equal(one[0], many[0])
        np.testing.assert_array_equal(one[1], many[1])


def test_squared_difference_integral(rng):
    parts = [mixture(rng, 30, 2, 0.0), mixture(rng, 20, 2, 0.3)]
    shared = [(X, w, np.tile(v[0], (len(X), 1))) for X, w, v in parts]

    def cross(a, b):
        (X1, w1, v1), (X2, w2, v2) = a, b
        V = v1[:, None, :] + v2[None, :, :]
        diff = X1[:, None, :] - X2[None, :, :]
        return w1 @ np.prod(np.exp(-0.5 * diff**2 / V) / np.sqrt(2 * np.pi * V), axis=2) @ w2

    for case, method in [(parts, "bounds"), (shared, "bounds"), (shared, "series")]:
        a, b = case
        exact = cross(a, a) - 2 * cross(a, b) + cross(b, b)
        if method == "series":
            p1, p2 = (dt.Density(X, w, bandwidth=v[0]) for X, w, v in case)
        else:
            p1, p2 = (dt.Density(X, w, bandwidth=v) for X, w, v in case)
        got = dt.squared_difference_integral(p1, p2, rtol=1e-6, method=method)
        np.testing.assert_allclose(got, exact, rtol=1e-4)


@pytest.mark.parametrize("method", ["pairwise", "multiplicative"])
def test_reduced_set_weights(rng, method):
    from scipy.optimize import minimize

    X = rng.normal(size=(25, 2))
    Q = np.exp(-0.5 * ((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=2))
    b = Q @ rng.dirichlet(np.ones(25)) + 0.05 * rng.uniform(size=25)
    w = dt.reduced_set_weights(Q, b, method)

    def f(u):
        return 0.5 * u @ Q @ u - b @ u

    best = minimize(f, np.full(25, 1 / 25), jac=lambda u: Q @ u - b, bounds=[(0, 1)] * 25,
                    constraints=[{"type": "eq", "fun": lambda u: u.sum() - 1}], method="SLSQP",
                    options={"ftol": 1e-14, "maxiter": 1000})
    assert np.all(w >= 0) and abs(w.sum() - 1) < 1e-12
    # The solvers stop when an iteration changes the objective by less than
    # 1e-5; the multiplicative update takes small steps, so it stops farther
    # from the minimum.
    assert f(w) <= best.fun + (1e-4 if method == "pairwise" else 1e-3)
    assert f(w) <= f(b / b.sum())
