#include "treecore/bandwidth/BandwidthSelection.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

double LeaveOneOut::operator()(double logC) {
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
    settings.tol = tolerance;
    settings.threads = threads_;
    settings.leaveOneOut = true;
    settings.keepSetup = false;
    series::evaluate(density_, density_, values_.data(), settings);
  } else {
    evaluateBounds(density_, density_, values_.data(), tolerance, true, threads_);
  }
  double sum = 0.0;
  for (size_t i = 0; i < values_.size(); ++i)
    if (normalised_[i] > 0) sum += normalised_[i] * std::log(values_[i]);
  if (progress_ && !parallel::stopRequested()) progress_(std::exp(logC), sum);
  return sum;
}

Maximum maximise(const std::function<double(double)>& f, double limit, double width) {
  Maximum best;
  best.value = -std::numeric_limits<double>::infinity();
  auto at = [&](double t) {
    const double v = f(t);
    if (v > best.value) {
      best.value = v;
      best.logC = t;
    }
    return v;
  };

  // Bracket: lo < mid < hi with f(mid) at least f(lo) and f(hi).
  double step = 0.25;
  double mid = 0.0, fmid = at(mid);
  // Where no other kernel reaches some point, wider kernels come first.
  while (fmid == -std::numeric_limits<double>::infinity()) {
    if (mid >= limit) return best;
    mid = std::fmin(mid + step, limit);
    step *= 2;
    fmid = at(mid);
  }
  double lo, hi, direction;
  const double up = std::fmin(mid + 0.25, limit), fup = at(up);
  if (fup > fmid) {
    lo = mid;
    mid = up;
    fmid = fup;
    direction = 1;
  } else {
    const double down = std::fmax(mid - 0.25, -limit), fdown = at(down);
    if (!(fdown > fmid)) {
      lo = down;
      hi = up;
      direction = 0;
    } else {
      lo = mid;
      mid = down;
      fmid = fdown;
      direction = -1;
    }
  }
  if (direction != 0) {
    // Doubling steps in the rising direction until the likelihood falls.
    step = 0.5;
    for (;;) {
      const double next = direction > 0 ? std::fmin(mid + step, limit) : std::fmax(mid - step, -limit);
      const double fnext = at(next);
      if (!(fnext > fmid)) {
        hi = next;
        break;
      }
      lo = mid;
      mid = next;
      fmid = fnext;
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
  // -infinity gives no parabola, only golden sections.
  const double golden = (3.0 - std::sqrt(5.0)) / 2.0;
  const double tol1 = width / 4, tol2 = 2 * tol1;
  double a = lo, b = hi;
  double x = mid, w = mid, v = mid;
  double gx = -fmid, gw = gx, gv = gx;
  double d = 0.0, e = 0.0;
  for (;;) {
    const double xm = 0.5 * (a + b);
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
    bool parabolic = false;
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
    const double gu = -at(u);
    if (gu <= gx) {
      (u >= x ? a : b) = x;
      v = w, gv = gw;
      w = x, gw = gx;
      x = u, gx = gu;
    } else {
      (u < x ? a : b) = u;
      if (gu <= gw || w == x) {
        v = w, gv = gw;
        w = u, gw = gu;
      } else if (gu <= gv || v == x || v == w) {
        v = u, gv = gu;
      }
    }
  }
  best.found = std::fabs(best.logC) < limit - width;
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
    const Maximum best = maximise(std::ref(likelihood), std::log(SEARCH_FACTOR), SEARCH_WIDTH);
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
    const Maximum best = maximise(std::ref(likelihood), std::log(SEARCH_FACTOR), SEARCH_WIDTH);
    found = best.found;
    const double c = std::exp(best.logC);
    for (double& v : S) v *= c * c;
  }
  std::copy(S.begin(), S.end(), out);
  return found ? CovarianceOutcome::Found : CovarianceOutcome::NoMaximum;
}

}  // namespace bandwidth
