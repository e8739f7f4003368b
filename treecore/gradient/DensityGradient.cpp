#include "treecore/gradient/DensityGradient.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "treecore/gradient/LogDomainTerms.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"

namespace {
using index = BallTree::index;
using traversal::Visit;

// The vector unit's name for a kernel type and a gradient kind.
template <class Kernel>
constexpr dt::GradientPairKernel pairKernelOf() {
  if constexpr (std::is_same_v<Kernel, kernels::Gaussian>) return dt::GradientPairKernel::Gaussian;
  if constexpr (std::is_same_v<Kernel, kernels::Laplacian>) return dt::GradientPairKernel::Laplacian;
  return dt::GradientPairKernel::Epanechnikov;
}
dt::GradientPairTerm pairTermOf(BallTreeDensity::Gradient kind) {
  if (kind == BallTreeDensity::Position) return dt::GradientPairTerm::Position;
  if (kind == BallTreeDensity::Bandwidth) return dt::GradientPairTerm::Bandwidth;
  return dt::GradientPairTerm::Weight;
}
}  // namespace

template <class Kernel>
GradientRule<Kernel>::GradientRule(const BallTreeDensity& dens, const BallTree& locationTree,
                                   const double* lowerBounds, const double* upperBounds, double* densitySide,
                                   double* locationSide, Gradient gradientKind, double squaredTolerance,
                                   bool leaveOneOut, const GradientLeaves* vectorLeaves)
    : min(std::max<size_t>(locationTree.D, 1), 0.0),
      max(std::max<size_t>(locationTree.D, 1), 0.0),
      density(dens),
      locations(locationTree),
      pMin(lowerBounds),
      pMax(upperBounds),
      gradD(densitySide),
      gradA(locationSide),
      kind(gradientKind),
      tol2(squaredTolerance),
      self(leaveOneOut),
      entries(gradientKind == BallTreeDensity::Weight ? 1 : dens.D),
      leaves(vectorLeaves),
      // Sized for the largest base case, so that a task's copy allocates nothing.
      locationTerms(vectorLeaves && locationSide ? size_t(entries) * traversal::DIRECT_SUM_PAIRS : 0),
      pointTerms(vectorLeaves && densitySide ? size_t(entries) * traversal::DIRECT_SUM_PAIRS : 0) {}

template <class Kernel>
traversal::Writes GradientRule<Kernel>::writes() const {
  if (gradA == nullptr) return traversal::Writes::BelowDensity;
  if (gradD == nullptr) return traversal::Writes::BelowLocation;
  return traversal::Writes::Anywhere;
}

template <class Kernel>
void GradientRule<Kernel>::dKdX_p(index d, index a, bool exact) {
  const kernels::NodePair pair(density, d, locations, a);
  const typename Kernel::Slopes slopes(pair, exact);
  const double Pmin = pMin[a], Pmax = pMax[a];

  if (kind == BallTreeDensity::Weight) {
    double Kplus, Kminus;
    slopes.weightFactors(Kplus, Kminus);
    max[0] = -Kplus / Pmin;
    min[0] = -Kminus / Pmax;
    return;
  }
  for (index k = 0; k < density.D; ++k) {
    const kernels::SlopeTerms t = slopes.along(k);
    switch (kind) {
      case BallTreeDensity::Position:
        // A NaN takes the branch for values >= 0.
        max[k] = (t.lo < 0) ? -t.lo * t.Kplus / (t.hMinus * Pmin) : -t.lo * t.Kminus / (t.hPlus * Pmax);
        min[k] = (t.hi < 0) ? -t.hi * t.Kminus / (t.hPlus * Pmax) : -t.hi * t.Kplus / (t.hMinus * Pmin);
        break;
      case BallTreeDensity::Bandwidth:
        max[k] = -(t.Kplus / Pmin) * (0.5 / t.hMinus) * (t.hi * t.hi / t.hMinus - 1);
        min[k] = -(t.Kminus / Pmax) * (0.5 / t.hPlus) * (t.lo * t.lo / t.hPlus - 1);
        break;
      default:
        max[k] = min[k] = 0.0;
        break;
    }
  }
}

