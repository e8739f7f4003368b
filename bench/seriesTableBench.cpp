// The series method's table: every case where users still wait, each beside the exact vectorised loop
// measured in the same run, with its ns per pair, the ratio, the largest error, the peak memory and
// the vector unit; each evaluation row also runs the default method ('bounds') on the same call and
// prints its time, its ratio to the exact loop and its largest error over the guarantee.
//
// Data: three Gaussian blobs (benchData.h), equal weights, Silverman's bandwidth h (or 0.2 h), tol
// 1e-3, AbsTol 0, N = M. The rows, one thread unless said: 3-D at 10^5, at 10^5 and 0.2 h, at 10^6;
// 5-D at 10^5, at 10^5 and 0.2 h (and at 10^6, the reference of its threads row); 1-D and 2-D at
// 10^5; the log-likelihood gradient ('position' and the Gaussian 'bandwidth' kind, both sides) at 3-D,
// 10^5; then the same calls on all threads at 10^5 and 10^6 (3-D and 5-D, and the position gradient),
// each with its speed-up over its one-thread row of the same run and that per thread.
//
// The exact loop (bench/exactLoop.h: the dispatched block sums, blocked, compensated) runs on as many
// threads as the row, over S evenly spaced locations (5000 at 10^5, 2000 at 10^6), its time scaled to
// all M (its cost is linear in the locations); the errors are measured there: the largest relative
// error, and the largest error over what the guarantee allows (tol x exact + AbsTol). The gradient's
// exact loop is two passes of the vectorised gradient sums (the location side, and the density side,
// the same work with the roles swapped), timed as twice the first; its error is measured at 200 of
// the locations' location-side entries against a plain long double loop written here, as the largest
// error over the entry's bound (tolGrad x the sum of its terms' absolute values).
//
// Every run of a case is a process of its own, so that its peak memory (ru_maxrss) is its own; a run
// that takes longer than the time limit is reported as such. With repeats > 1 the times and ratios
// printed are medians over the runs, the errors and memory the largest.
//
// Usage: bench_series_table [repeats [threads [limit seconds [only]]]]
// (defaults 1, all the machine's threads, 600 s; "only": the names of the rows to run, separated by
// commas, such as "3-D 1e5,5-D 1e5 all").
// DENSITYTREES_VECTOR=avx2 (or generic) caps the vector unit, DENSITYTREES_THREADS the threads.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/series/SeriesGradient.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

enum class Kind { Evaluate, GradientPosition, GradientVariance };

struct Case {
  std::string name;
  Kind kind;
  Index D, N;
  double factor;       // of Silverman's bandwidth
  bool allThreads;     // all threads, else one
  int reference = -1;  // the one-thread row it is compared with
};

// What one run sends back to the parent.
struct Result {
  int finished = 0;
  double seriesTime = 0, exactTime = 0, nsPerPair = 0, worstRelative = 0, worstAllowed = 0, peakMB = 0;
  // The default method ('bounds') on the same call: its time (NaN when it ran out of time) and errors.
  double boundsTime = NAN, boundsRelative = 0, boundsAllowed = 0;
  double lowerPairs = 0, directPairs = 0, floatPairs = 0, farFields = 0, locals = 0, translations = 0,
         boundPrunes = 0;
};

constexpr double TOL = 1e-3;

int resultPipe = -1;
// What a run has measured when the default method is still running: sent as it stands when the time
// limit ends the run.
Result* measuredSoFar = nullptr;
void onTimeLimit(int) {
  if (measuredSoFar != nullptr) {
    measuredSoFar->finished = 1;
    const ssize_t written = write(resultPipe, measuredSoFar, sizeof *measuredSoFar);
    (void)written;
    _exit(0);
  }
  _exit(3);
}

std::vector<Index> evenlySpaced(Index M, Index S) {
  std::vector<Index> out;
  for (Index s = 0; s < S; ++s) out.push_back(Index(uint64_t(s) * M / S));
  return out;
}

// D x S columns of the given locations.
std::vector<double> columnsAt(const std::vector<double>& locs, Index D, const std::vector<Index>& which) {
  std::vector<double> y(size_t(D) * which.size());
  for (size_t s = 0; s < which.size(); ++s)
    for (Index d = 0; d < D; ++d) y[s * D + d] = locs[size_t(which[s]) * D + d];
  return y;
}

