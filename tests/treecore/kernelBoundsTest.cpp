// The kernel bounds between a density node and a location node, checked
// against the kernel values of every point pair below the two nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;
using dt::VectorTarget;

// The kernels never rise with distance, so the value at the nearest separation must cap every pair
// below the two nodes and the value at the farthest must lie under every pair.
struct BoundPair {
  double upper, lower;  // at the nearest and at the farthest separation
};

// Picks the kernel class from dens.type at run time. Only the Epanechnikov branch looks at
// excluded, and -1 leaves no dimension out; for the other two kernels a value passed here has no
// effect.
BoundPair bounds(const BallTreeDensity& dens, index d, const BallTree& at, index a, int excluded = -1) {
  const kernels::NodePair pair(dens, d, at, a);
  switch (dens.type) {
    case K::Gaussian:
      return {kernels::Gaussian::nearBound(pair), kernels::Gaussian::farBound(pair)};
    case K::Laplacian:
      return {kernels::Laplacian::nearBound(pair), kernels::Laplacian::farBound(pair)};
    default:
      return {kernels::Epanechnikov::nearBoundWithout(pair, excluded),
              kernels::Epanechnikov::farBoundWithout(pair, excluded)};
  }
}

// The unnormalised kernel the bounds describe: the kernel's shape, times the
// point's own bandwidth factor only when bandwidths are per point.
double boundedKernel(const reference::Density& ref, size_t j, const double* y, bool perPoint) {
  const double* h = ref.bandwidthOf(j);
  double k = 1.0;
  for (size_t d = 0; d < ref.D; ++d) {
    k *= reference::kernel1(ref.type, y[d] - ref.points[j * ref.D + d], h[d]);
    // A Gaussian's factor divides by the square root of its entry, the other kernels' by the entry
    // itself. Entries 0.2 and 0.4 thus scale a two-dimensional Gaussian by 1 / sqrt(0.08), about
    // 3.54, and the others by 1 / 0.08 = 12.5.
    if (perPoint) k /= (ref.type == K::Gaussian) ? std::sqrt(h[d]) : h[d];
  }
  return k;
}

// The slots that hold nodes in a tree of N points: inner nodes come first, leaves start at N, and
// slot N - 1 between them is skipped. N = 3 gives 0, 1, 3, 4, 5. A tree of one point is the
// exception, where slot 0 is kept as the root beside leaf 1.
std::vector<index> nodeSlots(index N) {
  std::vector<index> slots;
  for (index i = 0; i < 2 * N; ++i)
    if (N == 1 || i != N - 1) slots.push_back(i);
  return slots;
}

