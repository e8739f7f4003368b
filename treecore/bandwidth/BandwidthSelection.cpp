#include "treecore/bandwidth/BandwidthSelection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/Whitening.h"

namespace bandwidth {

namespace {
// Values between two looks at the call's stop request.
constexpr uint32_t STOP_STRIDE = 1u << 16;

// The exponent e with |largest| * 2^-e in [1, 2) (0 for 0).
int unitExponent(double largest) { return largest > 0 ? std::ilogb(largest) : 0; }

// x * 2^-e, without rounding where the result is a normal number. A factor
// that is itself a double is multiplied (the common case); beyond that range
// ldexp scales each value.
struct PowerOfTwo {
  explicit PowerOfTwo(int e) : exponent(e), direct(e > -1020 && e < 1020), factor(std::ldexp(1.0, -e)) {}
  double operator()(double x) const { return direct ? x * factor : std::ldexp(x, -exponent); }
  int exponent;
  bool direct;
  double factor;
};

// The weights scaled by the power of two that brings the largest into
// [1, 2): their sums and squares then neither overflow nor underflow, and
// every ratio of them keeps the bits it has unscaled.
std::vector<double> scaledWeights(uint32_t N, const double* weights) {
  double largest = 0.0;
  for (uint32_t i = 0; i < N; ++i) largest = std::fmax(largest, weights[i]);
  const PowerOfTwo scale(unitExponent(largest));
  std::vector<double> w(N);
  for (uint32_t i = 0; i < N; ++i) w[i] = scale(weights[i]);
  return w;
}
}  // namespace

Spread weightedSpread(uint32_t D, uint32_t N, const double* points, const double* weights) {
  // Weights and coordinates are scaled by powers of two (the largest of each
  // into [1, 2)), so that no sum, square or mean overflows or underflows for
  // finite input; the scaling is exact, so an ordinary result has the bits of
  // the unscaled sums.
  const std::vector<double> w = scaledWeights(N, weights);
  double total = 0.0, squares = 0.0;
  for (uint32_t i = 0; i < N; ++i) {
    total += w[i];
    squares += w[i] * w[i];
  }
  Spread spread;
  spread.n = total * total / squares;
  spread.s.assign(D, 0.0);
  for (uint32_t d = 0; d < D; ++d) {
    double largest = 0.0;
    for (uint32_t i = 0; i < N; ++i) largest = std::fmax(largest, std::fabs(points[size_t(i) * D + d]));
    const int e = unitExponent(largest);
    const PowerOfTwo scale(e);
    double mean = 0.0;
    for (uint32_t b = 0; b < N; b += STOP_STRIDE) {
      if (parallel::stopRequested()) return spread;
      for (uint32_t i = b; i < std::min(N, b + STOP_STRIDE); ++i)
        mean += w[i] / total * scale(points[size_t(i) * D + d]);
    }
    double variance = 0.0;
    for (uint32_t b = 0; b < N; b += STOP_STRIDE) {
      if (parallel::stopRequested()) return spread;
      for (uint32_t i = b; i < std::min(N, b + STOP_STRIDE); ++i) {
        const double gap = scale(points[size_t(i) * D + d]) - mean;
        variance += w[i] / total * gap * gap;
      }
    }
    spread.s[d] = std::ldexp(std::sqrt(variance), e);
  }
  return spread;
}

namespace {
std::vector<double> scaled(const Spread& spread, double factor) {
  std::vector<double> h(spread.s);
  for (double& v : h) v *= factor;
  return h;
}
}  // namespace

std::vector<double> scott(const Spread& spread) {
  const double D = double(spread.s.size());
  return scaled(spread, std::pow(spread.n, -1.0 / (D + 4.0)));
}

std::vector<double> silverman(const Spread& spread) {
  const double D = double(spread.s.size());
  return scaled(spread, std::pow(4.0 / ((D + 2.0) * spread.n), 1.0 / (D + 4.0)));
}

std::vector<double> weightedCovariance(uint32_t D, uint32_t N, const double* points, const double* weights) {
  double total = 0.0;
  for (uint32_t i = 0; i < N; ++i) total += weights[i];
  std::vector<double> mean(D, 0.0), C(size_t(D) * D, 0.0);
  double squares = 0.0;
  for (uint32_t i = 0; i < N; ++i) {
    const double W = weights[i] / total;
    squares += W * W;
    for (uint32_t d = 0; d < D; ++d) mean[d] += W * points[size_t(i) * D + d];
  }
  for (uint32_t i = 0; i < N; ++i) {
    const double W = weights[i] / total;
    const double* x = points + size_t(i) * D;
    for (uint32_t b = 0; b < D; ++b)
      for (uint32_t a = b; a < D; ++a) C[a + size_t(D) * b] += W * (x[a] - mean[a]) * (x[b] - mean[b]);
  }
  for (uint32_t b = 0; b < D; ++b)
    for (uint32_t a = b; a < D; ++a)
      C[a + size_t(D) * b] = C[b + size_t(D) * a] = C[a + size_t(D) * b] / (1 - squares);
  return C;
}

double scottFactor(double n, uint32_t D) { return std::pow(n, -1.0 / (D + 4.0)); }
double silvermanFactor(double n, uint32_t D) { return std::pow(n * (D + 2.0) / 4.0, -1.0 / (D + 4.0)); }

std::vector<int> searchExponents(uint32_t D, uint32_t N, const double* points,
                                 const std::vector<double>& sd) {
  const double far = std::ldexp(1.0, 400);
  bool scale = false;
  for (uint32_t d = 0; d < D; ++d) scale = scale || !(sd[d] < far && sd[d] > 1 / far);
  for (size_t n = 0; n < size_t(D) * N && !scale; ++n) scale = !(std::fabs(points[n]) < far);
  std::vector<int> exponents;
  if (scale)
    for (uint32_t d = 0; d < D; ++d)
      exponents.push_back(sd[d] > 0 && std::isfinite(sd[d]) ? std::ilogb(sd[d]) : 0);
  return exponents;
}

namespace {
std::vector<double> normalise(uint32_t N, const double* weights) {
  std::vector<double> w = scaledWeights(N, weights);
  double total = 0.0;
  for (uint32_t i = 0; i < N; ++i) total += w[i];
  for (double& v : w) v /= total;
  return w;
}

std::vector<double> inUnits(const std::vector<double>& sd, double c, uint32_t type) {
  std::vector<double> bw(sd.size());
  for (size_t d = 0; d < sd.size(); ++d) bw[d] = kernels::entryOfDeviation(type, c * sd[d]);
  return bw;
}
}  // namespace

LeaveOneOut::LeaveOneOut(uint32_t D, uint32_t N, const double* points, const double* weights,
                         std::vector<double> base, uint32_t type, unsigned threads, Progress progress)
    : base_(std::move(base)),
      normalised_(normalise(N, weights)),
      bw_(inUnits(base_, 1.0, type)),
      values_(N),
      type_(type),
      threads_(threads),
      storage_(DensityStorage::build(D, N, points, normalised_.data(), bw_.data(), 1, type)),
      density_(storage_.view()),
      progress_(std::move(progress)) {}

double LeaveOneOut::errorOf(double tol) { return tol > 0 ? -std::log1p(-tol) : 0.0; }

std::vector<double> LeaveOneOut::tolerances() const {
  if (values_.size() < COARSE_FROM) return {tolerance};
  return {1e-3, tolerance};
}

double LeaveOneOut::operator()(double logC, double tol) {
  // An interrupted call ends the search at once (its result is discarded).
  if (parallel::stopRequested()) return -std::numeric_limits<double>::infinity();
  ++evaluations_;
  bw_ = inUnits(base_, std::exp(logC), type_);
  density_.updateBW(bw_.data(), 1);
  // The density evaluated at its own points, each leaving its own kernel out,
  // each value within the relative tolerance: the series method's sums where
  // they serve the kernel's widths. Each bandwidth is met once, so its
  // set-up is not kept.
  if (series::sums(density_)) {
    series::Settings settings;
    settings.tol = tol;
    settings.threads = threads_;
    settings.leaveOneOut = true;
    settings.keepSetup = false;
    series::evaluate(density_, density_, values_.data(), settings);
  } else {
    evaluateBounds(density_, density_, values_.data(), tol, true, threads_);
  }
  double sum = 0.0;
  for (size_t i = 0; i < values_.size(); ++i)
    if (normalised_[i] > 0) sum += normalised_[i] * std::log(values_[i]);
  if (progress_ && !parallel::stopRequested()) progress_(std::exp(logC), sum, errorOf(tol));
  return sum;
}

namespace {
// The values of an approximately known function met by a search, each at
// the finest tolerance asked for so far, and comparisons that take values
// again finer until their outcome is certain or both are final.
class Samples {
 public:
  Samples(const std::function<double(double, double)>& f, const std::vector<double>& tols,
          const std::function<double(double)>& errorOf)
      : f_(f), tols_(tols), errorOf_(errorOf) {}

