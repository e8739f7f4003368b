#include "fuzz/fuzzReferences.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <set>

#include "treecore/referenceKernels.h"

namespace fuzz {

namespace {

// Calls with more point pairs than this are checked for finite values only.
constexpr size_t REFERENCE_PAIRS = 4000;

double number(const Value& v) { return v.num.empty() ? 0.0 : v.num[0]; }

const std::vector<double>& numbers(const Value& s, const char* name) {
  static const std::vector<double> none;
  const Value* f = s.field(name);
  return f ? f->num : none;
}

// The locations of an evaluation: a ball-tree structure's leaves, or the
// columns of a plain matrix, in the order the values come back.
reference::Density locationsOf(const Value& v) {
  if (v.kind == Value::Struct) return leavesOf(v);
  reference::Density r;
  r.D = v.m;
  r.N = v.n;
  r.points = v.num;
  r.weights.assign(r.N, 1.0);
  return r;
}

// The value given for a name among the name-value pairs from input `first` on
// (fallback when the name is absent).
double optionValue(const Call& call, size_t first, const std::string& name, double fallback) {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });
    return text;
  };
  const std::string wanted = lower(name);
  for (size_t k = first; k + 1 < call.inputs.size(); k += 2)
    if (lower(call.inputs[k].chars) == wanted) return number(call.inputs[k + 1]);
  return fallback;
}

bool nonNegative(const std::vector<double>& w) {
  return std::all_of(w.begin(), w.end(), [](double x) { return x >= 0; });
}

std::string shortText(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

std::string at(const char* what, size_t k) { return std::string(what) + " entry " + std::to_string(k + 1); }

// The normalised kernel of point j at y, and the density at y (leaving out
// point skip), in long double: its range (to about 1e4932) holds every
// square, product and normalising constant of double inputs, so it is the
// reference at the extremes too.
long double kernelLong(const reference::Density& d, size_t j, const double* y) {
  const double* h = d.bandwidthOf(j);
  long double k = 1.0L;
  for (size_t e = 0; e < d.D; ++e) {
    const long double x = (long double)y[e] - d.points[j * d.D + e], b = h[e];
    switch (d.type) {
      case 0:
        k *= std::exp(-x * x / (2 * b)) / std::sqrt(2 * (long double)M_PI * b);
        break;
      case 1:
        k *= (x * x < b * b) ? (1 - (x / b) * (x / b)) * 3 / (4 * b) : 0.0L;
        break;
      default:
        k *= std::exp(-std::fabs(x) / b) / (2 * b);
    }
  }
  return k;
}

long double densityLong(const reference::Density& d, const double* y, size_t skip = size_t(-1)) {
  long double sum = 0;
  for (size_t j = 0; j < d.N; ++j)
    if (j != skip) sum += d.weights[j] * kernelLong(d, j, y);
  return sum;
}

// A Gaussian's density at distance x from its mean, variance v.
double normal(double x, double v) { return std::exp(-x * x / (2 * v)) / std::sqrt(2 * M_PI * v); }

// The integral of the product of two Gaussian mixtures.
double productIntegral(const reference::Density& a, const reference::Density& b) {
  double sum = 0;
  for (size_t i = 0; i < a.N; ++i)
    for (size_t j = 0; j < b.N; ++j) {
      double k = a.weights[i] * b.weights[j];
      for (size_t d = 0; d < a.D; ++d)
        k *= normal(a.points[i * a.D + d] - b.points[j * b.D + d], a.bandwidthOf(i)[d] + b.bandwidthOf(j)[d]);
      sum += k;
    }
  return sum;
}

}  // namespace

reference::Density leavesOf(const Value& value) {
  // The structure as the call saw it: uint32 fields hold what the conversion
  // to uint32 made of the values.
  const Value s = Value::from(value.toArray().get());
  reference::Density r;
  r.D = size_t(number(*s.field("D")));
  r.N = size_t(number(*s.field("N")));
  const std::vector<double>& centers = numbers(s, "centers");
  const std::vector<double>& weights = numbers(s, "weights");
  const std::vector<double>& perm = numbers(s, "perm");
  const std::vector<double>& bandwidth = numbers(s, "bandwidth");
  const size_t D = r.D, N = r.N;
  const bool perPoint = bandwidth.size() == 6 * D * N && N > 0;
  r.type = s.field("type") ? unsigned(number(*s.field("type"))) : 0;
  r.points.assign(D * N, 0.0);
  r.weights.assign(N, 0.0);
  r.bandwidths.assign(perPoint ? D * N : D, 0.0);
  for (size_t j = 0; j < N; ++j) {
    const size_t slot = N + j, p = size_t(perm[slot]);
    for (size_t d = 0; d < D; ++d) {
      r.points[p * D + d] = centers[slot * D + d];
      if (perPoint) r.bandwidths[p * D + d] = bandwidth[slot * D + d];
      if (!perPoint && bandwidth.size() >= (N + 1) * D) r.bandwidths[d] = bandwidth[N * D + d];
    }
    r.weights[p] = weights[slot];
  }
  return r;
}