template <class Kernel>
void GradientRule<Kernel>::settlePair(index d, index a) {
  const bool weightKind = kind == BallTreeDensity::Weight;
  if (gradD != nullptr) {
    const double scale = -0.5 * locations.weights[a];
    for (index j = density.lower[d]; j <= density.upper[d]; ++j) {
      const double c = weightKind ? scale : scale * density.weights[j];
      double* out = densityEntries(j);
      for (index k = 0; k < entries; ++k) out[k] += c * (max[k] + min[k]);
    }
  }
  if (gradA != nullptr) {
    const double scale = 0.5 * density.weights[d];
    for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
      const double c = weightKind ? scale : scale * locations.weights[i];
      double* out = locationEntries(i);
      for (index k = 0; k < entries; ++k) out[k] += c * (max[k] + min[k]);
    }
  }
}

template <class Kernel>
void GradientRule<Kernel>::settleSelfPair(index a) {
  const bool weightKind = kind == BallTreeDensity::Weight;
  const double W = locations.weights[a];
  for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
    const double others = W - locations.weights[i];
    const double c = 0.5 * (weightKind ? others : locations.weights[i] * others);
    // The same tree on both sides: location leaf i is density leaf i.
    double* outD = gradD ? densityEntries(i) : nullptr;
    double* outA = gradA ? locationEntries(i) : nullptr;
    for (index k = 0; k < entries; ++k) {
      const double m = max[k] + min[k];
      if (outD) outD[k] -= c * m;
      if (outA) outA[k] += c * m;
    }
  }
}

template <class Kernel>
Visit GradientRule<Kernel>::score(index d, index a) {
  dKdX_p(d, a, false);
  // Tight enough: the squared norm of the half-widths (Weight: the squared
  // full width of its one entry). NaN fails.
  double e = 0.0;
  if (kind == BallTreeDensity::Weight) {
    e = (max[0] - min[0]) * (max[0] - min[0]);
  } else {
    for (index k = 0; k < density.D; ++k) {
      const double half = (max[k] - min[k]) / 2;
      e += half * half;
    }
  }
  if (!(e <= tol2)) return Visit::Descend;
  if (self && d == a)
    settleSelfPair(a);
  else
    settlePair(d, a);
  return Visit::Settled;
}

// The terms of baseCase for d and a: each side's sums of the pair terms over
// the other side's points (kernels/VectorMath.h), then scaled into its
// entries. With lo = hi = s, one kernel value K and one bandwidth per
// dimension, the bounds of dKdX_p for two leaves meet, and m_k = max_k +
// min_k = K (1/P- + 1/P+) t_k.
template <class Kernel>
void GradientRule<Kernel>::vectorPairSums(index d, index a) {
  const LeafLayout& L = *leaves->layout;
  const index from = density.lower[d], to = density.upper[d];
  const index first = locations.lower[a], last = locations.upper[a];
  const size_t nPoints = size_t(to - from) + 1, nLocations = size_t(last - first) + 1;
  const size_t j0 = from - density.N, i0 = first - locations.N;
  double* locationSums = nullptr;
  double* pointSums = nullptr;
  if (gradA != nullptr) {
    if (locationTerms.size() < entries * nLocations) locationTerms.resize(entries * nLocations);
    std::fill_n(locationTerms.begin(), entries * nLocations, 0.0);
    locationSums = locationTerms.data();
  }
  if (gradD != nullptr) {
    if (pointTerms.size() < entries * nPoints) pointTerms.resize(entries * nPoints);
    std::fill_n(pointTerms.begin(), entries * nPoints, 0.0);
    pointSums = pointTerms.data();
  }
  const dt::GradientPairs pairs{pairKernelOf<Kernel>(),
                                pairTermOf(kind),
                                L.D,
                                L.points.data() + j0,
                                L.nPoints,
                                L.weights.data() + j0,
                                nPoints,
                                L.scale.data() + (L.scaleStride ? j0 : 0),
                                L.scaleStride,
                                L.locations + i0,
                                L.nLocations,
                                leaves->pairWeights.data() + i0,
                                nLocations,
                                std::ptrdiff_t(first) - std::ptrdiff_t(from),
                                self,
                                locationSums,
                                nLocations,
                                pointSums,
                                nPoints};
  dt::gradientPairTerms(pairs);
  if (locationSums != nullptr)
    for (size_t i = 0; i < nLocations; ++i) {
      const double c = leaves->locationScale[i0 + i];
      double* out = locationEntries(index(first + i));
      for (index k = 0; k < entries; ++k) out[k] += c * locationSums[k * nLocations + i];
    }
  if (pointSums != nullptr)
    for (size_t j = 0; j < nPoints; ++j) {
      const double c = leaves->pointScale[j0 + j];
      double* out = densityEntries(index(from + j));
      for (index k = 0; k < entries; ++k) out[k] -= c * pointSums[k * nPoints + j];
    }
}

