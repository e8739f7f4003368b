#include "treecore/grid/GridTransform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "treecore/grid/GridKernels.h"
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
// beyond the grid), each output summed over k in ascending order: the
// bound's passes over the coarse grid of blocks.
void boundPass(const std::vector<double>& in, std::vector<double>& out, const Shape& s, int axis,
               const std::vector<double>& taps, bool accumulate, unsigned threads) {
  const long r = long(taps.size() / 2);
  const size_t st = s.stride(axis), L = s.n[size_t(axis)], lines = s.size() / L / st;
  parallel::forRange(lines * L, parallel::grainFor(double(st * taps.size()), 1e5), threads,
                     [&](size_t begin, size_t end) {
                       for (size_t item = begin; item < end; ++item) {
                         const size_t line = item / L, m = item % L;
                         double* dst = out.data() + (line * L + m) * st;
                         if (!accumulate) std::fill_n(dst, st, 0.0);
                         for (long k = std::max(-r, -long(m)); k <= std::min(r, long(L) - 1 - long(m)); ++k) {
                           const double c = taps[size_t(r + k)];
                           const double* src = in.data() + (line * L + size_t(long(m) + k)) * st;
                           for (size_t i = 0; i < st; ++i) dst[i] += c * src[i];
                         }
                       }
                     });
}

// out = in convolved along `axis` with taps[r + k], k = -r .. r (zero beyond
// the grid), by the dispatched loops. Only the lines whose coordinates after
// `axis` lie in [from, to] are computed, and only their input in [from, to]
// along `axis` is read (the input is zero elsewhere; the other lines'
// outputs are zero). The lines, and the columns of the later axes' lines in
// chunks, are shared out over the threads; each output is computed the same
// way whatever the split.
void gridPass(const double* in, double* out, const Shape& s, int axis, const std::vector<double>& taps,
              const std::array<size_t, 3>& from, const std::array<size_t, 3>& to, unsigned threads) {
  constexpr size_t COLUMNS = 512;
  const GridKernels& kernels = gridKernels();
  const long r = long(taps.size() / 2);
  const size_t st = s.stride(axis), L = s.n[size_t(axis)];
  const size_t a1 = size_t(axis) + 1, a2 = size_t(axis) + 2;
  const size_t lo1 = a1 < 3 ? from[a1] : 0, hi1 = a1 < 3 ? to[a1] : 0;
  const size_t lo2 = a2 < 3 ? from[a2] : 0, hi2 = a2 < 3 ? to[a2] : 0;
  const size_t n1 = a1 < 3 ? s.n[a1] : 1, n2 = a2 < 3 ? s.n[a2] : 1;
  const size_t lines = n1 * n2;
  const size_t chunks = st == 1 ? 1 : (st + COLUMNS - 1) / COLUMNS;
  const long inLo = long(from[size_t(axis)]), inHi = long(to[size_t(axis)]);
  const size_t grain = parallel::grainFor(double(L * std::min(st, COLUMNS) * taps.size()), 4e6);
  parallel::forRange(lines * chunks, grain, threads, [&](size_t begin, size_t end) {
    std::vector<double> buffer(st == 1 ? L + taps.size() + 64 : 0);
    for (size_t item = begin; item < end; ++item) {
      if (parallel::stopRequested()) return;
      const size_t line = item / chunks, chunk = item % chunks;
      const size_t i2 = line / n1, i1 = line % n1;
      const size_t base = line * L * st;
      const size_t i0 = chunk * COLUMNS, width = st == 1 ? 1 : std::min(COLUMNS, st - i0);
      if (i1 < lo1 || i1 > hi1 || i2 < lo2 || i2 > hi2) {
        for (size_t m = 0; m < L; ++m) std::fill_n(out + base + m * st + i0, width, 0.0);
        continue;
      }
      if (st == 1) {
        kernels.line(in + base, out + base, L, taps.data(), r, inLo, inHi, buffer.data());
        continue;
      }
      kernels.columns(in + base + i0, out + base + i0, L, st, width, taps.data(), r, inLo, inHi);
    }
  });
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

// Points or locations placed at once.
constexpr size_t PLACES = 64;

// Direct sums at the locations at `which` (leaf slots), into out; leaving
// one out, each location's own point has weight 0 in its sum.
void directAt(const BallTreeDensity& density, const BallTree& locations, const std::vector<index>& which,
              double* out, const Settings& s, double Z) {
  if (which.empty()) return;
  const size_t D = density.D, N = density.N, first = density.lower[0];
  std::vector<double> pts(D * N), w(N), scale(D), loc(D * which.size()), sums(which.size(), 0.0);
  parallel::forRange(N, 65536, s.threads, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      for (size_t d = 0; d < D; ++d) pts[d * N + j] = density.centerOf(index(first + j))[d];
      w[j] = density.weights[first + j];
    }
  });
  for (size_t d = 0; d < D; ++d) scale[d] = 1 / (2 * density.bandwidthMaxOf(0)[d]);
  for (size_t q = 0; q < which.size(); ++q)
    for (size_t d = 0; d < D; ++d) loc[d * which.size() + q] = locations.centerOf(which[q])[d];
  // The locations shared out over the threads, in groups of a multiple of 16
  // (each sum the same bits however the locations are split); leaving one
  // out, each group on its own copy of the weights.
  const size_t GROUP = std::max<size_t>(16, (which.size() / (2 * std::max(1u, s.threads)) + 15) / 16 * 16);
  const size_t groups = (which.size() + GROUP - 1) / GROUP;
  parallel::forRange(groups, parallel::grainFor(double(GROUP * N), 2e6), s.threads,
                     [&](size_t begin, size_t end) {
                       std::vector<double> own(s.leaveOneOut ? w : std::vector<double>());
                       for (size_t g = begin; g < end; ++g) {
                         if (parallel::stopRequested()) return;
                         const size_t q0 = g * GROUP, n = std::min(GROUP, which.size() - q0);
                         if (!s.leaveOneOut) {
                           dt::blockSumGaussian(D, pts.data(), N, w.data(), N, scale.data(), 0,
                                                loc.data() + q0, which.size(), n, sums.data() + q0);
                           continue;
                         }
                         for (size_t q = q0; q < q0 + n; ++q) {
                           const size_t slot = which[q] - first;
                           own[slot] = 0.0;
                           dt::blockSumGaussian(D, pts.data(), N, own.data(), N, scale.data(), 0,
                                                loc.data() + q, which.size(), 1, &sums[q]);
                           own[slot] = w[slot];
                         }
                       }
                     });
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

