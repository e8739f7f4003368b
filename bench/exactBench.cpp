// The exact kernel sum over all N x M point pairs (bench/exactLoop.h) against a plain scalar loop
// with the C library's exp, in the same run: ns per point pair for the Gaussian, Laplacian and
// Epanechnikov kernels at D = 1, 2, 3, 5, for the naive loop, for the block sums of every instruction
// set this machine runs (one thread), and for the exact loop as dispatched on one thread and on all
// the library's threads; for the Gaussian also the sums with their gradient sums. Clustered data (three
// blobs), equal weights, Silverman's bandwidth; the largest relative difference from the naive loop's sums is
// printed as a check.
//
// Every figure is the median of the repeats. Usage: bench_exact [N = M [repeats]] (defaults 4000, 5).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"

namespace {

using benchdata::Clock;
using benchdata::seconds;
using exactloop::Kernel;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double medianSeconds(int repeats, const std::function<void()>& run) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    run();
    t.push_back(seconds(t0));
  }
  return median(t);
}

const char* nameOf(Kernel k) {
  return k == Kernel::Gaussian ? "Gaussian" : k == Kernel::Laplacian ? "Laplacian" : "Epanechnikov";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t N = argc > 1 ? size_t(std::atol(argv[1])) : 4000, M = N;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const unsigned threads = parallel::threadCount();
  std::vector<dt::VectorTarget> targets;
  for (dt::VectorTarget t : {dt::VectorTarget::Generic, dt::VectorTarget::Avx2, dt::VectorTarget::Avx512})
    if (dt::vectorTargetSupported(t)) targets.push_back(t);

  std::printf(
      "exact kernel sums, N = M = %zu, ns per point pair (median of %d); dispatched target %s, %u threads\n",
      N, repeats, dt::vectorTargetName(dt::activeVectorTarget()), threads);
  std::printf("%-13s %2s %8s", "kernel", "D", "naive");
  for (dt::VectorTarget t : targets) std::printf(" %8s", dt::vectorTargetName(t));
  std::printf(" %8s %8s %9s %9s %10s %8s\n", "exact 1", "exact T", "naive/1", "naive/T", "max rel",
              "gradient");
  for (Kernel k : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov}) {
    for (size_t D : {1u, 2u, 3u, 5u}) {
      const std::vector<double> points = benchdata::blobs(benchdata::Index(D), benchdata::Index(N), 1000 + D);
      const std::vector<double> locs = benchdata::blobs(benchdata::Index(D), benchdata::Index(M), 2000 + D);
      const std::vector<double> w(N, 1.0 / double(N));
      const std::vector<double> var =
          benchdata::silvermanVariance(benchdata::Index(D), benchdata::Index(N), points);
      std::vector<double> scale(D);
      for (size_t d = 0; d < D; ++d)
        scale[d] = exactloop::scaleOf(k, k == Kernel::Gaussian ? var[d] : std::sqrt(var[d]));
      const double pairs = double(N) * double(M);

      // The naive loop is slow: timed over every 8th location.
      const size_t sampled = (M + 7) / 8;
      std::vector<double> sampleLocs(sampled * D), naive(sampled);
      for (size_t s = 0; s < sampled; ++s) std::copy_n(&locs[s * 8 * D], D, &sampleLocs[s * D]);
      const double tNaive = medianSeconds(repeats, [&] {
        exactloop::naiveSums(k, D, N, points.data(), w.data(), scale.data(), sampled, sampleLocs.data(),
                             naive.data());
      });
      std::printf("%-13s %2zu %8.3f", nameOf(k), D, tNaive / (double(N) * double(sampled)) * 1e9);

      // Each target's block sum, one thread, over the rows prepared once.
      const std::vector<double> pts = exactloop::rowsOf(D, N, points.data()),
                                loc = exactloop::rowsOf(D, M, locs.data());
      std::vector<double> out(M);
      for (dt::VectorTarget t : targets) {
        const dt::VectorKernels& ks = dt::vectorKernels(t);
        const auto sum = k == Kernel::Gaussian    ? ks.gaussian
                         : k == Kernel::Laplacian ? ks.laplacian
                                                  : ks.epanechnikov;
        const double s = medianSeconds(repeats, [&] {
          std::fill(out.begin(), out.end(), 0.0);
          sum(D, pts.data(), N, w.data(), N, scale.data(), 0, loc.data(), M, M, out.data());
        });
        std::printf(" %8.3f", s / pairs * 1e9);
      }

      // The exact loop as a caller runs it (rows copied in the call), one thread and all.
      const double t1 = medianSeconds(repeats, [&] {
        exactloop::exactSums(k, D, N, points.data(), w.data(), scale.data(), M, locs.data(), out.data(), 1);
      });
      const double tT = medianSeconds(repeats, [&] {
        exactloop::exactSums(k, D, N, points.data(), w.data(), scale.data(), M, locs.data(), out.data(),
                             threads);
      });
      double worst = 0;
      for (size_t s = 0; s < sampled; ++s)
        if (naive[s] != 0) worst = std::max(worst, std::fabs(out[s * 8] - naive[s]) / std::fabs(naive[s]));
      const double naivePerPair = tNaive / (double(N) * double(sampled));
      std::printf(" %8.3f %8.3f %9.1f %9.1f %10.2e", t1 / pairs * 1e9, tT / pairs * 1e9,
                  naivePerPair / (t1 / pairs), naivePerPair / (tT / pairs), worst);
      // The Gaussian sums with their gradient sums (dispatched, one thread, the rows prepared once).
      if (k == Kernel::Gaussian) {
        std::vector<double> grad(D * M);
        const double tg = medianSeconds(repeats, [&] {
          std::fill(out.begin(), out.end(), 0.0);
          std::fill(grad.begin(), grad.end(), 0.0);
          dt::blockSumGaussianGradient(D, pts.data(), N, w.data(), N, scale.data(), 0, loc.data(), M, M,
                                       out.data(), grad.data(), M);
        });
        std::printf(" %8.3f\n", tg / pairs * 1e9);
      } else {
        std::printf(" %8s\n", "-");
      }
    }
  }
  return 0;
}
