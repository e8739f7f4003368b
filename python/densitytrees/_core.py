"""The density object and the bandwidth rules, on NumPy arrays."""

import os
import warnings

import numpy as np

from . import _densitytrees as _ext

KERNELS = ("gaussian", "epanechnikov", "laplacian")
EVALUATION_METHODS = ("auto", "bounds", "series", "grid")
RULES = ("scott", "silverman", "likelihood")


def generator(random_state=None):
    """The numpy.random.Generator that random_state names.

    None (fresh entropy), an int seed, a SeedSequence or BitGenerator, a
    Generator (used as it is) or a legacy RandomState (its bit generator is
    used, so a seeded RandomState gives the same draws every run).
    """
    if isinstance(random_state, np.random.Generator):
        return random_state
    if isinstance(random_state, np.random.RandomState):
        return np.random.Generator(random_state._bit_generator)
    return np.random.default_rng(random_state)


# Variates are drawn in parts of this many values: NumPy's generator does not
# look at Ctrl-C while it fills one array, and the interpreter runs its
# signal handlers between the parts. The parts draw the same values as one
# call would.
VARIATE_PART = 2**22


def _in_parts(size, fill):
    out = np.empty(size, dtype=np.float64)
    flat = out.reshape(-1)
    for begin in range(0, flat.size, VARIATE_PART):
        fill(flat[begin:begin + VARIATE_PART])
    return out


def open_uniforms(rng, size):
    """Uniform variates strictly inside (0, 1): (k + 1/2) 2^-53 for a uniform
    integer k below 2^53, so that no kernel's inverse distribution function
    meets an end of its interval."""
    def fill(part):
        k = rng.integers(0, 2**53, size=part.size, dtype=np.int64)
        np.multiply(k.astype(np.float64) + 0.5, 2.0**-53, out=part)
    return _in_parts(size, fill)


def standard_normals(rng, size):
    """Standard normal variates, the same values as rng.standard_normal(size)."""
    return _in_parts(size, lambda part: rng.standard_normal(out=part))