  // f at t, taken at level `level` of the tolerances or finer.
  double at(double t, size_t level) {
    level = std::min(level, tols_.size() - 1);
    auto found = values_.find(t);
    if (found != values_.end() && found->second.level >= level) return found->second.value;
    const double v = f_(t, tols_[level]);
    values_[t] = Sample{v, level};
    return v;
  }
  double value(double t) const { return values_.at(t).value; }

  // Whether f(a) > f(b) (both already met). Infinite values are exact.
  bool greater(double a, double b) {
    for (;;) {
      const Sample sa = values_.at(a), sb = values_.at(b);
      if (!std::isfinite(sa.value) || !std::isfinite(sb.value) || a == b) return sa.value > sb.value;
      const double gap = std::fabs(sa.value - sb.value);
      const size_t last = tols_.size() - 1;
      if (gap > error(sa.level) + error(sb.level) || (sa.level == last && sb.level == last))
        return sa.value > sb.value;
      // The coarser of the two is taken again, at the coarsest level whose
      // error is well inside the gap (the final one when none is).
      const bool first = sa.level <= sb.level;
      const size_t from = (first ? sa.level : sb.level) + 1;
      at(first ? a : b, levelFor(gap / 4, from));
    }
  }

  // The coarsest level from `from` on whose error is at most `error`.
  size_t levelFor(double allowed, size_t from = 0) const {
    size_t level = from;
    while (level + 1 < tols_.size() && !(error(level) <= allowed)) ++level;
    return std::min(level, tols_.size() - 1);
  }

