"""KernelDensity: scikit-learn's conventions and checks, GridSearchCV,
pickling, bandwidth meanings, and the package without scikit-learn."""

import pickle
import subprocess
import sys

import numpy as np
import pytest
from conftest import density, gaussian_log_density

import densitytrees as dt
from densitytrees import KernelDensity


def test_check_estimator():
    from sklearn.utils.estimator_checks import check_estimator

    try:
        check_estimator(KernelDensity())
    except Exception as e:  # pandas-only checks skip where pandas is missing
        if type(e).__name__ != "SkipTest":
            raise


@pytest.mark.parametrize(
    "kernel,bandwidth,entries",
    [
        ("gaussian", 0.4, [0.16, 0.16]),  # a standard deviation: the variance is its square
        ("gaussian", [0.2, 0.5], [0.04, 0.25]),
        ("epanechnikov", 0.7, [0.7, 0.7]),  # the half-width
        ("laplacian", [0.3, 0.1], [0.3, 0.1]),  # the scale
    ],
)
def test_bandwidth_meaning(rng, kernel, bandwidth, entries):
    X = rng.normal(size=(300, 2))
    Y = rng.normal(size=(60, 2))
    kde = KernelDensity(bandwidth=bandwidth, kernel=kernel).fit(X)
    np.testing.assert_allclose(kde.tree_.bandwidth, entries, rtol=1e-15)
    ref = np.log(density(Y, X, np.full(300, 1 / 300), entries, kernel))
    np.testing.assert_allclose(kde.score_samples(Y), ref, rtol=1e-12)
    np.testing.assert_allclose(kde.score(Y), ref.sum(), rtol=1e-12)


def test_matches_sklearn_and_keeps_far_tails(rng):
    from sklearn.neighbors import KernelDensity as SkKDE

    X = rng.normal(size=(3000, 3))
    Y = np.vstack([rng.normal(size=(200, 3)), 30 + rng.normal(size=(10, 3))])
    sk = SkKDE(bandwidth=0.25).fit(X).score_samples(Y)
    ours = KernelDensity(bandwidth=0.25, rtol=1e-3).fit(X).score_samples(Y)
    exact = gaussian_log_density(Y, X, np.full(3000, 1 / 3000), 0.25**2)
    np.testing.assert_allclose(ours[:200], sk[:200], atol=1e-3)
    assert np.max(np.abs(ours - exact)) <= 1e-3
    # Far out, scikit-learn's values underflow or lose their accuracy.
    assert np.isfinite(ours).all() and not np.all(np.abs(sk[200:] - exact[200:]) <= 1e-3)


def test_default_method_is_auto(rng):
    """'auto' by default: the grid for a large 1-D sample (within rtol of the
    exact log-density, the same bits as the tree's own 'auto' call), every
    named method accepted, and another name refused."""
    X = rng.normal(size=(40000, 1))
    Y = np.vstack([rng.normal(size=(20000, 1)), [[12.0]]])
    kde = KernelDensity(bandwidth="silverman", rtol=1e-3).fit(X)
    assert kde.get_params()["method"] == "auto"
    ours = kde.score_samples(Y)
    _, stats = kde.tree_.log_density(Y, rtol=1e-3, return_stats=True)
    assert stats["method"] == "grid"
    np.testing.assert_array_equal(ours, kde.tree_.log_density(Y, rtol=1e-3, method="auto"))
    check = np.r_[0:20000:100, 20000]
    exact = gaussian_log_density(Y[check], X, np.full(40000, 1 / 40000), kde.tree_.bandwidth)
    assert np.max(np.abs(ours[check] - exact)) <= 1e-3
    for method in ["series", "grid", "bounds"]:
        got = KernelDensity(bandwidth="silverman", rtol=1e-3, method=method).fit(X).score_samples(Y[check[:20]])
        assert np.max(np.abs(got - exact[:20])) <= 1e-3
    with pytest.raises(ValueError, match="method must be one of"):
        KernelDensity(method="fast").fit(X)


def test_sample_weight_and_rules(rng):
    X = rng.normal(size=(500, 2))
    w = rng.uniform(0, 2, 500)
    kde = KernelDensity(bandwidth="silverman").fit(X, sample_weight=w)
    np.testing.assert_allclose(kde.tree_.weights, w / w.sum(), rtol=1e-15)
    np.testing.assert_array_equal(kde.tree_.bandwidth, dt.bandwidth(X, w / w.sum(), rule="silverman"))
    np.testing.assert_allclose(kde.bandwidth_**2, kde.tree_.bandwidth, rtol=1e-14)
    full = KernelDensity(bandwidth=np.array([[0.1, 0.03], [0.03, 0.2]])).fit(X)
    assert full.tree_.covariance is not None
    with pytest.raises(ValueError, match="kernel='gaussian'"):
        KernelDensity(bandwidth=np.eye(2), kernel="laplacian").fit(X)
    with pytest.raises(ValueError, match="bandwidth"):
        KernelDensity(bandwidth="wide").fit(X)
    with pytest.raises(ValueError, match="positive sum"):
        KernelDensity().fit(X, sample_weight=np.zeros(500))


def test_grid_search_picks_the_likelihood_bandwidth(rng):
    from sklearn.model_selection import GridSearchCV

    X = rng.normal(size=(2000, 2))
    grid = np.geomspace(0.05, 2.0, 12)
    search = GridSearchCV(KernelDensity(rtol=1e-4), {"bandwidth": grid}, cv=5).fit(X)
    # Normal data of 2000 points: the best bandwidth is near Silverman's.
    best = search.best_params_["bandwidth"]
    silverman = np.sqrt(dt.bandwidth(X, rule="silverman")).mean()
    assert 0.5 * silverman < best < 2 * silverman


def test_pickle_and_sample(rng):
    X = rng.normal(size=(400, 3))
    kde = KernelDensity(bandwidth="scott", rtol=1e-4, n_jobs=2).fit(X)
    back = pickle.loads(pickle.dumps(kde))
    np.testing.assert_array_equal(back.score_samples(X), kde.score_samples(X))
    assert back.get_params() == kde.get_params()
    a = kde.sample(1000, random_state=3)
    np.testing.assert_array_equal(a, back.sample(1000, random_state=3))
    assert a.shape == (1000, 3)
    assert not np.array_equal(a, kde.sample(1000, random_state=4))
    rs = np.random.RandomState(5)
    np.testing.assert_array_equal(kde.sample(10, random_state=rs),
                                  kde.sample(10, random_state=np.random.RandomState(5)))


def test_without_sklearn():
    """The package imports and the estimator works with scikit-learn hidden."""
    code = """
import sys
sys.modules['sklearn'] = None
import numpy as np, pickle, densitytrees as dt
X = np.random.default_rng(0).normal(size=(100, 2))
k = dt.KernelDensity(bandwidth=0.5).fit(X)
assert k.get_params()['bandwidth'] == 0.5 and k.set_params(rtol=1e-3) is k
assert np.isfinite(k.score_samples(X)).all() and k.n_features_in_ == 2
pickle.loads(pickle.dumps(k))
for bad in [np.zeros((0, 2)), np.full((3, 2), np.nan), np.zeros(3)]:
    try:
        k.fit(bad)
    except ValueError:
        pass
    else:
        raise SystemExit('accepted %r' % (bad,))
try:
    dt.KernelDensity().score_samples(X)
except AttributeError:
    pass
else:
    raise SystemExit('unfitted')
print('ok')
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
