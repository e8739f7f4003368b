"""Density.evaluate through the Python package with each method beside the
exact loop of the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/gridPython.py [--jobs 1] [--n 100000] [--no-bounds]

Three Gaussian blobs (standard deviations 1, 0.5 and 2, as bench/benchData.h
makes them) in 1, 2 and 3 dimensions, n points at n locations, Silverman's
bandwidth, equal weights, rtol 1e-3, on `jobs` threads (-1: all cores). Each
row prints the exact loop's time (bench/exactLoop.h through the library's
own benchmark program, bench/pythonLibraryBench.cpp: one thread, its ns per
pair, scaled to n x n, and divided by the threads for the all-core rows, a
bound the real loop does not beat) and each method's time with its ratio to
it: 'grid' and 'auto' the median of three calls, 'series' one call on a
density it has not seen (later calls reuse the set-up it keeps), 'bounds'
one call; then the method 'auto' ran, the locations the grid certified and
those it computed again, and the largest relative error of each method
against the exact sums.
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
from pythonBench import blobs  # the same data as bench/pythonBench.py

ROOT = pathlib.Path(__file__).resolve().parent.parent


def exact_loop(X, Y, variances, build):
    """The exact loop's ns per pair on one thread and the exact log-densities."""
    n, d = X.shape
    with tempfile.TemporaryDirectory() as tmp:
        data = pathlib.Path(tmp) / "data.bin"
        out = pathlib.Path(tmp) / "exact.bin"
        header = np.array([d, n, len(Y), 1e-3, 3, 1], dtype=np.float64)
        np.concatenate([header, X.ravel(), np.full(n, 1.0 / n), variances, Y.ravel()]).tofile(data)
        program = pathlib.Path(build) / "bench" / "python_library_call"
        lines = subprocess.run([str(program), str(data), str(out), "1", "2000"], check=True,
                               capture_output=True, text=True).stdout.split("\n")
        figures = dict(line.split(" ", 1) for line in lines if line)
        return float(figures["exact_ns_per_pair"]), figures["vector_unit"], np.fromfile(out, dtype=np.float64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--no-bounds", action="store_true")
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    n = args.n
    threads = dt.thread_count() if args.jobs == -1 else args.jobs
    rng = np.random.default_rng(1)
    header = None
    for d in (1, 2, 3):
        X, Y = blobs(n, d, rng), blobs(n, d, rng)
        p = dt.Density(X, weights=np.full(n, 1.0 / n), bandwidth="silverman")
        ns, unit, exact = exact_loop(X, Y, p.bandwidth, args.build)
        if header is None:
            print(f"vector unit: {unit}; threads: {threads}; rtol 1e-3; n = m = {n}; {os.cpu_count()} cores")
            print(f"{'D':>2s} {'exact s':>9s} {'ns/pair':>8s}" + "".join(
                f" {m + ' s (x exact)':>19s}" for m in ("grid", "auto", "series", "bounds"))
                  + f"  {'auto':6s} {'certified':>10s} {'to tree':>8s}  largest relative error: grid, series, bounds")
            header = True
        exact_s = ns * 1e-9 * n * n / threads
        row, errors, stats = [], {}, {}
        for method in ("grid", "auto", "series", "bounds"):
            if method == "bounds" and args.no_bounds:
                row.append(f" {'-':>19s}")
                continue
            repeats = 3 if method in ("grid", "auto") else 1
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                values, info = p.evaluate(Y, rtol=1e-3, method=method, n_jobs=args.jobs, return_stats=True)
                times.append(time.perf_counter() - start)
            stats[method] = info
            t = statistics.median(times)
            errors[method] = float(np.max(np.abs(np.expm1(np.log(values) - exact))))
            row.append(f" {t:8.3f} ({exact_s / t:7.3g}x)")
        print(f"{d:2d} {exact_s:9.2f} {ns:8.3f}" + "".join(row)
              + f"  {stats['auto']['method']:6s} {stats['grid']['certified']:10d} {stats['grid']['uncertified']:8d}"
              + "  " + ", ".join(f"{errors[m]:.1e}" if m in errors else "-" for m in ("grid", "series", "bounds")),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