std::string checkFinite(const mxArray* a, const char* what) {
  if (a == nullptr || mxGetClassID(a) != mxDOUBLE_CLASS) return "";
  const std::vector<double> v = embedded::doubles(a);
  for (size_t k = 0; k < v.size(); ++k)
    if (!std::isfinite(v[k])) return at(what, k) + " is not finite";
  return "";
}

std::string checkBuiltTree(const Call& call, const mxArray* tree, bool density) {
  const Value t = Value::from(tree);
  const Value& points = call.inputs[0];
  const size_t D = points.m, N = points.n;
  const std::vector<double>& w = call.inputs[1].num;
  const std::vector<double>& centers = numbers(t, "centers");
  const std::vector<double>& ranges = numbers(t, "ranges");
  const std::vector<double>& weights = numbers(t, "weights");
  const std::vector<double>& perm = numbers(t, "perm");
  std::set<size_t> seen;
  for (size_t j = 0; j < N; ++j) {
    const size_t slot = N + j, p = size_t(perm[slot]);
    if (p >= N || !seen.insert(p).second) return "perm does not name every point once";
    for (size_t d = 0; d < D; ++d) {
      if (centers[slot * D + d] != points.num[p * D + d]) return "a leaf does not hold its point";
      if (ranges[slot * D + d] != 0) return "a leaf has a box";
    }
    if (weights[slot] != w[p]) return "a leaf does not hold its weight";
  }
  if (N == 0) return "";
  double total = 0, size = 0;
  for (size_t j = 0; j < N; ++j) total += w[j], size += std::fabs(w[j]);
  if (std::fabs(weights[0] - total) > 1e-12 * size) return "the root's weight is not the sum of the weights";
  for (size_t d = 0; d < D; ++d) {
    double lo = INFINITY, hi = -INFINITY;
    for (size_t j = 0; j < N; ++j)
      lo = std::min(lo, points.num[j * D + d]), hi = std::max(hi, points.num[j * D + d]);
    // Relative rounding, and one unit of the smallest subnormal (a box of
    // subnormal coordinates is halved without a digit to spare).
    const double slack = 1e-12 * (0.5 * std::fabs(lo) + 0.5 * std::fabs(hi)) * 2 + 1e-323;
    if (std::fabs(centers[d] - ranges[d] - lo) > slack || std::fabs(centers[d] + ranges[d] - hi) > slack)
      return "the root's box is not the points' bounding box";
  }
  // Only the three kernel types get node summaries.
  const double type = call.inputs.size() > 3 ? std::trunc(number(call.inputs[3])) : 0;
  if (!density || !nonNegative(w) || !(total > 0) || !(type == 0 || type == 1 || type == 2)) return "";
  // In long double, whose range holds every product of a weight and a
  // coordinate (weights of 1e-310, coordinates near the largest double).
  const std::vector<double>& means = numbers(t, "means");
  long double sum = 0;
  for (size_t j = 0; j < N; ++j) sum += w[j];
  for (size_t d = 0; d < D; ++d) {
    long double m = 0, scale = 0;
    for (size_t j = 0; j < N; ++j)
      m += (long double)w[j] * points.num[j * D + d],
          scale += (long double)w[j] * std::fabs(points.num[j * D + d]);
    if (std::fabs(means[d] - m / sum) > 1e-9L * scale / sum + 1e-300L)
      return "the root's mean is not the weighted mean of the points (" + std::to_string(means[d]) +
             " against " + std::to_string(double(m / sum)) + ")";
  }
  return "";
}