TEST(KernelBounds, HoldForEveryPointPairBelowTwoNodes) {
  fixtures::Random random(5);
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      for (index D : {1u, 2u, 3u}) {
        reference::Density ref;
        ref.D = D;
        ref.N = 24;
        ref.type = type;
        ref.points = random.uniforms(D * ref.N);
        ref.weights.assign(ref.N, 1.0 / double(ref.N));
        ref.bandwidths =
            fixtures::bandwidths(random, D, ref.N, perPoint, fixtures::KernelWidths{0.02, 0.5, 0.2}.of(type));
        // One bandwidth column means that all points share it; otherwise there is a column for
        // each point.
        const auto bwCols = static_cast<index>(perPoint ? ref.N : 1);
        auto ds = DensityStorage::build(D, index(ref.N), ref.points.data(), ref.weights.data(),
                                        ref.bandwidths.data(), bwCols, type);
        const index M = 15;
        std::vector<double> locs(size_t(D) * M), lw(M, 1.0);
        // Stretching the draws by 1.4 and shifting them by -0.2 puts some locations outside the
        // span of the points, so the node pairs include separated boxes as well as overlapping
        // ones.
        for (double& x : locs) x = 1.4 * random.uniform() - 0.2;
        auto ls = BallTreeStorage::build(D, M, locs.data(), lw.data());
        BallTreeDensity dens = ds.view();
        BallTree at = ls.view();

        for (index d : nodeSlots(dens.N)) {
          for (index a : nodeSlots(at.N)) {
            // Kernel values are not negative, so 0 is a valid start for the maximum, and the first
            // pair replaces the infinity.
            double hi = 0.0, lo = INFINITY;
            // lower and upper are the first and last leaf slots below a node, both included. The
            // tree reorders its points, so perm leads from a leaf slot back to the index used by
            // ref.points and locs.
            for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
              for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
                const double k = boundedKernel(ref, dens.perm[j], &locs[size_t(at.perm[i]) * D], perPoint);
                hi = std::max(hi, k);
                lo = std::min(lo, k);
              }
            }
            const BoundPair b = bounds(dens, d, at, a);
            SCOPED_TRACE(testing::Message() << "type " << type << " perPoint " << perPoint << " D " << D
                                            << " nodes " << d << ", " << a);
            // The slack is relative, so it vanishes at zero: where some pair lies outside a
            // kernel's support, lo is 0 and the lower bound may not exceed 0 at all.
            EXPECT_GE(b.upper * (1 + 1e-13), hi);
            EXPECT_LE(b.lower, lo * (1 + 1e-13));
            if (d >= dens.N && a >= at.N) {
              // Two leaves: both bounds are the kernel value itself.
              EXPECT_NEAR(b.upper, hi, 1e-13 * hi);
              // A single pair lies below two leaves, so lo equals hi. If that value is 0 the
              // tolerance is 0 too, and both bounds must be exactly 0.
              EXPECT_NEAR(b.lower, hi, 1e-13 * hi);
            }
          }
        }
      }
    }
  }
}

TEST(KernelBounds, OverlappingBoxesGiveTheKernelPeak) {
  // Points and locations interleave: the roots overlap in every dimension.
  const std::vector<double> points = {0, 0, 1, 1}, locs = {0.5, 0.5, 0.7, 0.2}, w = {0.5, 0.5};
  const std::vector<double> shared = {0.3, 0.4}, perPoint = {0.3, 0.4, 0.2, 0.8};
  auto ls = BallTreeStorage::build(2, 2, locs.data(), w.data());
  BallTree at = ls.view();
  for (unsigned type : {0u, 2u}) {
    auto s = DensityStorage::build(2, 2, points.data(), w.data(), shared.data(), 1, type);
    BallTreeDensity dens = s.view();
    // Boxes that overlap have a nearest separation of zero in each dimension, and a shared
    // bandwidth's factor is left out of the bounds, so the result is exactly 1 whatever the
    // bandwidths are.
    EXPECT_EQ(bounds(dens, 0, at, 0).upper, 1.0);
    auto v = DensityStorage::build(2, 2, points.data(), w.data(), perPoint.data(), 2, type);
    BallTreeDensity varying = v.view();
    // The narrowest bandwidths below the root: 0.2 and 0.4.
    const double expected = (type == K::Gaussian) ? 1 / std::sqrt(0.2 * 0.4) : 1 / (0.2 * 0.4);
    EXPECT_NEAR(bounds(varying, 0, at, 0).upper, expected, 1e-14 * expected);
  }
}

