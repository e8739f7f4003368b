"""KernelDensity: the library behind scikit-learn's estimator conventions.

scikit-learn is not needed to import the package: without it the estimator
keeps the same parameters and methods on a small base of its own.
"""

import inspect

import numpy as np

from ._core import EVALUATION_METHODS, KERNELS, RULES, Density

try:
    from sklearn.base import BaseEstimator, DensityMixin
    from sklearn.utils.validation import _check_sample_weight, check_is_fitted

    try:  # scikit-learn 1.6 and later
        from sklearn.utils.validation import validate_data as _sk_validate_data
    except ImportError:
        _sk_validate_data = None
    _HAVE_SKLEARN = True
except ImportError:  # pragma: no cover - exercised without scikit-learn only
    _HAVE_SKLEARN = False

    class BaseEstimator:
        """get_params / set_params from the constructor's parameters."""

        @classmethod
        def _get_param_names(cls):
            sig = inspect.signature(cls.__init__)
            return sorted(p for p in sig.parameters if p != "self")

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for key, value in params.items():
                if key not in valid:
                    raise ValueError(f"Invalid parameter {key!r} for estimator {type(self).__name__}")
                setattr(self, key, value)
            return self

        def __repr__(self):
            args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
            return f"{type(self).__name__}({args})"

    class DensityMixin:
        """Marks a density estimator."""

        _estimator_type = "DensityEstimator"