 private:
  struct Sample {
    double value;
    size_t level;
  };
  double error(size_t level) const { return errorOf_(tols_[level]); }
  const std::function<double(double, double)>& f_;
  const std::vector<double>& tols_;
  const std::function<double(double)>& errorOf_;
  std::map<double, Sample> values_;
};
}  // namespace

Maximum maximise(const std::function<double(double)>& f, double limit, double width) {
  const std::vector<double> exact{0.0};
  return maximise([&](double t, double) { return f(t); }, exact, [](double) { return 0.0; }, limit, width);
}

Maximum maximise(const std::function<double(double, double)>& f, const std::vector<double>& tols,
                 const std::function<double(double)>& errorOf, double limit, double width) {
  Samples samples(f, tols, errorOf);
  const double minusInf = -std::numeric_limits<double>::infinity();
  bool any = false;
  double bestT = 0.0;
  // f at t (at the given level), the best point so far kept up to date.
  auto at = [&](double t, size_t level = 0) {
    const double v = samples.at(t, level);
    if (!any) {
      any = true;
      bestT = t;
    } else if (samples.greater(t, bestT)) {
      bestT = t;
    }
    return v;
  };

  // Bracket: lo < mid < hi with f(mid) at least f(lo) and f(hi).
  double step = 0.25;
  double mid = 0.0, fmid = at(mid);
  // Where no other kernel reaches some point, wider kernels come first.
  while (fmid == minusInf) {
    if (mid >= limit) {
      Maximum none;
      none.value = minusInf;
      none.logC = bestT;
      return none;
    }
    mid = std::fmin(mid + step, limit);
    step *= 2;
    fmid = at(mid);
  }
  double lo, hi, direction;
  const double up = std::fmin(mid + 0.25, limit);
  at(up);
  if (samples.greater(up, mid)) {
    lo = mid;
    mid = up;
    direction = 1;
  } else {
    const double down = std::fmax(mid - 0.25, -limit);
    at(down);
    if (!samples.greater(down, mid)) {
      lo = down;
      hi = up;
      direction = 0;
    } else {
      lo = mid;
      mid = down;
      direction = -1;
    }
  }
  if (direction != 0) {
    // Doubling steps in the rising direction until the likelihood falls.
    step = 0.5;
    for (;;) {
      const double next = direction > 0 ? std::fmin(mid + step, limit) : std::fmax(mid - step, -limit);
      at(next);
      if (!samples.greater(next, mid)) {
        hi = next;
        break;
      }
      lo = mid;
      mid = next;
      // Still rising at an end: the sections below tell whether the maximum
      // lies inside.
      if (std::fabs(next) >= limit) {
        hi = next;
        break;
      }
      step *= 2;
    }
    if (lo > hi) std::swap(lo, hi);
  }

  // Brent's search of [lo, hi] from mid (golden sections, with a parabola
  // through the three best points taken where it falls well inside), for
  // the minimum of -f, until the maximum lies within width / 2 of the best
  // point: the resolution of golden sections down to a width of `width`, in
  // about half their evaluations on a smooth likelihood. A value of
  // -infinity gives no parabola, only golden sections. Each new point is
  // first taken at the coarsest tolerance whose error is well inside the
  // last gain of the best two points; comparisons take values finer where
  // they need to.
  const double golden = (3.0 - std::sqrt(5.0)) / 2.0;
  const double tol1 = width / 4, tol2 = 2 * tol1;
  double a = lo, b = hi;
  double x = mid, w = mid, v = mid;
  auto g = [&](double t) { return -samples.value(t); };
  double d = 0.0, e = 0.0;
  for (;;) {
    const double xm = 0.5 * (a + b);
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
    bool parabolic = false;
    const double gx = g(x), gw = g(w), gv = g(v);
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (gx - gv);
      double q = (x - v) * (gx - gw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) p = -p;
      q = std::fabs(q);
      const double previous = e;
      // Comparisons with a NaN (from infinite values) are false: no parabola.
      if (std::isfinite(p) && q > 0 && std::fabs(p) < std::fabs(0.5 * q * previous) && p > q * (a - x) &&
          p < q * (b - x)) {
        parabolic = true;
        e = d;
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = xm >= x ? tol1 : -tol1;
      }
    }
    if (!parabolic) {
      e = x >= xm ? a - x : b - x;
      d = golden * e;
    }
    const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0 ? tol1 : -tol1);
    const double gain = w == x ? HUGE_VAL : std::fabs(gw - gx);
    at(u, samples.levelFor(gain / 8));
    if (!samples.greater(x, u)) {
      (u >= x ? a : b) = x;
      v = w;
      w = x;
      x = u;
    } else {
      (u < x ? a : b) = u;
      if (!samples.greater(w, u) || w == x) {
        v = w;
        w = u;
      } else if (!samples.greater(v, u) || v == x || v == w) {
        v = u;
      }
    }
  }
  Maximum best;
  best.logC = bestT;
  best.value = samples.value(bestT);
  best.found = best.value > minusInf && std::fabs(best.logC) < limit - width;
  return best;
}