namespace {

// The bound's tables over block offsets, the same in every dimension: K the
// exact kernel's largest value, E the grid kernel's error, U = K + E the
// grid kernel's largest modulus, G the largest modulus of the terms the grid
// sums (for the rounding).
struct BoundTables {
  std::vector<double> K, E, U, G;
  int D = 1, P = 8;
  long r = 0;
  // The rounding's gamma_K for N points: each term through at most K
  // roundings (the spreading's Lagrange weights and products, N additions at
  // a node, each pass's 2 r + 2, the interpolation's weights, products and
  // its P^D additions).
  double gamma(size_t N) const {
    const double k = double(N) + double(D) * double(6 * P + 2 * r + 16) + std::pow(double(P), D) + 16.0;
    return k * UNIT_ROUNDOFF / (1 - k * UNIT_ROUNDOFF);
  }
};

// The constants of order P (0: the Lebesgue constant, 1: the nodal
// maximum) and the derivative envelope at k delta for k <= reach + 1, each
// computed once per process.
std::mutex cacheMutex;
double cachedConstant(int P, int which) {
  static std::map<std::pair<int, int>, double> cache;
  const std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = cache.find({P, which});
  if (found != cache.end()) return found->second;
  const double value = which == 0 ? lebesgueConstant(P) : nodalMaximum(P);
  cache[{P, which}] = value;
  return value;
}
const std::vector<double>& envelopeTable(int P, double delta, long reach) {
  static std::map<std::tuple<int, double, long>, std::vector<double>> cache;
  const std::lock_guard<std::mutex> lock(cacheMutex);
  std::vector<double>& envelope = cache[{P, delta, reach}];
  if (!envelope.empty()) return envelope;
  envelope.resize(size_t(reach + 2));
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
  return envelope;
}

// The tables for order P, spacing delta, a cut-off of r nodes, the tables'
// reach in cells, blocks of `block` cells, and scaled coordinates of modulus
// at most `extent` nodes.
BoundTables boundTables(int D, int P, double delta, long r, long reach, long block, double extent) {
  const double lebesgue = cachedConstant(P, 0), nodal = cachedConstant(P, 1);
  double factorial = 1.0;
  for (int k = 2; k <= P; ++k) factorial *= k;
  const double interpolationScale = std::pow(delta, P) * nodal / factorial * (1 + 1e-12);
  // The coordinates' rounding: each scaled coordinate within 4u of its
  // extent, a separation within twice that, in bandwidths.
  const double shift = 8.0 * UNIT_ROUNDOFF * extent * delta;
  const auto slope = [](double t) { return t >= 1 ? t * gauss(t) : std::exp(-0.5); };
  const std::vector<double>& envelope = envelopeTable(P, delta, reach);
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
  // Blocks B apart hold cells B x block - (block - 1) .. B x block + (block -
  // 1) apart; offsets beyond the reach are the far term's.
  const long blockReach = (reach + block - 1) / block;
  const size_t blockTaps = size_t(2 * blockReach + 1);
  BoundTables t;
  t.D = D;
  t.P = P;
  t.r = r;
  t.K.assign(blockTaps, 0.0);
  t.E = t.U = t.G = t.K;
  for (long b = -blockReach; b <= blockReach; ++b)
    for (long n = b * block - (block - 1); n <= b * block + (block - 1); ++n) {
      if (n < -reach || n > reach) continue;
      const size_t k = size_t(b + blockReach), f = size_t(n + reach);
      t.K[k] = std::max(t.K[k], fK[f]);
      t.E[k] = std::max(t.E[k], fE[f]);
      t.U[k] = std::max(t.U[k], fU[f]);
      t.G[k] = std::max(t.G[k], fG[f]);
    }
  return t;
}

}  // namespace