class KernelDensity(DensityMixin, BaseEstimator):
    """Kernel density estimation with hard error bounds, as scikit-learn's.

    A drop-in for sklearn.neighbors.KernelDensity with the library's
    guarantees: every log-density within rtol of the exact value, in the far
    tails too (where the density underflows it stays finite), the same bits
    on any number of threads, and the series method that makes small
    tolerances cheap.

    Parameters
    ----------
    bandwidth : float, array of shape (n_features,), array of shape
            (n_features, n_features), or {'scott', 'silverman', 'likelihood'}
        The kernel's scale as scikit-learn means it: for the Gaussian kernel
        its standard deviation (the library stores its square, the
        variance), for the Epanechnikov kernel its half-width, for the
        Laplacian its scale. A float is shared by every dimension, an array
        gives one per dimension, and a square matrix is the full covariance
        of a Gaussian kernel. A rule's name chooses one per dimension from
        the data (see densitytrees.bandwidth): Scott's and Silverman's rules
        scale each coordinate's standard deviation (scikit-learn's own
        'scott' and 'silverman' are factors alone, not scaled by the data),
        'likelihood' maximises the leave-one-out log-likelihood.
    kernel : {'gaussian', 'epanechnikov', 'laplacian'}
        The kernel, a product over dimensions (the same as scikit-learn's
        radial kernel for the Gaussian, and for every kernel in one
        dimension).
    rtol : float
        Absolute error allowed in every log-density (a relative error of
        about rtol in the density); 0 gives exact sums.
    atol : float
        Absolute error allowed in the density besides; when positive,
        score_samples takes the log of values within rtol * exact + atol
        (so the far tails lose their guarantee).
    method : {'auto', 'series', 'grid', 'bounds'}
        'auto' (the default: 'grid' where it applies and pays, else
        'series'), 'series' (series expansions within a hard error budget),
        'grid' (a Gaussian kernel with a shared bandwidth in 1 to 3
        dimensions on a grid, each value certified by its error bound) or
        'bounds' (the dual-tree recursion on kernel bounds); see
        densitytrees.Density.evaluate.
    n_jobs : int, optional
        Threads per call (None or -1: all cores; the DENSITYTREES_THREADS
        environment variable caps it). Results are the same bits on any
        number.

    There is no leaf_size (nor metric or algorithm): the trees go down to
    single points, the walks decide where to sum point by point, and the
    distance is Euclidean.

    Attributes
    ----------
    bandwidth_ : ndarray of shape (n_features,) or (n_features, n_features)
        The bandwidth used, in the meaning of `bandwidth` (per dimension, or
        the full covariance).
    tree_ : densitytrees.Density
        The fitted density (its points, weights and library-unit bandwidths).
    n_features_in_ : int
        The number of features seen in fit.

    Examples
    --------
    >>> import numpy as np
    >>> from densitytrees import KernelDensity
    >>> X = np.random.default_rng(0).normal(size=(1000, 2))
    >>> kde = KernelDensity(bandwidth="silverman", rtol=1e-3).fit(X)
    >>> kde.score_samples(np.array([[0.0, 0.0], [40.0, 0.0]])).round(1).tolist()
    [-2.0, -6674.8]
    """

    def __init__(self, bandwidth=1.0, kernel="gaussian", rtol=0.0, atol=0.0, method="auto", n_jobs=None):
        self.bandwidth = bandwidth
        self.kernel = kernel
        self.rtol = rtol
        self.atol = atol
        self.method = method
        self.n_jobs = n_jobs

    # The input checks: scikit-learn's when it is installed, so that the
    # messages are the ones its users know.
    def _validate(self, X, reset):
        if _HAVE_SKLEARN:
            if _sk_validate_data is not None:
                return _sk_validate_data(self, X, reset=reset, dtype=np.float64, order="C")
            return self._validate_data(X, reset=reset, dtype=np.float64, order="C")
        X = np.asarray(X)
        if X.dtype.kind not in "fiub":
            raise TypeError(f"X must hold real numbers (got dtype {X.dtype})")
        X = np.ascontiguousarray(X, dtype=np.float64)
        if X.ndim != 2:
            raise ValueError(f"Expected 2D array, got {X.ndim}D array instead")
        if X.shape[0] < 1 or X.shape[1] < 1:
            raise ValueError(f"Found array with shape {X.shape}; at least 1 sample and 1 feature are required")
        if not np.isfinite(X).all():
            raise ValueError("Input contains NaN or infinity")
        if reset:
            self.n_features_in_ = X.shape[1]
        elif X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                f"{self.n_features_in_} features as input"
            )
        return X

    def _check_params(self):
        if not isinstance(self.kernel, str) or self.kernel not in KERNELS:
            raise ValueError(f"kernel must be one of {KERNELS} (got {self.kernel!r})")
        if not isinstance(self.method, str) or self.method not in EVALUATION_METHODS:
            raise ValueError(f"method must be one of {EVALUATION_METHODS} (got {self.method!r})")
        for name in ("rtol", "atol"):
            value = getattr(self, name)
            if not isinstance(value, (int, float, np.floating, np.integer)) or not value >= 0:
                raise ValueError(f"{name} must be a non-negative number (got {value!r})")

    def fit(self, X, y=None, sample_weight=None):
        """Fit the density to the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The points (a C-contiguous float64 array is read in place).
        y : None
            Ignored.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative weights, normalised to sum 1; equal when None.

        Returns
        -------
        self
        """
        self._check_params()
        X = self._validate(X, reset=True)
        n, d = X.shape
        if sample_weight is None:
            w = None
        else:
            if _HAVE_SKLEARN:
                w = _check_sample_weight(sample_weight, X, dtype=np.float64, only_non_negative=True)
            else:
                w = np.asarray(sample_weight, dtype=np.float64).reshape(-1)
                if w.shape != (n,) or not np.isfinite(w).all() or (w < 0).any():
                    raise ValueError(f"sample_weight must hold {n} finite, non-negative values")
            total = w.sum()
            if not total > 0:
                raise ValueError("sample_weight must have a positive sum")
            w = w / total
        bw = self.bandwidth
        if isinstance(bw, str):
            if bw not in RULES:
                raise ValueError(f"bandwidth must be a number, an array or one of {RULES} (got {bw!r})")
            self.tree_ = Density(X, w, bandwidth=bw, kernel=self.kernel)
            entries = self.tree_.bandwidth
            self.bandwidth_ = np.sqrt(entries) if self.kernel == "gaussian" else entries
            return self
        bw = np.asarray(bw, dtype=np.float64)
        if bw.ndim == 2:
            if bw.shape != (d, d):
                raise ValueError(f"a bandwidth matrix must be the ({d}, {d}) covariance of the kernel")
            if self.kernel != "gaussian":
                raise ValueError("a full covariance needs kernel='gaussian'")
            self.tree_ = Density(X, w, kernel="gaussian", covariance=bw)
            self.bandwidth_ = bw.copy()
            return self
        if bw.ndim == 0:
            bw = np.full(d, float(bw))
        if bw.shape != (d,):
            raise ValueError(f"bandwidth must be a float, {d} values or a ({d}, {d}) matrix (got shape {bw.shape})")
        if not (np.isfinite(bw).all() and (bw > 0).all()):
            raise ValueError(f"bandwidth must be positive and finite (got {bw})")
        entries = bw * bw if self.kernel == "gaussian" else bw
        self.tree_ = Density(X, w, bandwidth=entries, kernel=self.kernel)
        self.bandwidth_ = bw
        return self

    def _fitted(self):
        if _HAVE_SKLEARN:
            check_is_fitted(self, "tree_")
        elif not hasattr(self, "tree_"):
            raise AttributeError(f"This {type(self).__name__} instance is not fitted yet; call fit first")

    def score_samples(self, X):
        """The log-density at each row of X.

        Each value within rtol of the exact log-density, far tails included
        (finite where the density underflows double precision), when atol
        is 0.

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        self._fitted()
        X = self._validate(X, reset=False)
        if self.atol > 0:
            values = self.tree_.evaluate(X, rtol=self.rtol, atol=self.atol, method=self.method, n_jobs=self.n_jobs)
            # Values within rtol * exact + atol of the exact ones may dip below 0.
            with np.errstate(divide="ignore"):
                return np.log(np.maximum(values, 0.0))
        return self.tree_.evaluate(X, rtol=self.rtol, method=self.method, log=True, n_jobs=self.n_jobs)

    def score(self, X, y=None):
        """The total log-likelihood of the rows of X under the density."""
        return float(np.sum(self.score_samples(X)))

    def sample(self, n_samples=1, random_state=None):
        """Random draws from the fitted density.

        Parameters
        ----------
        n_samples : int
        random_state : None, int, numpy.random.Generator or RandomState
            The source of the variates (see densitytrees.Density.sample):
            a seed gives the same draws on any number of threads.

        Returns
        -------
        ndarray of shape (n_samples, n_features)
        """
        self._fitted()
        return self.tree_.sample(n_samples, random_state=random_state, n_jobs=self.n_jobs)

    def _more_tags(self):
        return {"requires_positive_X": False, "X_types": ["2darray"]}
