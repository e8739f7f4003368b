"""Brute-force references for the Python package's tests: every kernel sum
over all point pairs in NumPy, in long double where the far tails need it."""

import numpy as np
import pytest


def kernel_matrix(Y, X, bw, kernel):
    """K[j, i] = the normalised product kernel of point i (bandwidth row bw,
    in the library's units: Gaussian variance, Epanechnikov half-width,
    Laplacian scale) at location j."""
    bw = np.broadcast_to(np.asarray(bw, dtype=float), X.shape)
    diff = Y[:, None, :] - X[None, :, :]
    if kernel == "gaussian":
        return np.prod(np.exp(-0.5 * diff**2 / bw) / np.sqrt(2 * np.pi * bw), axis=2)
    if kernel == "laplacian":
        return np.prod(np.exp(-np.abs(diff) / bw) / (2 * bw), axis=2)
    t = diff / bw
    return np.prod(np.where(np.abs(t) < 1, 0.75 * (1 - t**2) / bw, 0.0), axis=2)


def density(Y, X, w, bw, kernel):
    return kernel_matrix(Y, X, bw, kernel) @ w


def leave_one_out(X, w, bw, kernel):
    K = kernel_matrix(X, X, bw, kernel)
    np.fill_diagonal(K, 0.0)
    return (K @ w) / (1 - w)


def gaussian_log_density(Y, X, w, variance):
    """log sum_i w_i N(y; x_i, diag(variance)) by log-sum-exp: exact where the
    density underflows double precision."""
    v = np.broadcast_to(np.asarray(variance, dtype=float), X.shape)
    e = -0.5 * np.sum((Y[:, None, :] - X[None, :, :]) ** 2 / v, axis=2)
    e = e - 0.5 * np.sum(np.log(2 * np.pi * v), axis=1) + np.log(w)
    top = e.max(axis=1, keepdims=True)
    return top[:, 0] + np.log(np.exp(e - top).sum(axis=1))


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