std::string checkDensityValues(const Call& call, const mxArray* values) {
  // The density, the locations if any, the tolerance, then name-value pairs.
  const bool own = call.inputs.size() % 2 == 0;
  const size_t tolAt = own ? 1 : 2;
  const reference::Density dens = leavesOf(call.inputs[0]);
  const reference::Density at = own ? dens : locationsOf(call.inputs[1]);
  const double tol = std::max(0.0, number(call.inputs[tolAt]));
  const double absTol = optionValue(call, tolAt + 1, "AbsTol", 0.0);
  const bool log = optionValue(call, tolAt + 1, "Log", 0.0) != 0;
  const std::vector<double> v = embedded::doubles(values);
  // Leaving a point out divides by 1 - its weight: refused from weight 1 on.
  if (own)
    for (size_t k = 0; k < dens.N; ++k)
      if (dens.weights[k] >= 1)
        return "succeeded leaving out point " + std::to_string(k + 1) + " of weight >= 1";
  // The evaluation promises its tolerance for weights that are not negative,
  // of any sum. A density (or locations) with a full covariance holds
  // whitened points: its values are checked for being numbers only.
  const bool whitened =
      call.inputs[0].field("cholesky") != nullptr ||
      (!own && call.inputs[1].kind == Value::Struct && call.inputs[1].field("cholesky") != nullptr);
  const bool referenced =
      nonNegative(dens.weights) && std::isfinite(tol) && dens.N * at.N <= REFERENCE_PAIRS && !whitened;
  for (size_t k = 0; k < v.size(); ++k) {
    const double* y = at.points.data() + k * at.D;
    if (!referenced) {
      if (log ? std::isnan(v[k]) || v[k] == INFINITY : !std::isfinite(v[k]))
        return fuzz::at("values", k) + " is not " + (log ? "a log-density" : "finite");
      continue;
    }
    const long double exactLong =
        own ? densityLong(dens, y, k) / (1 - dens.weights[k]) : densityLong(dens, y);
    // Beyond the largest double the value is infinite.
    if (std::fabs(exactLong) > DBL_MAX) {
      if (!std::isinf(v[k]))
        return fuzz::at("values", k) + " is finite, the exact sum beyond the largest double";
      continue;
    }
    const double exact = double(exactLong);
    // Rounding at the edge of a kernel's support, as a fraction of the
    // largest value any kernel takes.
    long double peakLong = 0;
    for (size_t j = 0; j < dens.N; ++j)
      peakLong += dens.weights[j] * kernelLong(dens, j, dens.points.data() + j * dens.D);
    if (own) peakLong /= std::fabs(1 - dens.weights[k]);
    const double peak = double(std::fmin(peakLong, (long double)DBL_MAX));
    // A log value within tol of the log of the sum: its exponential within
    // expm1(tol) of the sum (the reference itself is not a log: values it
    // cannot hold are not checked).
    const double got = log ? std::exp(v[k]) : v[k];
    const double relative = log ? std::expm1(tol) : tol;
    if (log && (std::isnan(v[k]) || exact < 1e-280)) {
      if (std::isnan(v[k]) || v[k] == INFINITY) return fuzz::at("values", k) + " is not a log-density";
      continue;
    }
    // Values below the smallest normal double may lose their digits (the
    // kernels' normalising constants then exceed the largest double).
    if (!(std::fabs(got - exact) <= (relative + 1e-9) * std::fabs(exact) + absTol + 1e-12 * peak + DBL_MIN))
      return fuzz::at("values", k) + " is " + shortText(got) + ", the exact sum " + shortText(exact) +
             " (tolerance " + std::to_string(tol) + ", kernel " + std::to_string(dens.type) + ", " +
             (dens.bandwidths.size() == dens.D ? "shared" : "per-point") + " bandwidths)";
  }
  return "";
}

std::string checkNearest(const Call& call, const std::vector<embedded::Array>& out) {
  const reference::Density tree = leavesOf(call.inputs[0]);
  const Value& queries = call.inputs[1];
  const size_t k = size_t(number(call.inputs[2])), Q = queries.n, D = tree.D, N = tree.N;
  const std::vector<uint32_t> indices = embedded::uint32s(out[0].get());
  const std::vector<double> dists = out.size() > 1 ? embedded::doubles(out[1].get()) : std::vector<double>();
  const size_t found = std::min(k, N);
  for (size_t q = 0; q < Q; ++q) {
    // Squared distances in long double, whose range holds the squares of
    // any double's.
    std::vector<long double> d2(N, 0.0L);
    for (size_t j = 0; j < N; ++j)
      for (size_t d = 0; d < D; ++d) {
        const long double diff = (long double)tree.points[j * D + d] - queries.num[q * D + d];
        d2[j] += diff * diff;
      }
    std::vector<long double> sorted = d2;
    std::sort(sorted.begin(), sorted.end());
    const long double kth = std::sqrt(sorted[found - 1]);
    std::set<uint32_t> seen;
    for (size_t f = 0; f < k; ++f) {
      const uint32_t i = indices[q * k + f];
      if (f >= found) {
        if (i != 0) return "query " + std::to_string(q + 1) + ": an index where fewer than k points exist";
        continue;
      }
      if (i < 1 || i > N || !seen.insert(i).second)
        return "query " + std::to_string(q + 1) + ": indices are not distinct points";
      if (std::sqrt(d2[i - 1]) > kth * (1 + 1e-12))
        return "query " + std::to_string(q + 1) + ": a point farther than the k-th nearest";
    }
    // Row f of column q: the distance to the (f+1)-th nearest, Inf past N.
    for (size_t f = 0; f < k && !dists.empty(); ++f) {
      // As a double: a distance beyond the largest double is +Inf.
      const double want = f < found ? double(std::sqrt(sorted[f])) : INFINITY;
      const double got = dists[q * k + f];
      if (!(got == want || std::fabs(got - want) <= 1e-12 * want))
        return "query " + std::to_string(q + 1) + ": distance " + std::to_string(f + 1) + " is " +
               std::to_string(got) + ", brute force " + std::to_string(want);
    }
  }
  return "";
}

