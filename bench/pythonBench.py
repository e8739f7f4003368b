"""The Python package beside scikit-learn, scipy and the exact loop, in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/pythonBench.py [--n 100000] [--subset 2000] [--grid]

On 3-D blobs (three Gaussian blobs of standard deviations 1, 0.5 and 2, as
bench/benchData.h makes them), n points and n locations, one thread unless
stated, every time the median of its repeats:
  - densitytrees.KernelDensity(bandwidth='silverman', rtol=1e-3): fit, and
    score_samples at every location; every log-value checked against the
    exact log-density (the exact loop's sums);
  - the same evaluation through the library's own call (python_library_call:
    the location tree built and operations::evaluate, as the hosts run it),
    for the binding's overhead;
  - scikit-learn's KernelDensity(rtol=1e-3) and scipy's gaussian_kde at the
    same bandwidth (scikit-learn takes one: the geometric mean of the
    per-dimension ones), timed on `subset` locations and scaled to n, since
    they take minutes at 10^5;
  - the exact loop (bench/exactLoop.h, the machine's widest vector unit):
    its ns per pair, scaled to n x n;
  - with --grid, a 20-bandwidth, 5-fold GridSearchCV over n points on all
    cores.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import densitytrees as dt

ROOT = pathlib.Path(__file__).resolve().parent.parent


def blobs(n, d, rng):
    j = np.arange(n)
    b = j % 3
    sign = np.where(np.arange(d) % 2 == 1, -1.0, 1.0)
    spread = np.array([1.0, 0.5, 2.0])[b]
    return 6.0 * b[:, None] * sign[None, :] + spread[:, None] * rng.standard_normal((n, d))


def timed(f, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def vector_unit():
    cap = os.environ.get("DENSITYTREES_VECTOR")
    flags = pathlib.Path("/proc/cpuinfo").read_text() if pathlib.Path("/proc/cpuinfo").exists() else ""
    native = "avx512" if " avx512f" in flags else "avx2" if " avx2" in flags else "generic"
    return f"{native} (DENSITYTREES_VECTOR={cap})" if cap else native


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--subset", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--grid", action="store_true")
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    n, d, m = args.n, 3, args.subset
    rng = np.random.default_rng(1)
    X = blobs(n, d, rng)
    Y = blobs(n, d, rng)
    print(f"3-D blobs, {n} points at {n} locations, one thread; processor's vector unit {vector_unit()}; "
          f"{os.cpu_count()} cores")

    # densitytrees: what a user runs.
    def ours_call():
        return dt.KernelDensity(bandwidth="silverman", rtol=1e-3, n_jobs=1).fit(X).score_samples(Y)

    ours_s, ours = timed(ours_call, args.repeats)
    kde = dt.KernelDensity(bandwidth="silverman", rtol=1e-3, n_jobs=1).fit(X)
    variances = kde.tree_.bandwidth
    eval_s, _ = timed(lambda: kde.tree_.evaluate(Y, rtol=1e-3, log=True, n_jobs=1), args.repeats)

    # The library's own call, the exact loop and the exact log-densities.
    with tempfile.TemporaryDirectory() as tmp:
        data = pathlib.Path(tmp) / "data.bin"
        out = pathlib.Path(tmp) / "exact.bin"
        header = np.array([d, n, n, 1e-3, 3, 1], dtype=np.float64)  # 'auto', the package's default
        np.concatenate([header, X.ravel(), np.full(n, 1.0 / n), variances, Y.ravel()]).tofile(data)
        program = pathlib.Path(args.build) / "bench" / "python_library_call"
        lines = subprocess.run([str(program), str(data), str(out), str(args.repeats), str(m)], check=True,
                               capture_output=True, text=True).stdout.split("\n")
        figures = dict(line.split(" ", 1) for line in lines if line)
        exact = np.fromfile(out, dtype=np.float64)
    library_s = float(figures["library_seconds"])
    exact_s = float(figures["exact_ns_per_pair"]) * 1e-9 * n * n
    error = np.max(np.abs(ours - exact))

    # scikit-learn and scipy at the same (geometric-mean) bandwidth, on a subset of the locations.
    from scipy.stats import gaussian_kde
    from sklearn.neighbors import KernelDensity as SkKDE

    h = float(np.exp(np.mean(np.log(np.sqrt(variances)))))
    sk_fit = SkKDE(bandwidth=h, rtol=1e-3).fit(X)
    sk_s, _ = timed(lambda: SkKDE(bandwidth=h, rtol=1e-3).fit(X).score_samples(Y[:m]), 1)
    sk_scaled = sk_s * n / m
    sk_error = np.max(np.abs(sk_fit.score_samples(Y[:200]) - (
        np.log(np.exp(-0.5 * ((Y[:200, None, :] - X[None]) ** 2).sum(axis=2) / h**2).sum(axis=1))
        - np.log(n) - 1.5 * np.log(2 * np.pi * h**2))))
    g = gaussian_kde(X.T, bw_method=h / X.std(axis=0, ddof=1).mean())
    sp_s, _ = timed(lambda: g.logpdf(Y[:m].T), 1)
    sp_scaled = sp_s * n / m

    print(f"the library's vector unit: {figures['vector_unit']}")
    print(f"{'':60s} {'seconds':>10s} {'vs densitytrees':>16s}")
    rows = [
        ("densitytrees KernelDensity fit+score", ours_s),
        ("  its evaluation (Density.evaluate)", eval_s),
        ("  the library's own call (C++)", library_s),
        (f"scikit-learn KernelDensity(rtol=1e-3) [{m} locations, scaled]", sk_scaled),
        (f"scipy gaussian_kde.logpdf [{m} locations, scaled]", sp_scaled),
        (f"exact loop, {figures['exact_ns_per_pair']} ns/pair [scaled]", exact_s),
    ]
    for name, s in rows:
        print(f"{name:60s} {s:10.3f} {s / ours_s:12.1f}x")
    print(f"binding overhead: Density.evaluate / library call = {eval_s / library_s:.3f} "
          f"(KernelDensity fit+score / library call = {ours_s / library_s:.3f})")
    print(f"speed-up over scikit-learn: {sk_scaled / ours_s:.1f}x; over the exact loop: {exact_s / ours_s:.1f}x")
    print(f"largest |log p - exact log p|: densitytrees {error:.2e} (all {n} locations); "
          f"scikit-learn {sk_error:.2e} (200 locations)")

    if args.grid:
        from sklearn.model_selection import GridSearchCV

        grid = {"bandwidth": np.geomspace(0.05, 1.0, 20)}
        start = time.perf_counter()
        search = GridSearchCV(dt.KernelDensity(rtol=1e-3), grid, cv=5).fit(X)
        grid_s = time.perf_counter() - start
        print(f"GridSearchCV, 20 bandwidths x 5 folds, {n} points, {dt.thread_count()} threads: {grid_s:.1f} s "
              f"(best bandwidth {search.best_params_['bandwidth']:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
