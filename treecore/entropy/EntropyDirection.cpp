#include "treecore/entropy/EntropyDirection.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "treecore/parallel/Parallel.h"

namespace entropy {

namespace {

// Leaf columns: the point and its own variances (block 0 of the bandwidth
// array holds them whether bandwidths are shared or per point).
const double* pointOf(const BallTreeDensity& d, BallTree::index leaf) {
  return d.centers + size_t(leaf) * d.D;
}
const double* varianceOf(const BallTreeDensity& d, BallTree::index leaf) {
  return d.bandwidth + size_t(leaf) * d.D;
}
// The output column of a leaf: its input point's.
double* columnOf(const BallTreeDensity& d, BallTree::index leaf, double* out) {
  return out + size_t(d.perm[leaf]) * d.D;
}

// Work below which a chunk of points is not worth a thread of its own, in
// kernel terms (one point pair, a few nanoseconds each); starting and joining
// a thread costs some tens of microseconds.
constexpr double MIN_CHUNK_WORK = 2e5;

// The pairwise term of the location leaves first .. last - 1 (see kasum).
void kasumLeaves(const BallTreeDensity& dens, const BallTreeDensity& locations, BallTree::index first,
                 BallTree::index last, double* out) {
  const BallTree::index D = dens.D;
  const double count = dens.N;
  for (BallTree::index n = first; n < last && !parallel::stopRequested(); ++n) {
    const double* xn = pointOf(locations, n);
    double* Bn = columnOf(locations, n, out);
    for (BallTree::index k = 0; k < D; ++k) Bn[k] = 0;
    for (BallTree::index m = dens.N; m < 2 * dens.N; ++m) {
      const double* xm = pointOf(dens, m);
      const double* vm = varianceOf(dens, m);
      double exponent = 0;
      for (BallTree::index l = 0; l < D; ++l) {
        const double diff = xm[l] - xn[l];
        exponent += -0.25 * diff * diff / vm[l];
      }
      const double K = std::exp(exponent);
      for (BallTree::index k = 0; k < D; ++k) Bn[k] += K * (xm[k] - xn[k]) / count;
    }
  }
}

// Whether the leaves write distinct output columns. Only an edited structure
// repeats a perm entry; its leaves would then write one column from two
// threads, so such a tree is done on one thread (the last leaf's value wins,
// as it does there).
bool distinctColumns(const BallTree& t) {
  std::vector<bool> seen(t.N, false);
  for (BallTree::index n = t.N; n < 2 * t.N; ++n) {
    if (seen[t.perm[n]]) return false;
    seen[t.perm[n]] = true;
  }
  return true;
}

}  // namespace

void kasum(const BallTreeDensity& dens, const BallTreeDensity& locations, double* out, unsigned threads) {
  const size_t grain = parallel::grainFor(double(dens.N) * (dens.D + 1), MIN_CHUNK_WORK);
  if (parallel::chunkCount(locations.N, grain, threads) > 1 && !distinctColumns(locations)) threads = 1;
  parallel::forRange(locations.N, grain, threads, [&](size_t begin, size_t end) {
    kasumLeaves(dens, locations, BallTree::index(locations.N + begin), BallTree::index(locations.N + end),
                out);
  });
}

void kukprmconv(const BallTreeDensity& dens, double L, double* out) {
  const BallTree::index D = dens.D;
  const double scale = 1.0 / std::pow(L, static_cast<double>(D));
  const double face = L / 2;
  for (BallTree::index n = dens.N; n < 2 * dens.N; ++n) {
    const double* x = pointOf(dens, n);
    const double* v = varianceOf(dens, n);
    double* An = columnOf(dens, n, out);
    for (BallTree::index k = 0; k < D; ++k) {
      const double sigma = std::sqrt(v[k]);
      const double toUpper = x[k] - face, toLower = x[k] + face;
      const double upperFace = std::exp(-(toUpper * toUpper) / (2 * v[k]));
      const double lowerFace = std::exp(-(toLower * toLower) / (2 * v[k]));
      An[k] = -scale * (s2pi / sigma) * (upperFace - lowerFace);
    }
  }
}

void entDirISE(const BallTreeDensity& dens, double* out, unsigned threads) {
  const BallTree::index D = dens.D;
  std::vector<double> B(size_t(D) * dens.N);
  kasum(dens, dens, B.data(), threads);
  kukprmconv(dens, cubeSide, out);
  const double c0 = 1.0 / (std::pow(pi, D / 2.0) * std::pow(2.0, D + 1.0));
  for (BallTree::index n = dens.N; n < 2 * dens.N; ++n) {
    const double* v = varianceOf(dens, n);
    double sqrtProduct = 1;
    for (BallTree::index l = 0; l < D; ++l) sqrtProduct *= std::sqrt(v[l]);
    const size_t column = size_t(dens.perm[n]) * D;
    for (BallTree::index k = 0; k < D; ++k)
      out[column + k] = out[column + k] * sqrtProduct * v[k] / c0 - B[column + k];
  }
}

}  // namespace entropy