TEST(KernelBounds, EpanechnikovExcludedDimension) {
  // A kernel at the origin with half-widths 1 and 2 (and a second one far
  // away); locations (0.5, 1), and (1.5, 1) beyond the support edge in
  // dimension 0 only. The per-point form divides each factor by its h.
  const std::vector<double> points = {0, 0, 10, 10}, w = {0.5, 0.5};
  const std::vector<double> shared = {1, 2}, perPoint = {1, 2, 1, 2};
  const std::vector<double> inside = {0.5, 1}, outside = {1.5, 1};
  struct Case {
    const std::vector<double>* location;
    // Drops this dimension's factor from the product, but not its support check: the location at
    // 1.5 lies past half-width 1, so excluding dimension 0 still gives 0 and not the remaining
    // 0.75. Inside, the factors are 1 - 0.5 * 0.5 and 1 - (1 / 2) * (1 / 2), both 0.75.
    int excluded;
    double sharedValue, perPointValue;
  } cases[] = {
      {&inside, -1, 0.75 * 0.75, (0.75 / 1) * (0.75 / 2)},
      {&inside, 0, 0.75, 0.75 / 2},
      {&inside, 1, 0.75, 0.75 / 1},
      {&outside, -1, 0.0, 0.0},
      {&outside, 0, 0.0, 0.0},
      {&outside, 1, 0.0, 0.0},
  };
  auto s = DensityStorage::build(2, 2, points.data(), w.data(), shared.data(), 1, K::Epanetchnikov);
  auto v = DensityStorage::build(2, 2, points.data(), w.data(), perPoint.data(), 2, K::Epanetchnikov);
  BallTreeDensity dens = s.view(), varying = v.view();
  const index leaf = (dens.perm[2] == 0) ? 2 : 3;  // the kernel at the origin
  // The leaf was looked up in the first tree only, and the cases below use the same slot in both,
  // so the second tree must have put the origin there too.
  ASSERT_EQ(varying.perm[leaf], 0u);
  for (const Case& c : cases) {
    auto ls = BallTreeStorage::build(2, 1, c.location->data(), w.data());
    BallTree at = ls.view();
    SCOPED_TRACE(testing::Message() << "location " << (*c.location)[0] << " excluded " << c.excluded);
    // With one location N is 1, so slot 1 is its leaf. Between two leaves the near and far bounds
    // coincide, which is why one expected value serves for both.
    const BoundPair common = bounds(dens, leaf, at, 1, c.excluded);
    const BoundPair own = bounds(varying, leaf, at, 1, c.excluded);
    EXPECT_DOUBLE_EQ(common.upper, c.sharedValue);
    EXPECT_DOUBLE_EQ(common.lower, c.sharedValue);
    EXPECT_DOUBLE_EQ(own.upper, c.perPointValue);
    EXPECT_DOUBLE_EQ(own.lower, c.perPointValue);
  }
}