std::string checkSquaredDifference(const Call& call, const mxArray* value) {
  const reference::Density p1 = leavesOf(call.inputs[0]), p2 = leavesOf(call.inputs[1]);
  const double got = embedded::doubles(value)[0];
  // Products of weights beyond about 1e154 overflow, as the exact value does.
  long double largest = 0;
  for (const reference::Density* p : {&p1, &p2})
    for (double w : p->weights) largest = std::max(largest, (long double)std::fabs(w));
  if (largest > 1e150L) return "";
  if (!nonNegative(p1.weights) || !nonNegative(p2.weights) || p1.N * p2.N > REFERENCE_PAIRS)
    return std::isfinite(got) ? "" : "the value is not finite";
  // Each of the three terms within its relative tolerance of its exact value,
  // whatever the weights' scale; terms below 1e-300 (products of tiny
  // weights) are taken as rounding.
  const double tol = std::max(0.0, number(call.inputs[2]));  // a negative one asks for exact sums
  const double t11 = productIntegral(p1, p1), t22 = productIntegral(p2, p2), t12 = productIntegral(p1, p2);
  const double exact = t11 + t22 - 2 * t12;
  // (An infinite tolerance allows any finite value, also where every term
  // underflows to 0 and the product would be NaN.)
  const double terms = t11 + t22 + 2 * t12;
  const double allowed = terms > 0 ? (2 * tol + 1e-9) * terms : 0.0;
  if (!(std::fabs(got - exact) <= allowed + 1e-300) && !(std::isinf(tol) && std::isfinite(got)))
    return "the value is " + std::to_string(got) + ", the closed form " + std::to_string(exact);
  return "";
}

std::string checkGradientValues(const Call& call, const std::vector<embedded::Array>& out) {
  // The density, the locations if any, two tolerances and the kind, then pairs.
  const bool own = call.inputs.size() % 2 == 0;
  const reference::Density dens = leavesOf(call.inputs[0]);
  const reference::Density at = own ? dens : locationsOf(call.inputs[1]);
  // A full covariance: the leaves hold whitened points, not the locations'
  // coordinates, so where the density is positive is not known here.
  if (call.inputs[0].field("cholesky") != nullptr) return "";
  if (!nonNegative(dens.weights) || dens.N * at.N > REFERENCE_PAIRS) return "";
  for (size_t k = 0; k < at.N; ++k)
    if (!(densityLong(dens, at.points.data() + k * at.D, own ? k : size_t(-1)) > 1e-250L)) return "";
  // The terms take each density weight times a derivative: with weights
  // near the largest double they overflow (the help says so).
  for (double x : dens.weights)
    if (std::fabs(x) > 1e300) return "";
  // The terms scale with the locations' weights: near the largest double
  // their sums may overflow, as the exact values do.
  long double locationWeight = 0;
  for (double x : at.weights) locationWeight += std::fabs(x);
  if (locationWeight > 1e300L) return "";
  std::string problem = checkFinite(out[0].get(), "gradDensity");
  if (problem.empty() && out.size() > 1) problem = checkFinite(out[1].get(), "gradLocations");
  return problem;
}

std::string checkSampleValues(const Call& call, const std::vector<embedded::Array>& out) {
  if (std::string problem = checkFinite(out[0].get(), "samples"); !problem.empty()) return problem;
  if (out.size() < 2) return "";
  const std::vector<uint32_t> labels = embedded::uint32s(out[1].get());
  const Value& cells = call.inputs[0];
  const size_t rows = mxGetM(out[1].get());
  for (size_t k = 0; k < labels.size(); ++k) {
    const size_t N = size_t(number(*cells.cells[k % rows].field("N")));
    if (labels[k] < 1 || labels[k] > N) return at("labels", k) + " is not a point of its density";
  }
  return "";
}

std::string checkSimplexWeights(const Call& call, const mxArray* weights) {
  const std::vector<double> w = embedded::doubles(weights);
  const double method = call.inputs.size() == 3 ? std::trunc(number(call.inputs[2])) : 2;
  if (method != 2 && method != 3) {
    for (double x : w)
      if (x != 0) return "a method without a solver wrote weights";
    return "";
  }
  double sum = 0;
  for (size_t k = 0; k < w.size(); ++k) {
    if (!(w[k] >= 0) || !std::isfinite(w[k])) return at("weights", k) + " is off the simplex";
    sum += w[k];
  }
  if (!w.empty() && std::fabs(sum - 1) > 1e-9) return "the weights sum to " + std::to_string(sum);
  return "";
}

}  // namespace fuzz