template <class Kernel>
void GradientRule<Kernel>::baseCase(index d, index a) {
  const bool weightKind = kind == BallTreeDensity::Weight;
  const bool known = kind == BallTreeDensity::Position || kind == BallTreeDensity::Bandwidth || weightKind;
  if (!known) return;  // every bound is 0: nothing to add
  if (leaves != nullptr) {
    vectorPairSums(d, a);
    return;
  }
  for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
    const double ui = locations.weights[i];
    double* outA = gradA ? locationEntries(i) : nullptr;
    for (index j = density.lower[d]; j <= density.upper[d]; ++j) {
      // A point's own kernel is not part of its leave-one-out density.
      if (self && j == i) continue;
      dKdX_p(j, i, true);
      const double wj = density.weights[j];
      // Weight: -1/2 u_i m to the kernel, +1/2 w_j m to the location;
      // otherwise -1/2 w_j u_i m_k and +1/2 w_j u_i m_k.
      const double cD = 0.5 * (weightKind ? ui : wj * ui), cA = 0.5 * (weightKind ? wj : wj * ui);
      double* outD = gradD ? densityEntries(j) : nullptr;
      for (index k = 0; k < entries; ++k) {
        const double m = max[k] + min[k];
        if (outD) outD[k] -= cD * m;
        if (outA) outA[k] += cA * m;
      }
    }
  }
}

template class GradientRule<kernels::Gaussian>;
template class GradientRule<kernels::Laplacian>;
template class GradientRule<kernels::Epanechnikov>;

GradientEvaluation::GradientEvaluation(const BallTreeDensity& dens, const BallTree& locationTree,
                                       double* densitySide, double* locationSide, bool leaveOneOut)
    : density(dens),
      locations(locationTree),
      gradD(densitySide),
      gradA(locationSide),
      pMin(2 * size_t(locationTree.N), 0.0),
      pMax(2 * size_t(locationTree.N), 0.0),
      evaluation(dens, locationTree, pMin.data(), pMax.data(), leaveOneOut),
      self(leaveOneOut) {}