Result evaluateCase(const Case& c, unsigned threads, unsigned limit) {
  const Index D = c.D, N = c.N, M = N;
  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  for (double& v : var) v *= c.factor * c.factor;
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();

  const std::vector<Index> sample = evenlySpaced(M, M >= 1000000 ? 2000 : 5000);
  const std::vector<double> y = columnsAt(locs, D, sample);
  std::vector<double> scale(D), exact(sample.size());
  double Z = std::pow(kernels::TWO_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    Z *= std::sqrt(var[d]);
  }
  Result r;
  auto t0 = Clock::now();
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(),
                       sample.size(), y.data(), exact.data(), threads);
  r.exactTime = seconds(t0) * double(M) / double(sample.size());
  for (double& v : exact) v /= Z;
  r.nsPerPair = r.exactTime / (double(N) * M) * 1e9;

  signal(SIGALRM, onTimeLimit);
  alarm(limit);
  std::vector<double> out(M);
  t0 = Clock::now();
  const traversal::Stats counts = series::evaluate(dens, at, out.data(), {TOL, 0.0, threads});
  r.seriesTime = seconds(t0);
  alarm(0);
  for (size_t s = 0; s < sample.size(); ++s) {
    const double err = std::fabs(out[sample[s]] - exact[s]);
    r.worstRelative = std::max(r.worstRelative, err / exact[s]);
    r.worstAllowed = std::max(r.worstAllowed, err / (TOL * exact[s]));
  }
  r.lowerPairs = double(counts.lowerPairs);
  r.directPairs = double(counts.directPairs);
  r.floatPairs = double(counts.floatPairs);
  r.farFields = double(counts.farFields);
  r.locals = double(counts.locals);
  r.translations = double(counts.translations);
  r.boundPrunes = double(counts.boundPrunes);

  // The default method, within its own time limit.
  std::vector<double> outBounds(M);
  measuredSoFar = &r;
  alarm(limit);
  t0 = Clock::now();
  dens.evaluate(at, outBounds.data(), TOL, false, threads);
  const double boundsTime = seconds(t0);
  alarm(0);
  measuredSoFar = nullptr;
  r.boundsTime = boundsTime;
  for (size_t s = 0; s < sample.size(); ++s) {
    const double err = std::fabs(outBounds[sample[s]] - exact[s]);
    r.boundsRelative = std::max(r.boundsRelative, err / exact[s]);
    r.boundsAllowed = std::max(r.boundsAllowed, err / (TOL * exact[s]));
  }
  return r;
}

Result gradientCase(const Case& c, unsigned threads, unsigned limit) {
  const Index D = c.D, N = c.N, M = N;
  const std::vector<double> x = benchdata::blobs(D, N, 1000 + D), yAll = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), u(M, 1.0 / M);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, x);
  DensityStorage ds =
      DensityStorage::build(D, N, x.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, yAll.data(), u.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  const bool position = c.kind == Kind::GradientPosition;

  // The exact loop's first pass at the sample, on the row's threads.
  const std::vector<Index> sample = evenlySpaced(M, 5000);
  const std::vector<double> ys = columnsAt(yAll, D, sample);
  const size_t S = sample.size();
  std::vector<double> scale(D), sums(S), moments(size_t(D) * S);
  for (Index d = 0; d < D; ++d) scale[d] = 1 / (2 * var[d]);
  Result r;
  auto t0 = Clock::now();
  if (position)
    exactloop::gaussianGradientSums(D, N, x.data(), w.data(), scale.data(), S, ys.data(), sums.data(),
                                    moments.data(), threads);
  else
    exactloop::gaussianBandwidthSums(D, N, x.data(), w.data(), scale.data(), S, ys.data(), sums.data(),
                                     moments.data(), threads);
  r.exactTime = 2 * seconds(t0) * double(M) / double(S);
  r.nsPerPair = r.exactTime / (double(N) * M) * 1e9;

  signal(SIGALRM, onTimeLimit);
  alarm(limit);
  std::vector<double> gD(size_t(D) * N, 0.0), gA(size_t(D) * M, 0.0);
  t0 = Clock::now();
  series::gradient(dens, at, gD.data(), gA.data(), TOL,
                   position ? BallTreeDensity::Position : BallTreeDensity::Bandwidth, threads, false);
  r.seriesTime = seconds(t0);
  alarm(0);

  // The location side at 200 of the sampled locations: u_i / p_i sum_j w_j K_ij q_ijd, with q the
  // kernel's derivative over the kernel (in y_d for positions, in v_d for the variances).
  for (size_t s = 0; s < S; s += S / 200) {
    const Index i = sample[s];
    long double p = 0;
    std::vector<long double> sum(D, 0), absSum(D, 0);
    std::vector<long double> K(N);
    for (Index j = 0; j < N; ++j) {
      long double e = 0;
      for (Index d = 0; d < D; ++d) {
        const long double t = (long double)yAll[size_t(i) * D + d] - x[size_t(j) * D + d];
        e += t * t / (2 * (long double)var[d]);
      }
      K[j] = w[j] * std::exp(-e);
      p += K[j];
    }
    for (Index j = 0; j < N; ++j)
      for (Index d = 0; d < D; ++d) {
        const long double t = (long double)yAll[size_t(i) * D + d] - x[size_t(j) * D + d], v = var[d];
        const long double q = position ? -t / v : -(t * t / v - 1) / (2 * v);
        const long double term = u[i] * K[j] * q / p;
        sum[d] += term;
        absSum[d] += std::fabs(term);
      }
    for (Index d = 0; d < D; ++d) {
      const double err = double(std::fabs(gA[size_t(i) * D + d] - sum[d]));
      r.worstAllowed = std::max(r.worstAllowed, err / double(TOL * absSum[d]));
      if (sum[d] != 0) r.worstRelative = std::max(r.worstRelative, double(err / std::fabs(sum[d])));
    }
  }
  return r;
}