namespace {

// The points' groups, each on a dense grid of its own: the points are split
// wherever, along some dimension, no point's cell lies in two or more
// consecutive bins of `reach` cells (the sides then more than 2 reach cells
// apart), and each side is split again until no such gap is left. A location
// is within the bound's reach of at most one group (reach cells in every
// dimension from its points' cells); the others are the far term's. The
// groups form a tree, whose inner nodes hold the dimension of their split and
// their children's cell ranges along it, which the locations go down.
struct Groups {
  struct Node {
    int dim = -1;      // the split's dimension; -1 for a group
    size_t group = 0;  // the group, for a leaf
    std::vector<long> lo, hi;
    std::vector<size_t> child;
  };
  struct Group {
    std::vector<uint32_t> points;                  // offsets from the density's first slot, in slot order
    std::array<long, 3> lo{0, 0, 0}, hi{0, 0, 0};  // the points' cell ranges
    std::vector<index> locations;                  // the locations within its reach, in slot order
  };
  std::vector<Node> nodes;
  std::vector<Group> groups;
};

// The groups of the points whose cells (dimension d of point j at cells[d N
// + j]) are given.
Groups groupsOf(const long* cells, size_t N, int D, long reach, unsigned threads) {
  Groups g;
  struct Pending {
    std::vector<uint32_t> points;
    size_t node;
  };
  std::vector<Pending> stack;
  {
    Pending all{std::vector<uint32_t>(N), 0};
    for (size_t j = 0; j < N; ++j) all.points[j] = uint32_t(j);
    g.nodes.emplace_back();
    stack.push_back(std::move(all));
  }
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    // The cells' range, in chunks over the threads.
    std::array<long, 3> lo{0, 0, 0}, hi{0, 0, 0};
    const size_t chunks = parallel::chunkCount(p.points.size(), 65536, threads);
    std::vector<std::array<long, 6>> ranges(chunks);
    parallel::forChunks(p.points.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
      for (int d = 0; d < D; ++d) {
        long a = std::numeric_limits<long>::max(), b = std::numeric_limits<long>::min();
        for (size_t k = begin; k < end; ++k) {
          a = std::min(a, cells[size_t(d) * N + p.points[k]]);
          b = std::max(b, cells[size_t(d) * N + p.points[k]]);
        }
        ranges[chunk][size_t(2 * d)] = a;
        ranges[chunk][size_t(2 * d + 1)] = b;
      }
    });
    for (int d = 0; d < D; ++d) {
      lo[size_t(d)] = std::numeric_limits<long>::max();
      hi[size_t(d)] = std::numeric_limits<long>::min();
      for (const std::array<long, 6>& range : ranges) {
        lo[size_t(d)] = std::min(lo[size_t(d)], range[size_t(2 * d)]);
        hi[size_t(d)] = std::max(hi[size_t(d)], range[size_t(2 * d + 1)]);
      }
    }
    bool split = false;
    for (int d = 0; d < D && !split; ++d) {
      const long bins = (hi[size_t(d)] - lo[size_t(d)]) / reach + 1;
      if (bins < 4) continue;
      // The occupied bins, in order.
      std::vector<long> occupied;
      if (size_t(bins) <= 65536) {
        // Each chunk's bins apart, then together.
        std::vector<char> used(size_t(bins) * chunks, 0);
        parallel::forChunks(p.points.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
          char* mine = used.data() + chunk * size_t(bins);
          for (size_t k = begin; k < end; ++k)
            mine[size_t((cells[size_t(d) * N + p.points[k]] - lo[size_t(d)]) / reach)] = 1;
        });
        for (size_t chunk = 1; chunk < chunks; ++chunk)
          for (long b = 0; b < bins; ++b) used[size_t(b)] |= used[chunk * size_t(bins) + size_t(b)];
        for (long b = 0; b < bins; ++b)
          if (used[size_t(b)]) occupied.push_back(b);
      } else if (size_t(bins) <= 4 * p.points.size() + 1024) {
        std::vector<char> used(size_t(bins), 0);
        for (uint32_t j : p.points) used[size_t((cells[size_t(d) * N + j] - lo[size_t(d)]) / reach)] = 1;
        for (long b = 0; b < bins; ++b)
          if (used[size_t(b)]) occupied.push_back(b);
      } else {
        for (uint32_t j : p.points) occupied.push_back((cells[size_t(d) * N + j] - lo[size_t(d)]) / reach);
        std::sort(occupied.begin(), occupied.end());
        occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
      }
      // Runs of occupied bins with at most one empty bin between them.
      std::vector<long> runStart{occupied[0]};
      for (size_t k = 1; k < occupied.size(); ++k)
        if (occupied[k] - occupied[k - 1] > 2) runStart.push_back(occupied[k]);
      if (runStart.size() < 2) continue;
      split = true;
      std::vector<Pending> parts(runStart.size());
      for (uint32_t j : p.points) {
        const long b = (cells[size_t(d) * N + j] - lo[size_t(d)]) / reach;
        const size_t part =
            size_t(std::upper_bound(runStart.begin(), runStart.end(), b) - runStart.begin()) - 1;
        parts[part].points.push_back(j);
      }
      Groups::Node& node = g.nodes[p.node];
      node.dim = d;
      for (Pending& part : parts) {
        long a = std::numeric_limits<long>::max(), b = std::numeric_limits<long>::min();
        for (uint32_t j : part.points) {
          a = std::min(a, cells[size_t(d) * N + j]);
          b = std::max(b, cells[size_t(d) * N + j]);
        }
        part.node = g.nodes.size();
        g.nodes[p.node].lo.push_back(a);
        g.nodes[p.node].hi.push_back(b);
        g.nodes[p.node].child.push_back(part.node);
        g.nodes.emplace_back();
        stack.push_back(std::move(part));
      }
    }
    if (split) continue;
    g.nodes[p.node].group = g.groups.size();
    Groups::Group group;
    group.points = std::move(p.points);
    group.lo = lo;
    group.hi = hi;
    g.groups.push_back(std::move(group));
  }
  return g;
}

// The group whose reach holds the location of cells c, or none (size_t(-1)).
size_t groupAt(const Groups& g, const std::array<long, 3>& c, int D, long reach) {
  size_t at = 0;
  while (g.nodes[at].dim >= 0) {
    const Groups::Node& node = g.nodes[at];
    const long x = c[size_t(node.dim)];
    const size_t k = size_t(std::upper_bound(node.lo.begin(), node.lo.end(), x + reach) - node.lo.begin());
    if (k == 0 || x > node.hi[k - 1] + reach) return size_t(-1);
    at = node.child[k - 1];
  }
  const Groups::Group& group = g.groups[g.nodes[at].group];
  for (int d = 0; d < D; ++d)
    if (c[size_t(d)] < group.lo[size_t(d)] - reach || c[size_t(d)] > group.hi[size_t(d)] + reach)
      return size_t(-1);
  return g.nodes[at].group;
}

}  // namespace