void GradientEvaluation::llGrad(double tolEval, double tolGrad, Gradient kind, unsigned threads) {
  parallel::ForkBudget budget(threads);
  if (threads > 1) evaluation.useThreads(budget, threads);
  // Bounds on the unnormalised density at every location node. The kernel
  // derivatives carry the same constant, which cancels in their ratio. When
  // leaving one out, p at a point is the sum over the other points divided by
  // 1 - w_i; that constant factor drops out of the derivative of log p, so the
  // sums are used undivided.
  evaluation.evaluate(0, 0, 2 * tolEval);
  // Locations whose density is too small for its ratios are left out (their
  // density taken as infinite, so their terms are 0) and their terms added
  // in the log domain at the end.
  std::vector<char> small(locations.N, 0);
  bool anySmall = false;
  for (index i = locations.N; i < 2 * locations.N; ++i)
    if (!(pMin[i] >= gradientterms::SMALL_SUM)) {
      small[locations.perm[i]] = 1;
      pMin[i] = pMax[i] = std::numeric_limits<double>::infinity();
      anySmall = true;
    }
  // The evaluation leaves the internal nodes below a pair it settled or summed
  // directly without bounds of their own (0, or from before later additions);
  // the gradient pairs such nodes too, so every node takes the range over its
  // points first.
  evaluation.recurseMinMax(0);

  const bool known = kind == BallTreeDensity::Position || kind == BallTreeDensity::Bandwidth ||
                     kind == BallTreeDensity::Weight;
  if (!known || (gradD == nullptr && gradA == nullptr)) return;  // nothing to add
  const double tol2 = tolGrad * tolGrad;
  // The direct sums' factors per leaf, over the finished bounds; dimensions
  // beyond the vector unit's pair terms sum each pair from dKdX_p.
  GradientLeaves leaves;
  const bool weightKind = kind == BallTreeDensity::Weight;
  leaves.layout = evaluation.leafLayout();
  const bool vectorLeaves =
      vectorSums && leaves.layout != nullptr && density.D >= 1 && density.D <= dt::kGradientPairMaxDims;
  if (vectorLeaves) {
    leaves.pairWeights.resize(locations.N);
    leaves.locationScale.resize(locations.N);
    for (index i = 0; i < locations.N; ++i) {
      const index leaf = locations.N + i;
      const double inverseP = 1 / pMin[leaf] + 1 / pMax[leaf];
      leaves.pairWeights[i] = locations.weights[leaf] * inverseP;
      leaves.locationScale[i] = 0.5 * (weightKind ? inverseP : leaves.pairWeights[i]);
    }
    leaves.pointScale.resize(density.N);
    for (index j = 0; j < density.N; ++j) {
      double scale = leaves.layout->weights[j];
      if (weightKind) {
        // The bandwidth factor alone: the layout's weight without w_j.
        scale = 1.0;
        if (density.variableBandwidth != 0)
          kernels::withKernel(density.type, [&](auto kernel) {
            const double* h = density.bandwidthMaxOf(density.N + j);
            for (index k = 0; k < density.D; ++k) scale /= decltype(kernel)::width(h[k]);
          });
      }
      leaves.pointScale[j] = 0.5 * scale;
    }
  }
  // The terms are summed in leaf order, each entry from 0 in the order the
  // traversal gives them, then added to the outputs in input order: a task's
  // writes then stay in the slots of its own subtree (no two threads write
  // one cache line), and for outputs that start at 0 the results are those of
  // summing into them directly.
  const index entries = kind == BallTreeDensity::Weight ? 1 : density.D;
  std::vector<double> sumsD(gradD ? size_t(entries) * density.N : 0, 0.0);
  std::vector<double> sumsA(gradA ? size_t(entries) * locations.N : 0, 0.0);
  double* const leafD = gradD ? sumsD.data() : nullptr;
  double* const leafA = gradA ? sumsA.data() : nullptr;
  kernels::withKernel(density.type, [&](auto kernel) {
    using Rule = GradientRule<decltype(kernel)>;
    auto pass = [&](double* densitySide, double* locationSide) {
      Rule rule(density, locations, pMin.data(), pMax.data(), densitySide, locationSide, kind, tol2, self,
                vectorLeaves ? &leaves : nullptr);
      traversal::DualTreeTraversal<Rule> walk(density, locations, rule);
      if (threads > 1) walk.useThreads(budget, threads);
      walk.traverse(0, 0);
      stats.add(walk.stats());
    };
    // Each side's entries take their terms in the same order in one pass as
    // in two; in two, each pass writes one side only and may fork.
    if (threads > 1 && leafD != nullptr && leafA != nullptr) {
      pass(leafD, nullptr);
      pass(nullptr, leafA);
    } else {
      pass(leafD, leafA);
    }
  });
  auto addInInputOrder = [&](const BallTree& tree, const std::vector<double>& sums, double* out) {
    if (out == nullptr) return;
    for (index j = tree.N; j < 2 * tree.N; ++j) {
      const double* from = sums.data() + size_t(j - tree.N) * entries;
      double* to = out + size_t(tree.perm[j]) * entries;
      for (index k = 0; k < entries; ++k) to[k] += from[k];
    }
  };
  addInInputOrder(density, sumsD, gradD);
  addInInputOrder(locations, sumsA, gradA);
  if (anySmall) gradientterms::addLogDomainTerms(density, locations, small, gradD, gradA, kind, self);
}

void llGrad(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
            double tolEval, double tolGrad, BallTreeDensity::Gradient kind, bool leaveOneOut,
            unsigned threads) {
  GradientEvaluation run(density, locations, gradD, gradA, leaveOneOut);
  run.llGrad(tolEval, tolGrad, kind, threads);
}

void BallTreeDensity::llGrad(const BallTree& locations, double* gradD, double* gradA, double tolEval,
                             double tolGrad, Gradient kind, bool leaveOneOut, unsigned threads) const {
  ::llGrad(*this, locations, gradD, gradA, tolEval, tolGrad, kind, leaveOneOut, threads);
}
