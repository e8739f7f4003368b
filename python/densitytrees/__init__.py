"""densitytrees: kernel density estimates on ball trees, with hard error bounds.

The library behind the Octave / MATLAB plug-ins of the same name, on NumPy
arrays:

KernelDensity
    A scikit-learn estimator (fit, score_samples, score, sample), with
    log-densities accurate in the far tails and the series method.
Density
    A density built once and reused: evaluate (at locations or leaving each
    point out, or its log), gradient of the log-likelihood, nearest
    neighbours, sample, reduce (thinning to m kernels), entropy_direction.
bandwidth
    Scott's, Silverman's and the leave-one-out likelihood rule.
gibbs_sample, product_sample
    Draws from the product of Gaussian densities (four Gibbs samplers, and
    the exact and error-bounded product samplers).
squared_difference_integral, reduced_set_weights
    The integral of (p1 - p2)^2, and the reduced-set weight programme.

Arrays of shape (n, d) hold one point per row; a C-contiguous float64 array
is read in place, anything else converted once. Every computation releases
the GIL, stops with KeyboardInterrupt on Ctrl-C, and gives the same bits on
any number of threads (n_jobs). Bad input raises ValueError or TypeError.
"""

from ._core import Density, bandwidth, generator, thread_count
from ._estimator import KernelDensity
from ._products import gibbs_sample, product_sample, reduced_set_weights, squared_difference_integral


__all__ = [
    "KernelDensity",
    "Density",
    "bandwidth",
    "gibbs_sample",
    "product_sample",
    "squared_difference_integral",
    "reduced_set_weights",
    "generator",
    "thread_count",
]
__version__ = "1.0.0"
