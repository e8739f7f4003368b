#include "treecore/grid/GridTransform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace grid {

namespace {

using index = BallTree::index;
constexpr double UNIT_ROUNDOFF = 0x1p-53;
// Subintervals of the central cell the nodal polynomial and the Lebesgue
// function are bounded on.
constexpr int CELL_PIECES = 4096;
// Width of the intervals the derivative envelope is bounded on.
constexpr double ENVELOPE_WIDTH = 1.0 / 64;

int firstNode(int P) { return -P / 2 + 1; }

// |He_P(t)| exp(-t^2/2), with its computation's rounding (long double, a
// short recurrence) covered by a relative margin.
long double hermiteGaussian(int P, long double t) {
  long double prev = 1, cur = t;
  if (P == 0) cur = 1;
  for (int n = 1; n < P; ++n) {
    const long double next = t * cur - n * prev;
    prev = cur;
    cur = next;
  }
  return std::fabs(cur) * std::exp(-t * t / 2) * (1 + 1e-9L);
}

// An upper bound on |He_P(t)| exp(-t^2/2) over [a, b] (0 <= a < b): by the
// exact expansion He_P(c + s) = sum_k C(P, k) He_k(c) s^(P - k) about the
// midpoint c, each term at its largest |s|, times the Gaussian at a.
long double intervalSup(int P, long double a, long double b) {
  const long double c = (a + b) / 2, r = (b - a) / 2;
  long double he[32];
  he[0] = 1;
  if (P >= 1) he[1] = c;
  for (int n = 1; n < P; ++n) he[n + 1] = c * he[n] - n * he[n - 1];
  long double sum = 0, binom = 1;
  for (int k = P; k >= 0; --k) {
    // binom = C(P, k), reached from C(P, P) = 1 downwards.
    sum += binom * std::fabs(he[k]) * std::pow(r, P - k);
    binom = binom * k / (P - k + 1);
  }
  return sum * std::exp(-a * a / 2) * (1 + 1e-9L);
}

// Beyond this point |He_P(t)| exp(-t^2/2) decreases: its derivative is
// -He_{P+1}(t) exp(-t^2/2), and every zero of He_{P+1} lies below
// sqrt(2 (2 (P + 1) + 1)) (the zeros of H_n lie below sqrt(2n + 1)).
double decreasingFrom(int P) { return std::sqrt(4.0 * P + 6.0) + 1.0; }

// The spacing, order and cut-off for a tolerance.
struct Plan {
  double delta = 0.25;  // node spacing, in bandwidths
  int P = 8;            // nodes per dimension of a stencil
  double cut = 7.0;     // cut-off radius, in bandwidths
};
bool planFor(double tol, Plan& plan) {
  if (tol >= 1e-4) {
    plan = {0.25, 8, 7.0};
    return true;
  }
  if (tol >= 1e-7) {
    plan = {1.0 / 6, 10, 8.0};
    return true;
  }
  return false;
}

double gauss(double t) { return std::exp(-t * t / 2); }

// A dense grid of up to three dimensions (unused ones of one node), x first.
struct Shape {
  std::array<size_t, 3> n{1, 1, 1};
  size_t size() const { return n[0] * n[1] * n[2]; }
  size_t stride(int axis) const { return axis == 0 ? 1 : axis == 1 ? n[0] : n[0] * n[1]; }
};

// out (+)= in convolved along `axis` with taps[r + k], k = -r .. r (zero
// beyond the grid), each output summed over k in ascending order. Only the
// lines whose coordinates after `axis` lie in [from, to] are computed, and
// only their input in [from, to] along `axis` is read (the input is zero
// elsewhere; the other lines' outputs are left as they are). A block
// of one line's nodes is taken through every tap at once: for each tap, one
// contiguous multiply-add over the block.
void pass(const std::vector<double>& in, std::vector<double>& out, const Shape& s, int axis,
          const std::vector<double>& taps, bool accumulate, const std::array<size_t, 3>& from,
          const std::array<size_t, 3>& to, unsigned threads = 1) {
  constexpr size_t CHUNK = 256;
  const long r = long(taps.size() / 2);
  const size_t st = s.stride(axis), L = s.n[size_t(axis)];
  if (!accumulate) std::fill(out.begin(), out.end(), 0.0);
  // The lines: coordinates after `axis` (at most two), each in its range.
  const size_t a1 = size_t(axis) + 1, a2 = size_t(axis) + 2;
  const size_t lo1 = a1 < 3 ? from[a1] : 0, hi1 = a1 < 3 ? to[a1] : 0;
  const size_t lo2 = a2 < 3 ? from[a2] : 0, hi2 = a2 < 3 ? to[a2] : 0;
  const size_t n1 = a1 < 3 ? s.n[a1] : 1;
  // The lines, shared out over the threads (each line's outputs its own).
  const size_t w1 = hi1 - lo1 + 1, lines = (hi2 - lo2 + 1) * w1;
  const size_t grain = parallel::grainFor(double(L * st * taps.size()), 4e6);
  parallel::forRange(lines, grain, threads, [&](size_t begin, size_t end) {
    for (size_t line = begin; line < end; ++line) {
      const size_t i2 = lo2 + line / w1, i1 = lo1 + line % w1;
      const size_t base = (i2 * n1 + i1) * L * st;
      // Within the line: m along the axis, i over the st nodes before it,
      // node m st + i; chunks of i for axes above the first, the whole line
      // for the first.
      const size_t chunk = st == 1 ? L : std::min(st, CHUNK);
      for (size_t i0 = 0; i0 < st; i0 += chunk) {
        const size_t width = std::min(chunk, st - i0);
        for (long k = -r; k <= r; ++k) {
          const double c = taps[size_t(r + k)];
          const long inLo = long(from[size_t(axis)]), inHi = long(to[size_t(axis)]);
          const size_t mLo = size_t(std::max(inLo - k, 0L)),
                       mHi = size_t(std::max(0L, std::min(inHi + 1 - k, long(L))));
          if (st == 1) {
            double* dst = out.data() + base;
            const double* src = in.data() + base + k;
            for (size_t m = mLo; m < mHi; ++m) dst[m] += c * src[m];
            continue;
          }
          for (size_t m = mLo; m < mHi; ++m) {
            double* dst = out.data() + base + m * st + i0;
            const double* src = in.data() + base + size_t(long(m) + k) * st + i0;
            for (size_t i = 0; i < width; ++i) dst[i] += c * src[i];
          }
        }
      }
    }
  });
}
void pass(const std::vector<double>& in, std::vector<double>& out, const Shape& s, int axis,
          const std::vector<double>& taps, bool accumulate) {
  pass(in, out, s, axis, taps, accumulate, {0, 0, 0}, {s.n[0] - 1, s.n[1] - 1, s.n[2] - 1});
}

// The Lagrange weights of P equispaced nodes (firstNode(P) ..) at f.
struct Lagrange {
  int P = 1;
  std::vector<double> inverseDenominators;
  explicit Lagrange(int order) : P(order), inverseDenominators(size_t(order), 1.0) {
    for (int k = 0; k < P; ++k) {
      double d = 1.0;
      for (int m = 0; m < P; ++m)
        if (m != k) d *= double(k - m);
      inverseDenominators[size_t(k)] = 1.0 / d;
    }
  }
  void at(double f, double* L) const {
    if (P == 1) {
      L[0] = 1.0;
      return;
    }
    const int j0 = firstNode(P);
    double pre[32], suf[32];
    pre[0] = 1.0;
    for (int k = 1; k < P; ++k) pre[k] = pre[k - 1] * (f - double(j0 + k - 1));
    suf[P - 1] = 1.0;
    for (int k = P - 2; k >= 0; --k) suf[k] = suf[k + 1] * (f - double(j0 + k + 1));
    for (int k = 0; k < P; ++k) L[k] = pre[k] * suf[k] * inverseDenominators[size_t(k)];
  }
};

// The few locations the grid does not certify: summed directly over every
// point (the compensated block sums: within a relative 1e-13 or so of the
// exact sum for non-negative weights, far tails included), which costs less
// than the series method's set-up of the density below this many.
constexpr size_t MOST_DIRECT = 512;

// Direct sums at the locations at `which` (leaf slots), into out; leaving
// one out, each location's own point has weight 0 in its sum.
void directAt(const BallTreeDensity& density, const BallTree& locations, const std::vector<index>& which,
              double* out, const Settings& s, double Z) {
  const size_t D = density.D, N = density.N, first = density.lower[0];
  std::vector<double> pts(D * N), w(N), scale(D), loc(D * which.size()), sums(which.size(), 0.0);
  for (size_t j = 0; j < N; ++j) {
    for (size_t d = 0; d < D; ++d) pts[d * N + j] = density.centerOf(index(first + j))[d];
    w[j] = density.weights[first + j];
  }
  for (size_t d = 0; d < D; ++d) scale[d] = 1 / (2 * density.bandwidthMaxOf(0)[d]);
  for (size_t q = 0; q < which.size(); ++q)
    for (size_t d = 0; d < D; ++d) loc[d * which.size() + q] = locations.centerOf(which[q])[d];
  if (!s.leaveOneOut) {
    dt::blockSumGaussian(D, pts.data(), N, w.data(), N, scale.data(), 0, loc.data(), which.size(),
                         which.size(), sums.data());
  } else {
    for (size_t q = 0; q < which.size(); ++q) {
      const size_t own = which[q] - first;
      const double kept = w[own];
      w[own] = 0.0;
      dt::blockSumGaussian(D, pts.data(), N, w.data(), N, scale.data(), 0, loc.data() + q, which.size(), 1,
                           &sums[q]);
      w[own] = kept;
    }
  }
  for (size_t q = 0; q < which.size(); ++q) {
    double value = sums[q] / Z;
    if (s.leaveOneOut) value /= (1 - locations.weights[which[q]]);
    out[locations.perm[which[q]]] = value;
  }
}

// Series evaluation of the locations at `which` (leaf slots), into out.
void seriesAt(const BallTreeDensity& density, const BallTree& locations, const std::vector<index>& which,
              double* out, const Settings& s) {
  if (which.empty()) return;
  series::Settings settings{s.tol, s.absTol, s.threads};
  if (s.leaveOneOut) {
    // Each point left out of its own sum needs the density's own slots.
    settings.leaveOneOut = true;
    std::vector<double> all(locations.N);
    series::evaluate(density, locations, all.data(), settings);
    for (index i : which) out[locations.perm[i]] = all[locations.perm[i]];
    return;
  }
  const size_t D = locations.D;
  std::vector<double> points(D * which.size()), w(which.size(), 1.0 / double(which.size()));
  for (size_t k = 0; k < which.size(); ++k)
    std::copy_n(locations.centerOf(which[k]), D, points.begin() + long(k * D));
  BallTreeStorage subset = BallTreeStorage::build(index(D), index(which.size()), points.data(), w.data());
  const BallTree tree = subset.view();
  std::vector<double> values(which.size());
  series::evaluate(density, tree, values.data(), settings);
  for (size_t k = 0; k < which.size(); ++k) out[locations.perm[which[k]]] = values[k];
}

}  // namespace