namespace {

// A group's grid: its first node, in cells from the origin, and its shape.
struct Box {
  std::array<long, 3> lo{0, 0, 0};
  Shape shape;
};

// The grids a call would take: the plan's settings, the scaled coordinates
// (u = (x - origin) / step, in node units; extent the points' largest
// along any dimension), the points' cells, their groups with their
// locations, and each group's grid. status says whether the grid serves
// the call (Fits), or the call is the series method (Series), or it was
// interrupted (Stopped).
struct Layout {
  enum Status { Series, Fits, Stopped } status = Series;
  int D = 1, P = 8;
  double delta = 0.25;
  long r = 0, reach = 0;
  std::array<double, 3> origin{0, 0, 0}, step{1, 1, 1};
  double extent = 0.0, heldNodes = 0.0;
  std::unique_ptr<long[]> cells;
  Groups groups;
  std::vector<Box> boxes;
};

Layout layoutFor(const BallTreeDensity& density, const BallTree& locations, const Settings& s) {
  Layout layout;
  Plan plan;
  if (!applies(density, s.tol) || !planFor(s.tol, plan)) return layout;
  const int D = layout.D = int(density.D);
  const double delta = layout.delta = plan.delta;
  const int P = layout.P = plan.P;
  const long r = layout.r = long(std::floor(plan.cut / delta));
  const long reach = layout.reach = r + P;  // the bound tables' offsets; beyond, the grid kernel is 0
  const index first = density.lower[0], last = density.upper[0];
  const size_t N = size_t(last - first + 1);
  const index M0 = locations.lower[0], M1 = locations.upper[0];
  const size_t M = size_t(M1 - M0 + 1);

  // Scaled coordinates u = (x - origin) / (sqrt(v) delta), in node units, and
  // every point's cell floor(u).
  std::array<double, 3>& origin = layout.origin;
  std::array<double, 3>& step = layout.step;
  const double* variance = density.bandwidthMaxOf(0);
  // Cells beyond this many from the first point are not indexed.
  constexpr double MOST_CELLS = 0x1p40;
  layout.cells.reset(new long[size_t(D) * N]);
  long* const cells = layout.cells.get();
  double& extent = layout.extent;
  // The points' range per dimension, in chunks over the threads (the least
  // and largest are the same whatever the chunks).
  const size_t pointChunks = parallel::chunkCount(N, 65536, s.threads);
  std::vector<std::array<double, 6>> ranges(pointChunks);
  parallel::forChunks(N, pointChunks, [&](size_t chunk, size_t begin, size_t end) {
    std::array<double, 6>& range = ranges[chunk];
    for (int d = 0; d < 3; ++d)
      range[size_t(2 * d)] = std::numeric_limits<double>::infinity(),
                       range[size_t(2 * d + 1)] = -range[size_t(2 * d)];
    for (index i = first + index(begin); i < first + index(end); ++i)
      for (int d = 0; d < D; ++d) {
        const double x = density.centerOf(i)[d];
        range[size_t(2 * d)] = std::min(range[size_t(2 * d)], x);
        range[size_t(2 * d + 1)] = std::max(range[size_t(2 * d + 1)], x);
      }
  });
  for (int d = 0; d < D; ++d) {
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    for (const std::array<double, 6>& range : ranges) {
      mn = std::min(mn, range[size_t(2 * d)]);
      mx = std::max(mx, range[size_t(2 * d + 1)]);
    }
    step[size_t(d)] = std::sqrt(variance[d]) * delta;
    if (!std::isfinite(mn) || !std::isfinite(mx) || !(step[size_t(d)] > 0) || !std::isfinite(step[size_t(d)]))
      return layout;
    origin[size_t(d)] = mn;
    if (!((mx - mn) / step[size_t(d)] < MOST_CELLS)) return layout;
    extent = std::max(extent, (mx - mn) / step[size_t(d)]);
  }
  parallel::forChunks(N, pointChunks, [&](size_t, size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j)
      for (int d = 0; d < D; ++d)
        cells[size_t(d) * N + j] =
            long(std::floor((density.centerOf(first + index(j))[d] - origin[size_t(d)]) / step[size_t(d)]));
  });
  const auto scaled = [&](const double* x, int d) { return (x[d] - origin[size_t(d)]) / step[size_t(d)]; };
  layout.groups = groupsOf(cells, N, D, reach, s.threads);
  Groups& groups = layout.groups;
  // Each location to the group within whose reach it lies, and the range
  // of each group's locations' cells, in chunks over the threads.
  const size_t G = groups.groups.size();
  const size_t locationChunks = G > 64 ? 1 : parallel::chunkCount(M, 16384, s.threads);
  std::unique_ptr<size_t[]> groupOf(new size_t[M]);
  std::vector<std::array<long, 6>> locationRanges(locationChunks * G);
  parallel::forChunks(M, locationChunks, [&](size_t chunk, size_t begin, size_t end) {
    std::array<long, 6>* range = locationRanges.data() + chunk * G;
    for (size_t g = 0; g < G; ++g)
      for (int d = 0; d < 3; ++d)
        range[g][size_t(2 * d)] = groups.groups[g].lo[size_t(d)],
                            range[g][size_t(2 * d + 1)] = groups.groups[g].hi[size_t(d)];
    for (size_t q = begin; q < end; ++q) {
      const index i = M0 + index(q);
      std::array<long, 3> c{0, 0, 0};
      bool near = true;
      for (int d = 0; d < D && near; ++d) {
        const double u = scaled(locations.centerOf(i), d);
        near = u > -double(reach) - 2 && u < extent + double(reach) + 2;
        if (near) c[size_t(d)] = long(std::floor(u));
      }
      const size_t g = groupOf[q] = near ? groupAt(groups, c, D, reach) : size_t(-1);
      if (g == size_t(-1)) continue;
      for (int d = 0; d < D; ++d) {
        range[g][size_t(2 * d)] = std::min(range[g][size_t(2 * d)], c[size_t(d)]);
        range[g][size_t(2 * d + 1)] = std::max(range[g][size_t(2 * d + 1)], c[size_t(d)]);
      }
    }
  });
  // Each group's locations in slot order, the chunks' parts copied in order.
  {
    std::vector<size_t> counts(locationChunks * G, 0);
    parallel::forChunks(M, locationChunks, [&](size_t chunk, size_t begin, size_t end) {
      for (size_t q = begin; q < end; ++q)
        if (groupOf[q] != size_t(-1)) ++counts[chunk * G + groupOf[q]];
    });
    std::vector<size_t> at(locationChunks * G);
    for (size_t g = 0; g < G; ++g) {
      size_t total = 0;
      for (size_t chunk = 0; chunk < locationChunks; ++chunk) {
        at[chunk * G + g] = total;
        total += counts[chunk * G + g];
      }
      groups.groups[g].locations.resize(total);
    }
    parallel::forChunks(M, locationChunks, [&](size_t chunk, size_t begin, size_t end) {
      for (size_t q = begin; q < end; ++q)
        if (groupOf[q] != size_t(-1))
          groups.groups[groupOf[q]].locations[at[chunk * G + groupOf[q]]++] = M0 + index(q);
    });
  }
  groupOf.reset();
  if (parallel::stopRequested()) {
    layout.status = Layout::Stopped;
    return layout;
  }

