"""Products of Gaussian densities: the Gibbs and product samplers, and the
integrated squared difference; the reduced-set weights."""

from . import _densitytrees as _ext
from ._core import count, generator, open_uniforms, require_memory, standard_normals

GIBBS_SAMPLERS = ("gibbs1", "gibbs2", "multiscale1", "multiscale2")


def gibbs_sample(densities, n_samples, n_iter=10, sampler="gibbs1", random_state=None, n_jobs=None):
    """Draws from the normalised product of Gaussian densities by Gibbs sampling.

    The product of k Gaussian mixtures is a mixture with one component per
    tuple of points (one point of each density); the samplers draw a tuple
    (the labels) by Gibbs sweeps, then a point from its component.

    Parameters
    ----------
    densities : sequence of Density
        Gaussian densities, all of the same dimension, with diagonal bandwidths and
        positive total weights.
    n_samples : int
    n_iter : int
        Gibbs iterations per sample; every sample starts afresh from labels
        drawn by weight alone.
    sampler : {'gibbs1', 'gibbs2', 'multiscale1', 'multiscale2'}
        'gibbs1' redraws every label in turn from its exact conditional
        given the others, drawing the point once at the end; 'gibbs2' draws
        a point every iteration and redraws all labels given it. The
        multiscale samplers run the same sweeps from the trees' coarsest
        levels down to their leaves.
    random_state : None, int or numpy.random.Generator
        The source of the uniform and normal variates (drawn before the
        sweep, so a seed gives the same samples on any number of threads).
    n_jobs : int, optional
        Threads (None or -1: all cores).

    Returns
    -------
    samples : ndarray of shape (n_samples, d)
    labels : ndarray of shape (n_samples, len(densities)), int64
        The row of each density's point in each sample's tuple.
    """
    n = count(n_samples, "n_samples")
    iterations = count(n_iter, "n_iter")
    uniforms, normals = _ext.gibbs_budget(sampler, densities, n, iterations)
    require_memory(8 * (uniforms + normals), f"the {uniforms + normals} variates of this call")
    rng = generator(random_state)
    u = open_uniforms(rng, uniforms)
    z = standard_normals(rng, normals)
    return _ext.gibbs_sample(sampler, densities, n, iterations, u, z, n_jobs)


def product_sample(densities, n_samples, rtol=None, random_state=None):
    """Draws from the normalised product of Gaussian densities, without Gibbs chains.

    Parameters
    ----------
    densities : sequence of Density
        Gaussian densities, all of the same dimension, with diagonal bandwidths.
    n_samples : int
    rtol : float, optional
        None: exact sampling, enumerating every tuple of points (cost the
        product of the point counts). A tolerance: the error-bounded
        multi-tree recursion, whose component weights are within rtol.
    random_state : None, int or numpy.random.Generator

    Returns
    -------
    samples : ndarray of shape (n_samples, d)
    indices : ndarray of shape (n_samples, len(densities)), int64
        The row of each density's point in each sample's component.

    Raises
    ------
    ValueError
        When the product has no mass within double precision.
    """
    n = count(n_samples, "n_samples")
    k = len(densities) if hasattr(densities, "__len__") else 0
    d = densities[0].n_features if k > 0 and hasattr(densities[0], "n_features") else 0
    require_memory(8 * n * (2 * d + 2 * k + 2), f"{n} samples")
    rng = generator(random_state)
    thresholds = open_uniforms(rng, n)
    uniforms = open_uniforms(rng, n * k) if rtol is not None else None
    normals = standard_normals(rng, n * d)
    return _ext.product_sample(densities, thresholds, uniforms, normals, None if rtol is None else float(rtol))


def squared_difference_integral(p1, p2, rtol=1e-3, method="bounds", n_jobs=None):
    """The integral of (p1 - p2)^2 over space, for two Gaussian densities.

    An estimate from three error-bounded integrals of products (the cross
    term and the two self terms), each within relative rtol. 'series'
    takes densities with one shared bandwidth each.
    """
    return _ext.squared_difference_integral(p1, p2, float(rtol), method, n_jobs)


def reduced_set_weights(Q, b, method="pairwise"):
    """The weights w on the probability simplex minimising 1/2 w'Qw - b'w.

    Parameters
    ----------
    Q : array of shape (N, N)
        Symmetric (to a relative 1e-12), finite: a kernel matrix.
    b : array of shape (N,)
        Finite, non-negative, of positive sum: the solvers start from
        b / sum(b).
    method : {'pairwise', 'multiplicative'}
        The pairwise (SMO) solver or the multiplicative update (which needs
        a Q of positive entries).

    Returns
    -------
    ndarray of shape (N,)
        Never worse than the start b / sum(b): where the iteration could
        not improve on it, the start, with a RuntimeWarning.
    """
    return _ext.reduced_set_weights(Q, b, method)