namespace {
// The largest over the cell's pieces [a, b] of bound(a, b, j0), each piece's
// bound a product of every factor's largest modulus there (|x - j| is
// largest at an end), with a margin for the products' rounding.
template <class Bound>
double largestOverCell(int P, const Bound& bound) {
  double best = 0.0;
  for (int piece = 0; piece < CELL_PIECES; ++piece) {
    const double a = double(piece) / CELL_PIECES, b = double(piece + 1) / CELL_PIECES;
    const auto factor = [&](int j) { return std::max(std::fabs(a - j), std::fabs(b - j)); };
    best = std::max(best, bound(factor, firstNode(P)));
  }
  return best * (1 + 1e-12);
}
}  // namespace

double nodalMaximum(int P) {
  return largestOverCell(P, [P](const auto& factor, int j0) {
    double prod = 1.0;
    for (int j = j0; j < j0 + P; ++j) prod *= factor(j);
    return prod;
  });
}

double lebesgueConstant(int P) {
  return largestOverCell(P, [P](const auto& factor, int j0) {
    double sum = 0.0;
    for (int k = j0; k < j0 + P; ++k) {
      double prod = 1.0;
      for (int j = j0; j < j0 + P; ++j)
        if (j != k) prod *= factor(j) / std::fabs(double(k - j));
      sum += prod;
    }
    return sum;
  });
}