// The bounds of a split's pairs taken together on the vector unit, against the exp (through the same
// target's vector exp) of the scalar logarithms of each pair: the same bits, on every target, for
// splits with one or two children on either side and for pairs alone, in 0 to 5 dimensions, with
// boxes that overlap, nearly touch, lie so far apart that a square overflows, or hold a NaN.
TEST(KernelBounds, PairBoundsOfASplitAreTheExpsOfTheScalarLogarithms) {
  fixtures::Random random(71);
  struct Layout {
    const char* name;
    double spread, bandwidth;
  };
  const Layout layouts[] = {{"overlapping", 1.0, 0.3},
                            {"apart", 40.0, 0.05},
                            {"overflowing squares", 1e200, 1e300},
                            {"NaN", 1.0, 0.3}};
  for (unsigned type : {0u, 2u})
    for (index D : {0u, 1u, 3u, 5u})
      for (const Layout& layout : layouts) {
        const index N = 13, M = 9;
        std::vector<double> points(size_t(D) * N), locs(size_t(D) * M), w(N, 1.0 / N), lw(M, 1.0);
        for (double& x : points) x = layout.spread * random.uniform();
        for (double& x : locs) x = layout.spread * random.uniform();
        // Without dimensions locs is empty and has no entry 1 to overwrite.
        if (D > 0 && std::string(layout.name) == "NaN") locs[1] = NAN;
        std::vector<double> h(D);
        for (double& x : h) x = layout.bandwidth * random.uniform(0.5, 1.5);
        auto ds = DensityStorage::build(D, N, points.data(), w.data(), h.data(), 1, type);
        auto ls = BallTreeStorage::build(D, M, locs.data(), lw.data());
        const BallTreeDensity dens = ds.view();
        const BallTree at = ls.view();
        for (VectorTarget t : {VectorTarget::Generic, VectorTarget::Avx2, VectorTarget::Avx512}) {
          if (!dt::vectorTargetSupported(t)) continue;
          const dt::VectorKernels& ks = dt::vectorKernels(t);
          for (index d : nodeSlots(dens.N))
            for (index a : nodeSlots(at.N))
              for (bool split : {false, true}) {
                // Unsplit, the pair is the two nodes alone, and NO_CHILD in the second place marks
                // a side with one entry.
                index c[2] = {d, BallTree::NO_CHILD}, b[2] = {a, BallTree::NO_CHILD};
                if (split) {
                  // Only the right child is tested for NO_CHILD further down, so the left one has
                  // to be a usable slot for every node, leaves included.
                  c[0] = dens.leftch[d];
                  c[1] = dens.rightch[d];
                  b[0] = at.leftch[a];
                  b[1] = at.rightch[a];
                }
                dt::PairBoxes boxes;
                boxes.nd = c[1] == BallTree::NO_CHILD ? 1 : 2;
                boxes.na = b[1] == BallTree::NO_CHILD ? 1 : 2;
                for (size_t i = 0; i < boxes.nd; ++i) {
                  boxes.cd[i] = dens.centerOf(c[i]);
                  boxes.rd[i] = dens.rangeOf(c[i]);
                }
                for (size_t j = 0; j < boxes.na; ++j) {
                  boxes.ca[j] = at.centerOf(b[j]);
                  boxes.ra[j] = at.rangeOf(b[j]);
                }
                // The widest bandwidth gives the highest value at the near separation and the
                // narrowest the lowest at the far one. Both are read from the parent d, while the
                // scalar pairs below are built from its children; the results can match to the bit
                // because all points share one bandwidth here.
                boxes.hNear = dens.bandwidthMaxOf(d);
                boxes.hFar = dens.bandwidthMinOf(d);
                // Results are laid out in rows of two, density child i and location child j at 2 *
                // i + j. The stride stays 2 when a side has one child, so with two density
                // children and one location only entries 0 and 2 are read.
                double kMin[4], kMax[4];
                (type == K::Gaussian ? ks.gaussianBounds : ks.laplacianBounds)(D, boxes, kMin, kMax);
                for (size_t i = 0; i < boxes.nd; ++i)
                  for (size_t j = 0; j < boxes.na; ++j) {
                    const kernels::NodePair pair(dens, c[i], at, b[j]);
                    // The far logarithm comes first, to be compared with kMin, and the near one
                    // second, for kMax.
                    double logs[2] = {type == K::Gaussian ? kernels::Gaussian::logFarBound(pair)
                                                          : kernels::Laplacian::logFarBound(pair),
                                      type == K::Gaussian ? kernels::Gaussian::logNearBound(pair)
                                                          : kernels::Laplacian::logNearBound(pair)};
                    ks.vexp(logs, logs, 2);
                    SCOPED_TRACE(testing::Message()
                                 << dt::vectorTargetName(t) << " type " << type << " D " << D << " "
                                 << layout.name << " nodes " << c[i] << ", " << b[j]);
                    // Comparing bytes lets a NaN match the same NaN, which == would reject, and
                    // tells 0 from -0, which == would not.
                    EXPECT_TRUE(std::memcmp(&kMin[2 * i + j], &logs[0], sizeof(double)) == 0)
                        << kMin[2 * i + j] << " against " << logs[0];
                    EXPECT_TRUE(std::memcmp(&kMax[2 * i + j], &logs[1], sizeof(double)) == 0)
                        << kMax[2 * i + j] << " against " << logs[1];
                  }
              }
        }
      }
}

TEST(KernelBounds, NoDimensionsGiveOne) {
  const std::vector<double> w = {1, 1};
  // With D = 0 there are no coordinates or bandwidths to read, hence the null pointers, and a
  // product over no dimensions is 1.
  auto s = DensityStorage::build(0, 2, nullptr, w.data(), nullptr, 1, K::Gaussian);
  BallTreeDensity dens = s.view();
  auto ls = BallTreeStorage::build(0, 2, nullptr, w.data());
  BallTree at = ls.view();
  for (uint32_t type : {0u, 1u, 2u}) {
    // bounds() dispatches on the view's type, so changing it here lets one built tree serve all
    // three kernels.
    dens.type = type;
    const BoundPair b = bounds(dens, 0, at, 0);
    EXPECT_EQ(b.upper, 1.0);
    EXPECT_EQ(b.lower, 1.0);
  }
}

}  // namespace