  // Each group's grid holds its sources' stencils and the stencils of its
  // locations: a location beyond every group's reach is the grid kernel's 0
  // from every point, and its bound the far term. Outputs elsewhere are
  // never read, so the passes stop at the grid's edges.
  std::vector<Box>& boxes = layout.boxes;
  boxes.resize(G);
  double& heldNodes = layout.heldNodes;
  for (size_t g = 0; g < G; ++g) {
    Box& box = boxes[g];
    std::array<long, 3> tmin = groups.groups[g].lo, tmax = groups.groups[g].hi;
    for (size_t chunk = 0; chunk < locationChunks; ++chunk)
      for (int d = 0; d < D; ++d) {
        tmin[size_t(d)] = std::min(tmin[size_t(d)], locationRanges[chunk * G + g][size_t(2 * d)]);
        tmax[size_t(d)] = std::max(tmax[size_t(d)], locationRanges[chunk * G + g][size_t(2 * d + 1)]);
      }
    double nodes = 1.0;
    for (int d = 0; d < D; ++d) {
      box.lo[size_t(d)] = tmin[size_t(d)] + firstNode(P);
      box.shape.n[size_t(d)] = size_t(tmax[size_t(d)] + P / 2 - box.lo[size_t(d)] + 1);
      nodes *= double(box.shape.n[size_t(d)]);
    }
    heldNodes += nodes;
  }
  std::vector<std::array<long, 6>>().swap(locationRanges);
  // Two grids of doubles at the peak (the passes), and the bound's coarse
  // grids; the groups are taken one at a time, and the cap holds all of
  // them, which bounds the work too.
  if (heldNodes <= double(s.memoryCap) / (2.5 * sizeof(double))) layout.status = Layout::Fits;
  return layout;
}

}  // namespace