double derivativeEnvelope(int P, double u) {
  const double T0 = decreasingFrom(P);
  u = std::fabs(u);
  if (u >= T0) return double(hermiteGaussian(P, u));
  long double best = hermiteGaussian(P, T0);
  for (double a = u; a < T0; a += ENVELOPE_WIDTH)
    best = std::max(best, intervalSup(P, a, std::min(a + ENVELOPE_WIDTH, T0)));
  return double(best);
}

bool applies(const BallTreeDensity& density, double tol) {
  Plan plan;
  return kernels::hasGridTransform(density.type) && density.variableBandwidth == 0 && density.D >= 1 &&
         density.D <= 3 && density.N > 0 && planFor(tol, plan);
}

Stats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out, const Settings& s) {
  Stats stats;
  const auto wholeSeries = [&] {
    series::Settings settings{s.tol, s.absTol, s.threads};
    settings.leaveOneOut = s.leaveOneOut;
    series::evaluate(density, locations, out, settings);
    stats.fallbacks = locations.N;
    return stats;
  };
  Plan plan;
  if (!applies(density, s.tol) || !planFor(s.tol, plan)) return wholeSeries();
  const int D = int(density.D);
  const double delta = plan.delta;
  const int P = plan.P;
  const long r = long(std::floor(plan.cut / delta));
  const long reach = r + P;  // the bound tables' offsets; beyond, the grid kernel is 0
  const index first = density.lower[0], last = density.upper[0];

  // Scaled coordinates u = (x - origin) / (sqrt(v) delta), in node units.
  std::array<double, 3> origin{0, 0, 0}, step{1, 1, 1};
  std::array<long, 3> lo{0, 0, 0}, P_{1, 1, 1};
  Shape shape;
  const double* variance = density.bandwidthMaxOf(0);
  double logNodes = 0.0;
  for (int d = 0; d < D; ++d) {
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    for (index i = first; i <= last; ++i) {
      const double x = density.centerOf(i)[d];
      mn = std::min(mn, x);
      mx = std::max(mx, x);
    }
    step[size_t(d)] = std::sqrt(variance[d]) * delta;
    if (!std::isfinite(mn) || !std::isfinite(mx) || !(step[size_t(d)] > 0) || !std::isfinite(step[size_t(d)]))
      return wholeSeries();
    origin[size_t(d)] = mn;
    const double cells = std::floor((mx - mn) / step[size_t(d)]);
    if (!(cells < 1e8)) return wholeSeries();
    // The grid holds the sources' stencils and the stencils of the locations
    // within the bound's reach of a source cell: a location beyond it, in
    // any dimension, is the grid kernel's 0 from every point, and its bound
    // the far term. Outputs elsewhere are never read, so the passes stop at
    // the grid's edges.
    double tmin = 0.0, tmax = cells;
    const double clampLo = -double(reach) - 1, clampHi = cells + double(reach) + 1;
    for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
      const double u = (locations.centerOf(i)[d] - mn) / step[size_t(d)];
      if (!std::isfinite(u)) continue;
      const double c = std::floor(std::min(std::max(u, clampLo), clampHi));
      tmin = std::min(tmin, c);
      tmax = std::max(tmax, c);
    }
    lo[size_t(d)] = long(std::max(tmin, -double(reach))) + firstNode(P);
    const long hi = long(std::min(tmax, cells + double(reach))) + P / 2;
    shape.n[size_t(d)] = size_t(hi - lo[size_t(d)] + 1);
    P_[size_t(d)] = P;
    logNodes += std::log(double(shape.n[size_t(d)]));
  }
  // Two grids of doubles at the peak (the passes), and the bound's coarse
  // grids.
  if (logNodes > std::log(double(s.memoryCap) / (2.5 * sizeof(double)))) return wholeSeries();
  const size_t nodes = shape.size();
  stats.applied = true;
  stats.gridNodes = nodes;
  stats.spacing = delta;
  stats.order = P;
  // The bound is taken on blocks of BLOCK cells a dimension: its tables are
  // the largest of the cells' tables over the offsets two blocks' cells can
  // have, a valid bound for every cell in them.
  constexpr long BLOCK = 4;
  Shape coarse;
  for (int d = 0; d < D; ++d) coarse.n[size_t(d)] = (shape.n[size_t(d)] + BLOCK - 1) / BLOCK;
  const auto blockOf = [&](const std::array<size_t, 3>& cell) {
    size_t at = 0;
    for (int d = 0; d < D; ++d) at += cell[size_t(d)] / size_t(BLOCK) * coarse.stride(d);
    return at;
  };

  const Lagrange lagrange(P);
  // The cell of u and the place in it.
  struct Place {
    std::array<size_t, 3> cell{0, 0, 0};      // grid index of the cell's node
    std::array<std::array<double, 16>, 3> L;  // set where used
    bool inside = true;
  };
  const auto placeOf = [&](const double* x, Place& p) {
    for (int d = 0; d < 3; ++d) {
      if (d >= D) {
        p.L[size_t(d)][0] = 1.0;
        continue;
      }
      const double u = (x[d] - origin[size_t(d)]) / step[size_t(d)];
      const double c = std::floor(u);
      const double firstStencil = c + firstNode(P) - double(lo[size_t(d)]);
      if (!(firstStencil >= 0 && firstStencil + P <= double(shape.n[size_t(d)]))) {
        p.inside = false;
        return;
      }
      p.cell[size_t(d)] = size_t(c - double(lo[size_t(d)]));
      lagrange.at(u - c, p.L[size_t(d)].data());
    }
  };
  const auto stencilStart = [&](const Place& p, int d) {
    return d < D ? p.cell[size_t(d)] - size_t(-firstNode(P)) : size_t(0);
  };

  // Spreading: the node charges and the cells' absolute weights.
  std::vector<double> charges(nodes, 0.0), cellWeights(coarse.size(), 0.0);
  double absoluteWeight = 0.0;
  std::array<size_t, 3> sourceFrom{0, 0, 0}, sourceTo{0, 0, 0};
  for (int d = 0; d < D; ++d) sourceFrom[size_t(d)] = shape.n[size_t(d)];
  for (index i = first; i <= last; ++i) {
    Place p;
    placeOf(density.centerOf(i), p);
    for (int d = 0; d < D; ++d) {
      sourceFrom[size_t(d)] = std::min(sourceFrom[size_t(d)], stencilStart(p, d));
      sourceTo[size_t(d)] = std::max(sourceTo[size_t(d)], stencilStart(p, d) + size_t(P) - 1);
    }
    const double w = density.weights[i];
    absoluteWeight += std::fabs(w);
    cellWeights[blockOf(p.cell)] += std::fabs(w);
    const size_t s0 = stencilStart(p, 0), s1 = stencilStart(p, 1), s2 = stencilStart(p, 2);
    for (long k2 = 0; k2 < P_[2]; ++k2)
      for (long k1 = 0; k1 < P_[1]; ++k1) {
        const double w12 = w * p.L[2][size_t(k2)] * p.L[1][size_t(k1)];
        double* row =
            charges.data() + (s2 + size_t(k2)) * shape.stride(2) + (s1 + size_t(k1)) * shape.stride(1) + s0;
        for (long k0 = 0; k0 < P_[0]; ++k0) row[k0] += w12 * p.L[0][size_t(k0)];
      }
  }

  // The convolution, one pass a dimension, then the values at the locations.
  {
    std::vector<double> taps(size_t(2 * r + 1));
    for (long k = -r; k <= r; ++k) taps[size_t(r + k)] = gauss(double(k) * delta);
    std::vector<double> other(nodes);
    // Pass d reads charges spread along the axes after d only over the
    // sources' stencils: the lines outside them are zero.
    std::array<size_t, 3> to{shape.n[0] - 1, shape.n[1] - 1, shape.n[2] - 1};
    for (int d = 0; d < D; ++d) {
      pass(charges, other, shape, d, taps, false, sourceFrom, sourceTo, s.threads);
      charges.swap(other);
      sourceFrom[size_t(d)] = 0;
      sourceTo[size_t(d)] = to[size_t(d)];
    }
  }
  const index M0 = locations.lower[0], M1 = locations.upper[0];
  std::vector<double> sums(size_t(M1 - M0 + 1), 0.0);
  std::vector<size_t> cellOf(sums.size(), size_t(-1));
  // The locations' values, shared out over the threads.
  parallel::forRange(
      sums.size(), parallel::grainFor(std::pow(double(P), D), 4e6), s.threads, [&](size_t begin, size_t end) {
        for (index i = M0 + index(begin); i < M0 + index(end); ++i) {
          Place p;
          placeOf(locations.centerOf(i), p);
          if (!p.inside) continue;
          const size_t s0 = stencilStart(p, 0), s1 = stencilStart(p, 1), s2 = stencilStart(p, 2);
          double v2 = 0.0;
          for (long k2 = 0; k2 < P_[2]; ++k2) {
            double v1 = 0.0;
            for (long k1 = 0; k1 < P_[1]; ++k1) {
              const double* row = charges.data() + (s2 + size_t(k2)) * shape.stride(2) +
                                  (s1 + size_t(k1)) * shape.stride(1) + s0;
              double v0 = 0.0;
              for (long k0 = 0; k0 < P_[0]; ++k0) v0 += p.L[0][size_t(k0)] * row[k0];
              v1 += p.L[1][size_t(k1)] * v0;
            }
            v2 += p.L[2][size_t(k2)] * v1;
          }
          sums[i - M0] = v2;
          cellOf[i - M0] = blockOf(p.cell);
        }
      });
  std::vector<double>().swap(charges);

  // The bound's tables over cell offsets -reach .. reach, the same in every
  // dimension: K the exact kernel's largest value, E the grid kernel's error,
  // U = K + E the grid kernel's largest modulus, G the largest modulus of the
  // terms the grid sums (for the rounding).
  const double lebesgue = lebesgueConstant(P), nodal = nodalMaximum(P);
  double factorial = 1.0;
  for (int k = 2; k <= P; ++k) factorial *= k;
  const double interpolationScale = std::pow(delta, P) * nodal / factorial * (1 + 1e-12);
  // The coordinates' rounding: each scaled coordinate within 4u of its
  // extent, a separation within twice that, in bandwidths.
  double extent = 0.0;
  for (int d = 0; d < D; ++d) extent = std::max(extent, double(shape.n[size_t(d)]) + double(-lo[size_t(d)]));
  const double shift = 8.0 * UNIT_ROUNDOFF * extent * delta;
  const auto slope = [](double t) { return t >= 1 ? t * gauss(t) : std::exp(-0.5); };
  std::vector<double> envelope(size_t(reach + 2));
  {
    // Env at k delta from interval bounds on [0, T0] and their suffix maxima.
    const double T0 = decreasingFrom(P);
    const int pieces = 16;
    const double width = delta / pieces;
    const long count = long(std::ceil(T0 / width));
    std::vector<long double> tail(size_t(count + 1));
    tail[size_t(count)] = hermiteGaussian(P, T0);
    for (long i = count - 1; i >= 0; --i)
      tail[size_t(i)] = std::max(
          tail[size_t(i + 1)],
          intervalSup(P, i * (long double)width, std::min((i + 1) * (long double)width, (long double)T0)));
    for (long k = 0; k < long(envelope.size()); ++k) {
      const double u = double(k) * delta;
      envelope[size_t(k)] = u >= T0 ? double(hermiteGaussian(P, u)) : double(tail[size_t(k * pieces)]);
    }
  }
  const size_t taps = size_t(2 * reach + 1);
  std::vector<double> fK(taps), fE(taps), fU(taps), fG(taps);
  for (long n = -reach; n <= reach; ++n) {
    const long a = std::labs(n);
    const double dmin = double(std::max(0L, a - 1)) * delta;
    const long g1 = std::max(0L, a - P / 2), g2 = std::max(0L, a - P + 1);
    const double K = gauss(std::max(0.0, dmin - 0.01)) * (1 + 1e-12);
    double E = interpolationScale * (envelope[size_t(g1)] + lebesgue * envelope[size_t(g2)]);
    if (a + P - 1 > r) E += lebesgue * lebesgue * gauss(double(r + 1) * delta - 0.01);
    E += shift * slope(std::max(0.0, dmin - 0.01));
    const size_t k = size_t(n + reach);
    fK[k] = K;
    fE[k] = E;
    fU[k] = K + E;
    fG[k] = lebesgue * lebesgue * gauss(std::max(0.0, double(g2) * delta - 0.01)) * (1 + 1e-12);
  }
  // Blocks B apart hold cells B x BLOCK - (BLOCK - 1) .. B x BLOCK + (BLOCK -
  // 1) apart; offsets beyond the reach are the far term's.
  const long blockReach = (reach + BLOCK - 1) / BLOCK;
  const size_t blockTaps = size_t(2 * blockReach + 1);
  std::vector<double> tK(blockTaps, 0.0), tE(blockTaps, 0.0), tU(blockTaps, 0.0), tG(blockTaps, 0.0);
  for (long b = -blockReach; b <= blockReach; ++b)
    for (long n = b * BLOCK - (BLOCK - 1); n <= b * BLOCK + (BLOCK - 1); ++n) {
      if (n < -reach || n > reach) continue;
      const size_t k = size_t(b + blockReach), f = size_t(n + reach);
      tK[k] = std::max(tK[k], fK[f]);
      tE[k] = std::max(tE[k], fE[f]);
      tU[k] = std::max(tU[k], fU[f]);
      tG[k] = std::max(tG[k], fG[f]);
    }
  // sum_d (prod_{e<d} U) E_d (prod_{e>d} K), by one sweep over the axes that
  // carries the terms begun (S) and the all-U product (T).
  std::vector<double> S(coarse.size()), T(coarse.size()), work(coarse.size());
  pass(cellWeights, S, coarse, 0, tE, false);
  if (D > 1) pass(cellWeights, T, coarse, 0, tU, false);
  for (int d = 1; d < D; ++d) {
    pass(S, work, coarse, d, tK, false);
    pass(T, work, coarse, d, tE, true);
    S.swap(work);
    if (d + 1 < D) {
      pass(T, work, coarse, d, tU, false);
      T.swap(work);
    }
  }
  // The sums of the terms' absolute values, for the rounding.
  pass(cellWeights, T, coarse, 0, tG, false);
  for (int d = 1; d < D; ++d) {
    pass(T, work, coarse, d, tG, false);
    T.swap(work);
  }
  std::vector<double>().swap(work);
  std::vector<double>().swap(cellWeights);
  const double K = double(density.N) + double(D) * double(6 * P + 2 * r + 16) + 16.0;
  const double gamma = K * UNIT_ROUNDOFF / (1 - K * UNIT_ROUNDOFF);
  const double far = absoluteWeight * gauss(double(reach) * delta - 0.01);
  const double inflate = 1 + 1e-8 + 4 * gamma;

  double Z = 1.0;
  for (int d = 0; d < D; ++d) Z *= std::sqrt(2 * M_PI * variance[d]);
  std::vector<index> uncertified;
  for (index i = M0; i <= M1; ++i) {
    const size_t c = cellOf[i - M0];
    const double* x = locations.centerOf(i);
    bool finite = true;
    for (int d = 0; d < D; ++d) finite = finite && std::isfinite(x[d]);
    double value = sums[i - M0];
    double bound = (c == size_t(-1) ? 0.0 : S[c] + gamma * T[c]) + far;
    bound *= inflate;
    double divisor = Z;
    if (s.leaveOneOut) {
      const double own = locations.weights[i];
      bound += 2 * UNIT_ROUNDOFF * (std::fabs(value) + std::fabs(own));
      value -= own;
      divisor *= (1 - own);
    }
    value /= divisor;
    bound = bound / std::fabs(divisor) + 8 * UNIT_ROUNDOFF * std::fabs(value);
    const bool certified =
        finite && std::isfinite(value) && bound <= s.tol * (std::fabs(value) - bound) + s.absTol;
    out[locations.perm[i]] = value;
    if (s.gridValues != nullptr) s.gridValues[locations.perm[i]] = value;
    if (s.gridBounds != nullptr)
      s.gridBounds[locations.perm[i]] = finite ? bound : std::numeric_limits<double>::infinity();
    if (certified)
      ++stats.certified;
    else
      uncertified.push_back(i);
  }
  stats.fallbacks = uncertified.size();
  if (uncertified.size() <= MOST_DIRECT)
    directAt(density, locations, uncertified, out, s, Z);
  else
    seriesAt(density, locations, uncertified, out, s);
  return stats;
}

}  // namespace grid