def count(value, name):
    """A non-negative int from value (an int, or an integral float),
    refused with ValueError / TypeError otherwise."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int (got {value!r})")
    if isinstance(value, (float, np.floating)):
        if not (np.isfinite(value) and float(value).is_integer()):
            raise ValueError(f"{name} must be a whole number (got {value!r})")
        value = int(value)
    if not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int (got {type(value).__name__})")
    value = int(value)
    if value < 0:
        raise ValueError(f"{name} must not be negative (got {value})")
    if value > 2**32 - 1:
        raise ValueError(f"{name} is {value}; at most 2^32 - 1 (4294967295) are supported")
    return value


def require_memory(nbytes, what):
    """Refuses (MemoryError) a call whose arrays would exceed the machine's
    physical memory, before anything is allocated."""
    try:
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):  # pragma: no cover - no sysconf
        return
    if nbytes > physical:
        raise MemoryError(
            f"{what} would take {nbytes / 2**30:.1f} GiB, more than this machine's "
            f"{physical / 2**30:.1f} GiB of physical memory"
        )


def bandwidth(points, weights=None, rule="silverman", kernel="gaussian", full=False, n_jobs=None):
    """The bandwidth a rule chooses for the points, in the library's units.

    Parameters
    ----------
    points : array of shape (n, d)
        Finite coordinates, one point per row, at least two distinct points
        of positive weight differing in every coordinate.
    weights : array of shape (n,), optional
        Finite, non-negative weights of positive sum (normalised here);
        equal weights when None.
    rule : {'scott', 'silverman', 'likelihood'}
        Scott's rule h_d = s_d n^(-1/(d+4)), Silverman's
        h_d = s_d (4 / ((d+2) n))^(1/(d+4)) (s_d the weighted standard
        deviation of coordinate d, n the effective sample size
        (sum w)^2 / sum w^2), or c times Scott's with c (between 1/1000 and
        1000) maximising the leave-one-out log-likelihood of the points.
    kernel : {'gaussian', 'epanechnikov', 'laplacian'}
        The kernel whose units the result is in.
    full : bool
        Return the (d, d) covariance of a shared Gaussian kernel instead (the
        points' weighted covariance times the square of the rule's factor,
        as scipy's gaussian_kde chooses it).
    n_jobs : int, optional
        Threads for the likelihood search (None or -1: all cores).

    Returns
    -------
    ndarray of shape (d,), or (d, d) with full=True
        What a bandwidth entry holds for the kernel: the Gaussian's
        variance h_d^2, the Epanechnikov's half-width sqrt(5) h_d, the
        Laplacian's scale h_d / sqrt(2) (h_d the rule's standard deviation).

    Raises
    ------
    ValueError
        For points or weights the rules cannot use, or when the likelihood
        has no maximum in its range.
    """
    return _ext.rule_bandwidth(points, weights, rule, kernel, bool(full), n_jobs)


class Density:
    """A kernel density estimate over weighted points, built once and reused.

    p(y) = sum_i w_i K_i(y - x_i), each K_i a product over dimensions of the
    kernel with the point's bandwidths (or a Gaussian with a full covariance
    shared by every point). The points are held in a ball tree; every
    evaluation's error bound holds for non-negative weights of any sum.

    Parameters
    ----------
    points : array of shape (n, d)
        The kernels' centres, finite. A C-contiguous float64 array is read in
        place (it is the library's own layout); anything else is converted
        once.
    weights : array of shape (n,), optional
        The kernels' weights, kept as given (pass weights that sum to 1 for a
        probability density); 1/n each when None.
    bandwidth : array of shape (d,) or (n, d), or str
        What a bandwidth entry holds for the kernel: the Gaussian's variance,
        the Epanechnikov's half-width, the Laplacian's scale; one row shared
        by every point or one per point. A rule's name ('scott',
        'silverman', 'likelihood') chooses it (see `bandwidth`).
    kernel : {'gaussian', 'epanechnikov', 'laplacian'}
    covariance : array of shape (d, d), optional
        Instead of bandwidth: the full covariance S of a Gaussian kernel
        shared by every point (symmetric, positive definite).

    Examples
    --------
    >>> import numpy as np, densitytrees
    >>> x = np.random.default_rng(0).normal(size=(1000, 2))
    >>> p = densitytrees.Density(x, bandwidth=[0.1, 0.1])
    >>> p.evaluate(np.zeros((1, 2)), rtol=1e-6).round(3)
    array([0.141])
    """

    def __init__(self, points, weights=None, bandwidth="silverman", kernel="gaussian", covariance=None):
        if not isinstance(kernel, str) or kernel not in KERNELS:
            raise ValueError(f"kernel must be one of {KERNELS} (got {kernel!r})")
        if covariance is not None:
            self._tree = _ext.Density(points, weights, covariance, kernel, True)
        else:
            if isinstance(bandwidth, str):
                bandwidth = _ext.rule_bandwidth(points, weights, bandwidth, kernel, False, None)
            self._tree = _ext.Density(points, weights, bandwidth, kernel, False)
        if weights is not None:
            total = float(np.sum(self._tree.weights()))
            if not abs(total - 1) <= 1e-8:
                warnings.warn(
                    f"weights sum to {total:.12g}, not 1: the density integrates to {total:.12g} and its "
                    f"values are {total:.12g} times those of the density with weights w / sum(w); the "
                    "weights are kept as given (pass w / sum(w) for a probability density)",
                    UserWarning,
                    stacklevel=2,
                )

    @property
    def n_points(self):
        """The number of points (kernels)."""
        return self._tree.size

    @property
    def n_features(self):
        """The dimension d: the number of coordinates of every point."""
        return self._tree.dimension

    @property
    def kernel(self):
        """The kernel's name: 'gaussian', 'epanechnikov' or 'laplacian'."""
        return self._tree.kernel

    @property
    def points(self):
        """The points, (n, d), in the order given (a copy)."""
        return self._tree.points()

    @property
    def weights(self):
        """The weights, (n,), in the order given (a copy)."""
        return self._tree.weights()

    @property
    def bandwidth(self):
        """The bandwidths in the library's units, (d,) or (n, d); for a full
        covariance the (d, d) covariance (a copy)."""
        return self._tree.bandwidth()

    @property
    def covariance(self):
        """The full covariance (d, d), or None for product kernels."""
        return self._tree.bandwidth() if self._tree.full else None

    def evaluate(self, locations=None, rtol=1e-3, atol=0.0, method="auto", log=False, n_jobs=None,
                 return_stats=False):
        """The density at each location, or leaving each point out.

        Parameters
        ----------
        locations : array of shape (m, d), optional
            Where to evaluate (read in place when C-contiguous float64).
            None: at the density's own points, each leaving its own kernel
            out and divided by 1 - its weight (every weight must be below 1).
        rtol : float
            Relative error allowed in every value (0: exact sums). With
            log=True, the absolute error allowed in every log-value.
        atol : float
            Absolute error allowed besides ('series': within
            rtol * exact + atol; 'bounds': pairs settled where the error,
            shared out by weight, stays within atol). Not with log=True.
        method : {'auto', 'bounds', 'series', 'grid'}
            'auto' (the default): 'grid' where it applies and its cost model
            says it pays, else 'series'. 'bounds': the dual-tree recursion
            settling node pairs from kernel bounds; 'series': series
            expansions within a hard error budget, much faster on large
            data; 'grid': for a Gaussian kernel with a shared bandwidth in 1
            to 3 dimensions, the sums on a grid, each value certified by a
            rigorous error bound or computed by 'series' (and the whole call
            'series' where the grid does not serve it). 'series', 'grid' and
            'auto' keep every value within rtol * exact + atol for
            non-negative weights.
        log : bool
            The log-density instead, within rtol of the exact log in the far
            tails too (where the density underflows to 0 it is still
            finite), -inf only where the density is exactly 0. Needs
            non-negative weights.
        n_jobs : int, optional
            Threads (None or -1: all cores); the values are the same bits on
            any number.
        return_stats : bool
            Also return what the call did, a dict: 'method' (the method that
            ran: 'bounds', 'series' or 'grid'), 'requested' (the one asked
            for), 'reason' (why the grid did not run where 'grid' or 'auto'
            considered it, else ''), and for the grid 'certified' and
            'uncertified' (locations its bound certified, and those computed
            again), 'grid_nodes', 'spacing' (in bandwidths) and 'order'.

        Returns
        -------
        ndarray of shape (m,), or (n,) without locations; with return_stats,
        the pair (values, stats)
        """
        values, stats = self._tree.evaluate(locations, float(rtol), float(atol), method, bool(log), n_jobs)
        return (values, stats) if return_stats else values

    def log_density(self, locations=None, rtol=1e-3, method="auto", n_jobs=None, return_stats=False):
        """The log-density at the locations, each within rtol (absolute) of
        the exact value, far tails included; `evaluate` with log=True."""
        return self.evaluate(locations, rtol=rtol, method=method, log=True, n_jobs=n_jobs,
                             return_stats=return_stats)

    def sample(self, n_samples=1, random_state=None, return_indices=False, n_jobs=None):
        """Independent draws from the density.

        Each draw chooses a point with probability proportional to its
        weight, then draws from that point's kernel. The variates come from
        a numpy.random.Generator (see `generator` for what random_state may
        be): first n_samples uniforms for the choices, then n_samples x d
        variates for the kernels (standard normals for the Gaussian,
        uniforms otherwise), so a seed gives the same draws on any number of
        threads.

        Returns
        -------
        ndarray of shape (n_samples, d)
            The draws.
        ndarray of shape (n_samples,), int64
            With return_indices: the row of the point each draw chose.
        """
        n = count(n_samples, "n_samples")
        d = self.n_features
        require_memory(8 * n * (2 * d + 2), f"{n} samples")
        rng = generator(random_state)
        choice = open_uniforms(rng, n)
        if _ext.kernel_offsets_are_normal(self.kernel):
            offsets = standard_normals(rng, (n, d))
        else:
            offsets = open_uniforms(rng, (n, d))
        x, rows = self._tree.sample(choice, offsets, n_jobs)
        return (x, rows) if return_indices else x

    def gradient(self, locations=None, kind="position", tol_eval=1e-3, tol_grad=1e-3, method="bounds",
                 n_jobs=None):
        """The gradient of the log-likelihood L = sum_j log p(y_j).

        Parameters
        ----------
        locations : array of shape (m, d), optional
            The points y_j. None: the density's own points, each leaving its
            own kernel out (every weight below 1).
        kind : {'position', 'bandwidth', 'weight'}
            With respect to the density's points, its Gaussian variances
            (the library's bandwidth entries), or its weights. 'series'
            computes 'position' and 'bandwidth'.
        tol_eval, tol_grad : float
            'bounds': the density within relative tol_eval, each node
            pair's derivative terms from bounds of norm at most tol_grad.
            'series': every entry within tol_grad times the sum of its
            terms' absolute values (tol_eval is not needed).
        method : {'bounds', 'series'}
        n_jobs : int, optional
            Threads (None or -1: all cores); the same bits on any number.

        Returns
        -------
        grad_density : ndarray of shape (n, d), or (n,) for 'weight'
        grad_locations : ndarray of shape (m, d), or (m,) for 'weight'
            The location-side sums; for 'position' the gradient of L with
            respect to the locations.
        """
        return self._tree.gradient(locations, kind, float(tol_eval), float(tol_grad), method, n_jobs)

    def nearest(self, queries, k=1):
        """The k points nearest to each query (Euclidean distance).

        Returns
        -------
        indices : ndarray of shape (q, k), int64
            Rows of the density's points, nearest first; -1 where the
            density has fewer than k points.
        distances : ndarray of shape (q, k)
            The distances (not squared), +inf where there is no point.
        """
        return self._tree.nearest(queries, count(k, "k"))

    def reduce(self, m, n_jobs=None):
        """The density thinned to m of its kernels.

        For a Gaussian density with one shared bandwidth (diagonal or a full
        covariance) and non-negative weights: its tree is cut into m
        subtrees, each keeping the point nearest its weighted mean, and the
        kept kernels are weighted by the reduced-set programme to be
        closest to the density in integrated squared difference.

        Returns
        -------
        reduced : Density
            m kernels of the same bandwidth, weights summing to the
            density's total.
        isd : float
            The integral of (density - reduced)^2.
        kept : ndarray of shape (m,), int64
            The rows of the points kept, ascending.
        groups : ndarray of shape (n,), int64
            For each point, the position in kept of the kernel that stands
            for it.
        """
        reduced, isd, kept, groups = self._tree.reduce(count(m, "m"), n_jobs)
        return Density._wrap(reduced), isd, kept, groups

    def entropy_direction(self, n_jobs=None):
        """The entropy direction of every point of a Gaussian density, (n, d).

        For every point, up to a positive factor per entry, the negative
        gradient of the integrated squared error between the density (every
        point counted 1/n, the weights ignored) and the uniform density on
        the cube [-1, 1]^d: a pairwise term pointing away from the point's
        neighbours and a boundary term pulling it back from the cube's
        faces.
        """
        return self._tree.entropy_direction(n_jobs)

    @classmethod
    def _wrap(cls, tree):
        density = cls.__new__(cls)
        density._tree = tree
        return density

    def __getstate__(self):
        return self._tree.state()

    def __setstate__(self, state):
        points, weights, bw, kernel, full = state
        self._tree = _ext.Density(points, weights, bw, kernel, full)

    def __repr__(self):
        return f"Density(n_points={self.n_points}, n_features={self.n_features}, kernel={self.kernel!r})"


def thread_count():
    """The threads a call with n_jobs=None uses: the machine's cores, capped
    by the environment variable DENSITYTREES_THREADS (read at start-up) when
    it holds a positive integer."""
    return _ext.thread_count()