void runOnce(const Case& c, unsigned all, unsigned limit) {
  const unsigned threads = c.allThreads ? all : 1;
  Result r = c.kind == Kind::Evaluate ? evaluateCase(c, threads, limit) : gradientCase(c, threads, limit);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  r.peakMB = double(usage.ru_maxrss) / 1024.0;
  r.finished = 1;
  const ssize_t written = write(resultPipe, &r, sizeof r);
  (void)written;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const unsigned all = argc > 2 ? unsigned(std::max(1, std::atoi(argv[2]))) : parallel::threadCount();
  const unsigned limit = argc > 3 ? unsigned(std::atoi(argv[3])) : 600u;
  const char* only = argc > 4 ? argv[4] : nullptr;

  std::vector<Case> cases = {
      {"3-D 1e5", Kind::Evaluate, 3, 100000, 1.0, false},
      {"3-D 1e5 0.2h", Kind::Evaluate, 3, 100000, 0.2, false},
      {"3-D 1e6", Kind::Evaluate, 3, 1000000, 1.0, false},
      {"5-D 1e5", Kind::Evaluate, 5, 100000, 1.0, false},
      {"5-D 1e5 0.2h", Kind::Evaluate, 5, 100000, 0.2, false},
      {"5-D 1e6", Kind::Evaluate, 5, 1000000, 1.0, false},
      {"1-D 1e5", Kind::Evaluate, 1, 100000, 1.0, false},
      {"2-D 1e5", Kind::Evaluate, 2, 100000, 1.0, false},
      {"grad position 3-D 1e5", Kind::GradientPosition, 3, 100000, 1.0, false},
      {"grad bandwidth 3-D 1e5", Kind::GradientVariance, 3, 100000, 1.0, false},
      {"3-D 1e5 all", Kind::Evaluate, 3, 100000, 1.0, true, 0},
      {"3-D 1e6 all", Kind::Evaluate, 3, 1000000, 1.0, true, 2},
      {"5-D 1e5 all", Kind::Evaluate, 5, 100000, 1.0, true, 3},
      {"5-D 1e6 all", Kind::Evaluate, 5, 1000000, 1.0, true, 5},
      {"grad position 3-D 1e5 all", Kind::GradientPosition, 3, 100000, 1.0, true, 8},
  };
  const char* unit = dt::vectorTargetName(dt::activeVectorTarget());
  std::printf(
      "series method ('Method', 'series', tol %g, AbsTol 0) against the exact vectorised loop of the same "
      "run\n"
      "Gaussian, equal weights, three blobs, Silverman's bandwidth h, N = M; vector unit %s; all = %u "
      "threads;\n"
      "%d run(s) per case, times and ratios their medians. exact: timed at 5000 (10^6: 2000) evenly spaced\n"
      "locations and scaled to all; errors measured there (gradient: at 200 location-side entries).\n"
      "err/bound: largest |error| / (tol x exact) (gradient: / (tolGrad x sum of |terms|)).\n"
      "speed-up: the one-thread row's series time over this row's, and that per thread.\n"
      "bounds: the default method ('bounds') on the same call, its ratio (exact / bounds) and err/bound.\n",
      TOL, unit, all, repeats);
  std::printf("%-26s %6s %3s %9s %9s %6s %8s %9s %8s %8s %8s %6s %9s %8s %8s   %s\n", "case", "unit", "thr",
              "series s", "exact s", "ns/pr", "ratio", "relerr", "err/bnd", "peak MB", "speed-up", "/thr",
              "bounds s", "b ratio", "b er/bd",
              "lower pairs, direct pairs (float), far fields, locals, translations, bound prunes");
  std::fflush(stdout);
  std::vector<double> oneThreadTime(cases.size(), NAN);
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // A row named in `only` runs, and so does the one-thread row it is compared with.
    auto named = [&](const Case& o) {
      return only == nullptr || ("," + std::string(only) + ",").find("," + o.name + ",") != std::string::npos;
    };
    if (!named(c) && !std::any_of(cases.begin(), cases.end(),
                                  [&](const Case& o) { return o.reference == int(k) && named(o); }))
      continue;
    std::vector<Result> runs;
    bool overTime = false;
    for (int rep = 0; rep < repeats && !overTime; ++rep) {
      int fds[2];
      if (pipe(fds) != 0) return 1;
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        close(fds[0]);
        resultPipe = fds[1];
        runOnce(c, all, limit);
        _exit(0);
      }
      close(fds[1]);
      Result r;
      const bool got = read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
      close(fds[0]);
      int status = 0;
      waitpid(child, &status, 0);
      if (got && r.finished)
        runs.push_back(r);
      else
        overTime = true;
    }
    const unsigned thr = c.allThreads ? all : 1;
    if (runs.empty()) {
      std::printf("%-26s %6s %3u  did not finish within %u s\n", c.name.c_str(), unit, thr, limit);
      continue;
    }
    std::vector<double> st, et, ratio, bt, bratio;
    Result worst = runs[0];
    for (const Result& r : runs) {
      st.push_back(r.seriesTime);
      et.push_back(r.exactTime);
      ratio.push_back(r.exactTime / r.seriesTime);
      bt.push_back(r.boundsTime);
      bratio.push_back(r.exactTime / r.boundsTime);
      worst.boundsAllowed = std::max(worst.boundsAllowed, r.boundsAllowed);
      worst.worstRelative = std::max(worst.worstRelative, r.worstRelative);
      worst.worstAllowed = std::max(worst.worstAllowed, r.worstAllowed);
      worst.peakMB = std::max(worst.peakMB, r.peakMB);
    }
    const double series = median(st), exact = median(et);
    if (!c.allThreads) oneThreadTime[k] = series;
    char speedup[32] = "", perThread[32] = "";
    if (c.reference >= 0 && std::isfinite(oneThreadTime[size_t(c.reference)])) {
      const double s = oneThreadTime[size_t(c.reference)] / series;
      std::snprintf(speedup, sizeof speedup, "%.2f", s);
      std::snprintf(perThread, sizeof perThread, "%.2f", s / thr);
    }
    std::printf("%-26s %6s %3u %9.3f %8.1f%c %6.2f %8.2f %9.2e %8.3f %8.0f %8s %6s", c.name.c_str(), unit,
                thr, series, exact, '~', exact / (double(c.N) * c.N) * 1e9, median(ratio),
                worst.worstRelative, worst.worstAllowed, worst.peakMB, speedup, perThread);
    if (c.kind == Kind::Evaluate) {
      // A run that ran out of time in the default method has NaN there, and so has the median.
      const bool allFinished = std::none_of(bt.begin(), bt.end(), [](double t) { return std::isnan(t); });
      if (allFinished)
        std::printf(" %9.3f %8.2f %8.3f", median(bt), median(bratio), worst.boundsAllowed);
      else
        std::printf(" %9s %8s %8s", ">limit", "", "");
    } else {
      std::printf(" %9s %8s %8s", "", "", "");
    }
    if (c.kind == Kind::Evaluate)
      std::printf("   %.2e, %.2e (%.2e), %.0f, %.0f, %.0f, %.0f", runs[0].lowerPairs, runs[0].directPairs,
                  runs[0].floatPairs, runs[0].farFields, runs[0].locals, runs[0].translations,
                  runs[0].boundPrunes);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