Stats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out, const Settings& s) {
  Stats stats;
  const auto wholeSeries = [&] {
    series::Settings settings{s.tol, s.absTol, s.threads};
    settings.leaveOneOut = s.leaveOneOut;
    series::evaluate(density, locations, out, settings);
    stats.fallbacks = locations.N;
    return stats;
  };
  Layout layout = layoutFor(density, locations, s);
  if (layout.status == Layout::Series) return wholeSeries();
  if (layout.status == Layout::Stopped) return stats;
  const int D = layout.D, P = layout.P;
  const double delta = layout.delta;
  const long r = layout.r, reach = layout.reach;
  const std::array<double, 3>&origin = layout.origin, &step = layout.step;
  const double extent = layout.extent;
  const long* const cells = layout.cells.get();
  Groups& groups = layout.groups;
  const std::vector<Box>& boxes = layout.boxes;
  const index first = density.lower[0];
  const size_t N = size_t(density.upper[0] - first + 1);
  const index M0 = locations.lower[0], M1 = locations.upper[0];
  const size_t M = size_t(M1 - M0 + 1);
  const double* variance = density.bandwidthMaxOf(0);
  const auto scaled = [&](const double* x, int d) { return (x[d] - origin[size_t(d)]) / step[size_t(d)]; };
  stats.applied = true;
  stats.spacing = delta;
  stats.order = P;
  // Beside the grids: the points' cells, the groups' lists and the
  // locations' values and bounds.
  const size_t baseMemory =
      (sizeof(long) * size_t(D) + sizeof(uint32_t)) * N + (2 * sizeof(double) + sizeof(index)) * M;
  for (const Box& box : boxes) stats.gridNodes += box.shape.size();
  stats.grids = boxes.size();

  // The bound is taken on blocks of BLOCK cells a dimension: its tables are
  // the largest of the cells' tables over the offsets two blocks' cells can
  // have, a valid bound for every cell in them.
  constexpr long BLOCK = 4;
  const BoundTables tables = boundTables(D, P, delta, r, reach, BLOCK, extent + double(reach + P) + 2.0);
  const GridKernels& kernels = gridKernels();
  const Lagrange lagrange(P);
  // The place of u in its cell, and the cell's node in the box.
  struct Place {
    std::array<size_t, 3> cell{0, 0, 0};
    std::array<const double*, 3> L{nullptr, nullptr, nullptr};
    bool inside = true;
  };
  static constexpr double ONE = 1.0;
  struct Places {
    double u[3][PLACES], cell[3][PLACES], L[3][PLACES * 16];
  };
  std::unique_ptr<double[]> sums(new double[M]), bounds(new double[M]);
  parallel::forRange(M, 65536, s.threads, [&](size_t begin, size_t end) {
    std::fill(sums.get() + begin, sums.get() + end, 0.0);
    std::fill(bounds.get() + begin, bounds.get() + end, 0.0);
  });
  // The absolute weights' sum, in fixed chunks summed in order.
  double absoluteWeight = 0.0;
  {
    constexpr size_t SUMMED = 65536;
    std::vector<double> partial((N + SUMMED - 1) / SUMMED, 0.0);
    parallel::forRange(partial.size(), 1, s.threads, [&](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c)
        for (size_t j = c * SUMMED; j < std::min(N, (c + 1) * SUMMED); ++j)
          partial[c] += std::fabs(density.weights[first + index(j)]);
    });
    for (double part : partial) absoluteWeight += part;
  }

  for (size_t g = 0; g < boxes.size(); ++g) {
    const Groups::Group& group = groups.groups[g];
    const Shape& shape = boxes[g].shape;
    const std::array<long, 3>& lo = boxes[g].lo;
    const size_t nodes = shape.size();
    const int P1 = D > 1 ? P : 1, P2 = D > 2 ? P : 1;
    // The places of up to PLACES points or locations at once: their cells and
    // Lagrange weights per dimension (the first dimension's each item's P
    // weights together, the others' each weight's PLACES items together, as
    // the loops read them; the dimensions beyond D of one node, weight 1).
    const auto placeAll = [&](Places& pl, size_t n, const auto& coordinates) {
      for (int d = 0; d < D; ++d) {
        for (size_t k = 0; k < n; ++k) pl.u[size_t(d)][k] = scaled(coordinates(k), d);
        kernels.place(P, n, pl.u[size_t(d)], pl.cell[size_t(d)], pl.L[size_t(d)], d == 0 ? 16 : 1,
                      d == 0 ? 1 : PLACES, lagrange.inverseDenominators.data());
      }
    };
    const auto placeOf = [&](const Places& pl, size_t k, Place& p) {
      for (int d = 0; d < 3; ++d) {
        if (d >= D) {
          p.L[size_t(d)] = &ONE;
          continue;
        }
        const double c = pl.cell[size_t(d)][k];
        const double firstStencil = c + firstNode(P) - double(lo[size_t(d)]);
        if (!(firstStencil >= 0 && firstStencil + P <= double(shape.n[size_t(d)]))) {
          p.inside = false;
          return;
        }
        p.cell[size_t(d)] = size_t(c - double(lo[size_t(d)]));
        p.L[size_t(d)] = pl.L[size_t(d)] + (d == 0 ? k * 16 : k);
      }
    };
    const auto stencilStart = [&](size_t cell, int d) {
      return d < D ? cell - size_t(-firstNode(P)) : size_t(0);
    };
    const auto nodeAt = [&](const Place& p) {
      return stencilStart(p.cell[2], 2) * shape.stride(2) + stencilStart(p.cell[1], 1) * shape.stride(1) +
             stencilStart(p.cell[0], 0);
    };
    Shape coarse;
    for (int d = 0; d < D; ++d) coarse.n[size_t(d)] = (shape.n[size_t(d)] + BLOCK - 1) / BLOCK;
    const auto blockOf = [&](const std::array<size_t, 3>& cell) {
      size_t at = 0;
      for (int d = 0; d < D; ++d) at += cell[size_t(d)] / size_t(BLOCK) * coarse.stride(d);
      return at;
    };
    const auto cellOfPoint = [&](uint32_t j) {
      std::array<size_t, 3> c{0, 0, 0};
      for (int d = 0; d < D; ++d) c[size_t(d)] = size_t(cells[size_t(d) * N + j] - lo[size_t(d)]);
      return c;
    };

    // The cells' absolute weights, and the sources' stencils' reach.
    std::vector<double> cellWeights(coarse.size(), 0.0);
    std::array<size_t, 3> sourceFrom{0, 0, 0}, sourceTo{0, 0, 0};
    for (int d = 0; d < D; ++d) {
      sourceFrom[size_t(d)] = size_t(group.lo[size_t(d)] - lo[size_t(d)]) - size_t(-firstNode(P));
      sourceTo[size_t(d)] = size_t(group.hi[size_t(d)] - lo[size_t(d)]) + size_t(P / 2);
    }
    for (uint32_t j : group.points)
      cellWeights[blockOf(cellOfPoint(j))] += std::fabs(density.weights[first + j]);

    // Spreading, in chunks of CHUNK points in slot order, each chunk into a
    // grid of its own over its stencils' box (the chunks shared out over the
    // threads); then every row of nodes sums the chunks over it in chunk
    // order (the rows shared out over the threads). The chunks are fixed by
    // the points alone, so every node's sum is the same bits whatever the
    // threads. Where the chunks' grids would hold more than twice the
    // group's nodes, or pass the memory cap beside two grids, the group is one chunk, spread straight into
    // its grid.
    std::unique_ptr<double[]> charges(new double[nodes]);
    {
      constexpr size_t CHUNK = 8192;
      struct Chunk {
        size_t begin = 0, end = 0, offset = 0;
        std::array<size_t, 3> from{0, 0, 0};
        Shape shape;
      };
      std::vector<Chunk> chunks((group.points.size() + CHUNK - 1) / CHUNK);
      parallel::forRange(chunks.size(), 1, s.threads, [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) {
          Chunk& chunk = chunks[c];
          chunk.begin = c * CHUNK;
          chunk.end = std::min(group.points.size(), chunk.begin + CHUNK);
          std::array<size_t, 3> to{0, 0, 0};
          for (int d = 0; d < D; ++d) {
            chunk.from[size_t(d)] = std::numeric_limits<size_t>::max();
            for (size_t k = chunk.begin; k < chunk.end; ++k) {
              const size_t start =
                  stencilStart(size_t(cells[size_t(d) * N + group.points[k]] - lo[size_t(d)]), d);
              chunk.from[size_t(d)] = std::min(chunk.from[size_t(d)], start);
              to[size_t(d)] = std::max(to[size_t(d)], start + size_t(P) - 1);
            }
            chunk.shape.n[size_t(d)] = to[size_t(d)] - chunk.from[size_t(d)] + 1;
          }
        }
      });
      size_t held = 0;
      for (Chunk& chunk : chunks) {
        chunk.offset = held;
        held += chunk.shape.size();
      }
      const bool apart = chunks.size() > 1 && held <= 2 * nodes &&
                         double(held + 2 * nodes) * sizeof(double) <= double(s.memoryCap);
      if (!apart) {
        chunks.assign(1, Chunk{});
        chunks[0].end = group.points.size();
        chunks[0].shape = shape;
        held = 0;
      }
      std::unique_ptr<double[]> own(apart ? new double[held] : nullptr);
      stats.memory = std::max(stats.memory, baseMemory + sizeof(double) * (std::max(nodes + held, 2 * nodes) +
                                                                           4 * coarse.size()));
      parallel::forRange(chunks.size(), 1, s.threads, [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) {
          const Chunk& chunk = chunks[c];
          double* into = apart ? own.get() + chunk.offset : charges.get();
          std::fill(into, into + chunk.shape.size(), 0.0);
          std::unique_ptr<Places> pl(new Places);
          for (size_t k0 = chunk.begin; k0 < chunk.end; k0 += PLACES) {
            if (parallel::stopRequested()) return;
            const size_t n = std::min(PLACES, chunk.end - k0);
            placeAll(*pl, n, [&](size_t k) { return density.centerOf(first + index(group.points[k0 + k])); });
            for (size_t k = 0; k < n; ++k) {
              Place p;
              placeOf(*pl, k, p);
              size_t at = 0;
              for (int d = 0; d < D; ++d)
                at += (stencilStart(p.cell[size_t(d)], d) - chunk.from[size_t(d)]) * chunk.shape.stride(d);
              kernels.spread(P, P1, 0, P2, p.L[0], p.L[1], p.L[2], PLACES,
                             density.weights[first + index(group.points[k0 + k])], into + at,
                             chunk.shape.stride(1), chunk.shape.stride(2));
            }
          }
        }
      });
      if (apart) {
        const size_t n0 = shape.n[0], rows = shape.n[1] * shape.n[2];
        parallel::forRange(rows, parallel::grainFor(double(n0 * chunks.size()), 1e5), s.threads,
                           [&](size_t begin, size_t end) {
                             for (size_t row = begin; row < end; ++row) {
                               const size_t y = row % shape.n[1], z = row / shape.n[1];
                               double* dst = charges.get() + row * n0;
                               std::fill(dst, dst + n0, 0.0);
                               for (const Chunk& chunk : chunks) {
                                 if (y < chunk.from[1] || y >= chunk.from[1] + chunk.shape.n[1] ||
                                     z < chunk.from[2] || z >= chunk.from[2] + chunk.shape.n[2])
                                   continue;
                                 const double* src =
                                     own.get() + chunk.offset +
                                     ((z - chunk.from[2]) * chunk.shape.n[1] + (y - chunk.from[1])) *
                                         chunk.shape.n[0];
                                 double* to = dst + chunk.from[0];
                                 for (size_t x = 0; x < chunk.shape.n[0]; ++x) to[x] += src[x];
                               }
                             }
                           });
      }
    }
    if (parallel::stopRequested()) return stats;

    // The convolution, one pass a dimension. Pass d reads charges spread
    // along the axes after d only over the sources' stencils: the lines
    // outside them are zero.
    {
      std::vector<double> taps(size_t(2 * r + 1));
      for (long k = -r; k <= r; ++k) taps[size_t(r + k)] = gauss(double(k) * delta);
      std::unique_ptr<double[]> other(new double[nodes]);
      for (int d = 0; d < D; ++d) {
        gridPass(charges.get(), other.get(), shape, d, taps, sourceFrom, sourceTo, s.threads);
        charges.swap(other);
        if (parallel::stopRequested()) return stats;
        sourceFrom[size_t(d)] = 0;
        sourceTo[size_t(d)] = shape.n[size_t(d)] - 1;
      }
    }
    // The values at the locations, shared out over the threads.
    std::vector<size_t> blockAt(group.locations.size(), size_t(-1));
    parallel::forRange(
        group.locations.size(), parallel::grainFor(std::pow(double(P), D), 4e6), s.threads,
        [&](size_t begin, size_t end) {
          std::unique_ptr<Places> pl(new Places);
          for (size_t q0 = begin; q0 < end; q0 += PLACES) {
            if (parallel::stopRequested()) return;
            const size_t n = std::min(PLACES, end - q0);
            placeAll(*pl, n, [&](size_t k) { return locations.centerOf(group.locations[q0 + k]); });
            for (size_t k = 0; k < n; ++k) {
              Place p;
              placeOf(*pl, k, p);
              if (!p.inside) continue;
              sums[size_t(group.locations[q0 + k] - M0)] =
                  kernels.interpolate(P, P1, P2, p.L[0], p.L[1], p.L[2], PLACES, charges.get() + nodeAt(p),
                                      shape.stride(1), shape.stride(2));
              blockAt[q0 + k] = blockOf(p.cell);
            }
          }
        });
    charges.reset();
    if (parallel::stopRequested()) return stats;

    // sum_d (prod_{e<d} U) E_d (prod_{e>d} K), by one sweep over the axes
    // that carries the terms begun (S) and the all-U product (T); then the
    // sums of the terms' absolute values (G), for the rounding.
    std::vector<double> S(coarse.size()), T(coarse.size()), work(coarse.size());
    boundPass(cellWeights, S, coarse, 0, tables.E, false, s.threads);
    if (D > 1) boundPass(cellWeights, T, coarse, 0, tables.U, false, s.threads);
    for (int d = 1; d < D; ++d) {
      boundPass(S, work, coarse, d, tables.K, false, s.threads);
      boundPass(T, work, coarse, d, tables.E, true, s.threads);
      S.swap(work);
      if (d + 1 < D) {
        boundPass(T, work, coarse, d, tables.U, false, s.threads);
        T.swap(work);
      }
    }
    boundPass(cellWeights, T, coarse, 0, tables.G, false, s.threads);
    for (int d = 1; d < D; ++d) {
      boundPass(T, work, coarse, d, tables.G, false, s.threads);
      T.swap(work);
    }
    const double gamma = tables.gamma(N);
    for (size_t q = 0; q < group.locations.size(); ++q)
      if (blockAt[q] != size_t(-1))
        bounds[size_t(group.locations[q] - M0)] = S[blockAt[q]] + gamma * T[blockAt[q]];
  }

  const double gamma = tables.gamma(N);
  const double far = absoluteWeight * gauss(double(reach) * delta - 0.01);
  const double inflate = 1 + 1e-8 + 4 * gamma;
  double Z = 1.0;
  for (int d = 0; d < D; ++d) Z *= std::sqrt(2 * M_PI * variance[d]);
  // The values and whether they are certified, over the threads; then the
  // uncertified in slot order.
  std::vector<char> certified(M);
  parallel::forRange(M, 16384, s.threads, [&](size_t begin, size_t end) {
    for (index i = M0 + index(begin); i < M0 + index(end); ++i) {
      const double* x = locations.centerOf(i);
      bool finite = true;
      for (int d = 0; d < D; ++d) finite = finite && std::isfinite(x[d]);
      double value = sums[size_t(i - M0)];
      double bound = (bounds[size_t(i - M0)] + far) * inflate;
      double divisor = Z;
      if (s.leaveOneOut) {
        const double own = locations.weights[i];
        bound += 2 * UNIT_ROUNDOFF * (std::fabs(value) + std::fabs(own));
        value -= own;
        divisor *= (1 - own);
      }
      value /= divisor;
      bound = bound / std::fabs(divisor) + 8 * UNIT_ROUNDOFF * std::fabs(value);
      certified[size_t(i - M0)] =
          finite && std::isfinite(value) && bound <= s.tol * (std::fabs(value) - bound) + s.absTol;
      out[locations.perm[i]] = value;
      if (s.gridValues != nullptr) s.gridValues[locations.perm[i]] = value;
      if (s.gridBounds != nullptr)
        s.gridBounds[locations.perm[i]] = finite ? bound : std::numeric_limits<double>::infinity();
    }
  });
  std::vector<index> uncertified;
  for (size_t q = 0; q < M; ++q)
    if (certified[q])
      ++stats.certified;
    else
      uncertified.push_back(M0 + index(q));
  stats.fallbacks = uncertified.size();
  if (uncertified.size() <= MOST_DIRECT)
    directAt(density, locations, uncertified, out, s, Z);
  else
    seriesAt(density, locations, uncertified, out, s);
  return stats;
}

Cost cost(const BallTreeDensity& density, const BallTree& locations, const Settings& s) {
  Cost c;
  const Layout layout = layoutFor(density, locations, s);
  if (layout.status != Layout::Fits) return c;
  c.applies = true;
  c.grids = layout.boxes.size();
  const size_t N = size_t(density.upper[0] - density.lower[0] + 1),
               M = size_t(locations.upper[0] - locations.lower[0] + 1);
  const double stencil = std::pow(double(layout.P), layout.D);
  size_t largest = 0;
  for (const Box& box : layout.boxes) {
    c.gridNodes += box.shape.size();
    largest = std::max(largest, box.shape.size());
    c.work += double(layout.D) * double(box.shape.size()) * double(2 * layout.r + 1);
  }
  c.work += stencil * double(N + M);
  // As evaluate counts it: the cells, lists, values and bounds beside up to
  // three grids (two and the spreading's chunks) and the bound's coarse ones.
  c.memory = (sizeof(long) * size_t(layout.D) + sizeof(uint32_t)) * N +
             (2 * sizeof(double) + sizeof(index)) * M + sizeof(double) * size_t(3.1 * double(largest));
  return c;
}

}  // namespace grid