bool ruleBandwidths(uint32_t D, uint32_t N, const double* points, const double* weights, Rule rule,
                    uint32_t type, unsigned threads, double* sd, double* out, const Progress& progress) {
  const Spread spread = weightedSpread(D, N, points, weights);
  const std::vector<double> ruleSd = rule == Rule::Silverman ? silverman(spread) : scott(spread);
  for (uint32_t d = 0; d < D; ++d) sd[d] = ruleSd[d];
  bool maximum = true;
  if (rule == Rule::Likelihood) {
    // Points far from 1 in scale are searched scaled by powers of two.
    const std::vector<int> exponents = searchExponents(D, N, points, ruleSd);
    std::vector<double> base(ruleSd);
    std::vector<double> scaledPoints(exponents.empty() ? 0 : size_t(D) * N);
    const double* searched = points;
    if (!exponents.empty()) {
      for (size_t n = 0; n < scaledPoints.size(); ++n)
        scaledPoints[n] = std::ldexp(points[n], -exponents[n % D]);
      for (uint32_t d = 0; d < D; ++d) base[d] = std::ldexp(base[d], -exponents[d]);
      searched = scaledPoints.data();
    }
    LeaveOneOut likelihood(D, N, searched, weights, base, type, threads, progress);
    const Maximum best = maximise(std::ref(likelihood), likelihood.tolerances(), LeaveOneOut::errorOf,
                                  std::log(SEARCH_FACTOR), SEARCH_WIDTH);
    maximum = best.found;
    for (uint32_t d = 0; d < D; ++d) sd[d] *= std::exp(best.logC);
  }
  for (uint32_t d = 0; d < D; ++d) out[d] = kernels::entryOfDeviation(type, sd[d]);
  return maximum;
}

CovarianceOutcome ruleCovariance(uint32_t D, uint32_t N, const double* points, const double* weights,
                                 Rule rule, unsigned threads, double* out, const Progress& progress) {
  const Spread spread = weightedSpread(D, N, points, weights);
  std::vector<double> S = weightedCovariance(D, N, points, weights), L(S.size());
  const double f = rule == Rule::Silverman ? silvermanFactor(spread.n, D) : scottFactor(spread.n, D);
  for (double& v : S) v *= f * f;
  if (whitening::factorise(D, S.data(), L.data()) < D) return CovarianceOutcome::Singular;
  bool found = true;
  if (rule == Rule::Likelihood) {
    const whitening::Transform t{D, S.data(), L.data()};
    std::vector<double> z(size_t(D) * N);
    whitening::whiten(t, points, N, z.data());
    LeaveOneOut likelihood(D, N, z.data(), weights, std::vector<double>(D, 1.0), BallTreeDensity::Gaussian,
                           threads, progress);
    const Maximum best = maximise(std::ref(likelihood), likelihood.tolerances(), LeaveOneOut::errorOf,
                                  std::log(SEARCH_FACTOR), SEARCH_WIDTH);
    found = best.found;
    const double c = std::exp(best.logC);
    for (double& v : S) v *= c * c;
  }
  std::copy(S.begin(), S.end(), out);
  return found ? CovarianceOutcome::Found : CovarianceOutcome::NoMaximum;
}

}  // namespace bandwidth
