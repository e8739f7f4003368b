/*
 * Reads, checks and builds densities, and prepares the locations, bandwidths and covariances that
 * go with them. It extends the ball-tree steps: field sizes are checked before a view is attached,
 * and the content of the nodes after. A density with a full covariance is stored as a Gaussian
 * density over whitened points plus its transform, so callers must either accept that transform or
 * have the density refused. Locations are brought into the same coordinates as the density, by
 * reusing the caller's tree where it already fits and by building a new one where it does not.
 * Views borrow from host arrays; LocationSet alone owns the tree it may have built.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "host/HostBuffer.h"
#include "host/resources.h"
#include "host/structureCheck.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/trees/Values.h"

namespace host {

namespace {

// Points a density view into a structure whose fields are known to be sound.
void attachDensity(const mxArray* s, BallTreeDensity& density) {
  // The ball-tree part comes first because the bandwidth test below needs N.
  detail::attach(s, density);
  const mxArray* bw = mxGetField(s, 0, "bandwidth");
  density.means = static_cast<double*>(mxGetData(mxGetField(s, 0, "means")));
  density.bandwidth = static_cast<double*>(mxGetData(bw));
  density.type = static_cast<uint32_t>(mxGetScalar(mxGetField(s, 0, "type")));
  // The width of the field tells the two layouts apart: for N = 200, 400 columns mean one shared
  // bandwidth and 1200 mean one per point. With N = 0 both widths are 0, so the shared layout is
  // assumed.
  density.variableBandwidth = (density.N > 0 && mxGetN(bw) == 6 * size_t(density.N)) ? 1 : 0;
  // Kept last, once the bandwidth pointer and the layout flag are set.
  density.setBandwidthBounds();
}

const std::string FULL_COVARIANCE_TAKERS =
    "only densityEvaluate, densityGradient, densitySample and densityReduce take such a density";

// Reads and checks the transform of a density with a full covariance.
whitening::Transform readTransform(const mxArray* a, const Arg& arg, const BallTreeDensity& density) {
  // The transform borrows its matrices from a and must not outlive it. The density must be
  // attached already, as D gives the sizes and the check below compares against it.
  whitening::Transform t;
  t.D = density.D;
  // The loop variable holds the very constants, so comparing the pointers is enough to choose
  // which member receives the data.
  for (const char* name : {COVARIANCE_FIELD, CHOLESKY_FIELD}) {
    const mxArray* f = mxGetField(a, 0, name);
    const std::string where = arg.describe() + ": density field \"" + name + "\"";
    if (f == nullptr)
      badInput(where +
               " is missing; a density with a full covariance has both \"covariance\" and "
               "\"cholesky\"");
    if (!isRealFull(f) || mxGetM(f) != density.D || mxGetN(f) != density.D)
      badInput(where + " must be a " + std::to_string(density.D) + " x " + std::to_string(density.D) +
               " double array (got " + describeArray(f) + ")");
    (name == COVARIANCE_FIELD ? t.covariance : t.factor) = static_cast<const double*>(mxGetData(f));
  }
  // The origin is optional, unlike the two matrices: without the field, t.origin keeps its initial
  // value.
  if (const mxArray* f = mxGetField(a, 0, ORIGIN_FIELD)) {
    const std::string where = arg.describe() + ": density field \"" + ORIGIN_FIELD + "\"";
    // The row count is taken through dataFirst, and the column count is read after it, so neither
    // dimension is read before the data.
    if (!mxIsDouble(f) || mxIsComplex(f) || mxIsSparse(f) || mxGetM(dataFirst(f)) != density.D ||
        mxGetN(f) != 1)
      badInput(where + " must be a " + std::to_string(density.D) + " x 1 double array (got " +
               describeArray(f) + ")");
    t.origin = static_cast<const double*>(mxGetData(f));
    for (uint32_t d = 0; d < density.D; ++d)
      if (!std::isfinite(t.origin[d]))
        badInput(where + " holds " + values::format(t.origin[d]) + " at row " + std::to_string(d + 1) +
                 "; every entry of the origin must be finite");
  }
  // A Problem of kind Entry concerns one bad value and is reported with that value; what is left
  // after it is a disagreement between the two matrices, reported by position.
  const structure::Problem p = whitening::check(density, t);
  if (p.kind == structure::Problem::Entry)
    badInput(arg.describe() + ": density field \"" + p.field + "\" holds " + values::format(p.value) +
             " at row " + std::to_string(p.row + 1) + ", column " + std::to_string(p.column + 1) + "; " +
             p.detail);
  if (p)
    badInput(arg.describe() + ": density fields \"cholesky\" and \"covariance\" disagree at row " +
             std::to_string(p.row + 1) + ", column " + std::to_string(p.column + 1) + ": " + p.detail +
             " (the structure may have been edited)");
  return t;
}

}  // namespace

// Either field is enough. A structure that has lost one of the two is thus still treated as having
// a full covariance and gets the missing-field message, instead of passing as an ordinary density
// with whitened points.
bool hasFullCovariance(const mxArray* a) {
  return a != nullptr && (mxIsStruct(a) || mxIsClass(a, DENSITY_CLASS)) && mxGetNumberOfElements(a) == 1 &&
         (mxGetField(a, 0, COVARIANCE_FIELD) != nullptr || mxGetField(a, 0, CHOLESKY_FIELD) != nullptr);
}

void refuseFullCovariance(const mxArray* a, const Arg& arg) {
  if (hasFullCovariance(a))
    badInput(arg.describe() + " has a full covariance (densityBuild(points, weights, S, 'full')); " +
             FULL_COVARIANCE_TAKERS);
}

// A null transform means the caller cannot handle a full covariance, and such a density is
// refused. With a transform given, an ordinary density sets it to an empty one, so the caller can
// test it to tell the cases apart. The returned view borrows from a.
BallTreeDensity readDensity(const mxArray* a, const Arg& arg, whitening::Transform* transform) {
  if (transform == nullptr) refuseFullCovariance(a, arg);
  // The bandwidth field decides its own width (2N or 6N), so the ball-tree part
  // is checked first, which also checks "N".
  const detail::Extents e = detail::checkFields(a, arg, "density", BALL_TREE_FIELDS, BallTree::nfields, 0);
  const mxArray* bw = mxGetField(a, 0, "bandwidth");
  const size_t perPoint = 6 * size_t(e.N);
  // Any width other than 6N falls back to 2N, so a wrong one is reported against the shared
  // layout: for N = 200, a field of 500 columns is told it must have 400. A missing field is left
  // for checkFields to report.
  const size_t bandwidthCols = (bw != nullptr && mxGetN(bw) == perPoint) ? perPoint : 2 * size_t(e.N);
  detail::checkFields(a, arg, "density", DENSITY_FIELDS, BallTreeDensity::nDensityFields, bandwidthCols);

  const double type = mxGetScalar(mxGetField(a, 0, "type"));
  // Any number that fits 32 bits passes here, before attachDensity casts it; whether the kernel is
  // one that can be evaluated is decided in readKernelDensity.
  if (!std::isfinite(type) || type < 0 || type >= 4294967296.0)
    badInput(arg.describe() + ": density field \"type\" must hold a kernel type from 0 to 2^32 - 1 (got " +
             std::to_string(type) + ")");

  BallTreeDensity density;
  attachDensity(a, density);
  // The node check needs the attached view, and must come before the transform is read, which
  // relies on the density.
  detail::reportProblem(structure::checkDensityKeyed(density, threadCount()), arg, "density");
  if (transform != nullptr)
    *transform = hasFullCovariance(a) ? readTransform(a, arg, density) : whitening::Transform();
  return density;
}

// Adds to readDensity what evaluation needs: a known kernel type and at least one point.
BallTreeDensity readKernelDensity(const mxArray* a, const Arg& arg, const char* plugin,
                                  whitening::Transform* transform) {
  const BallTreeDensity density = readDensity(a, arg, transform);
  if (!kernels::known(density.type))
    badInput(arg.describe() + " has kernel type " + std::to_string(density.type) + "; " + plugin + " takes " +
             kernelChoices());
  if (density.N == 0) badInput(arg.describe() + " has no points; it needs at least one");
  return density;
}

// Warns at most once, for the first dimension affected. Both trees must have the same dimension,
// since the locations are indexed by the density's D; an empty tree has no root to look at.
void warnBelowResolution(const BallTreeDensity& density, const BallTree& locations) {
  if (density.N == 0 || locations.N == 0) return;
  const double* hmin = density.bandwidthMinOf(0);
  for (uint32_t d = 0; d < density.D; ++d) {
    const double width = kernels::width(density.type, hmin[d]);
    // The root's ball covers all the points, so |centre| plus half-width bounds the largest
    // coordinate without a pass over the leaves.
    const double largest = std::fmax(std::fabs(density.centerOf(0)[d]) + density.rangeOf(0)[d],
                                     std::fabs(locations.centerOf(0)[d]) + locations.rangeOf(0)[d]);
    // Gives between one and two times the true gap between doubles at that size. For a largest
    // coordinate of 1000 it is about 2.2e-13, so a kernel of width 1e-14 draws the warning.
    const double spacing = largest * 0x1p-52;
    if (width < spacing) {
      mexWarnMsgIdAndTxt(
          BELOW_RESOLUTION_ID,
          "the kernels are narrower in dimension %u (%.3g) than the spacing of doubles at "
          "the coordinates (%.3g at %.3g): a location equal to a point gets the kernel's peak, "
          "elsewhere the value depends on the last bits of the coordinates",
          unsigned(d + 1), width, spacing, largest);
      return;
    }
  }
}

namespace {
// The first point in input order whose weight fails `allowed`: its 1-based
// index and weight, or 0 when there is none.
template <typename Allowed>
uint32_t firstPointWhere(const BallTreeDensity& density, Allowed allowed, double& weight) {
  // N serves as the mark for none found, since the indices in perm lie below it.
  uint32_t first = density.N;
  // Leaves are in tree order, so all are scanned and the smallest input index is kept. With N = 4
  // and perm 2, 0, 3, 1 over leaves 4 to 7, failures at leaves 4 and 7 give index 2, then 1, and
  // point 2 is returned.
  for (uint32_t leaf = density.N; leaf < 2 * density.N; ++leaf)
    if (!allowed(density.weights[leaf]) && density.perm[leaf] < first) {
      first = density.perm[leaf];
      weight = density.weights[leaf];
    }
  return first < density.N ? first + 1 : 0;
}
}  // namespace

// A weight of exactly 1 is refused because the divisor would be 0; this includes a single point
// that carries all the weight.
void requireLeaveOneOutWeights(const BallTreeDensity& density, const Arg& arg) {
  double weight = 0.0;
  if (const uint32_t point = firstPointWhere(
          density, [](double w) { return w < 1; }, weight))
    badInput(arg.describe() + ": point " + std::to_string(point) + " has weight " + values::format(weight) +
             "; leaving each point out divides its value by 1 - its weight, so every weight must be below 1 "
             "(weights that sum to 1: w / sum(w))");
}

// A weight of 0 is allowed. The caller supplies why, the end of the message, as the reason depends
// on the computation.
void requireNonNegativeWeights(const BallTreeDensity& density, const Arg& arg, const std::string& why) {
  double weight = 0.0;
  if (const uint32_t point = firstPointWhere(
          density, [](double w) { return w >= 0; }, weight))
    badInput(arg.describe() + ": point " + std::to_string(point) + " has weight " + values::format(weight) +
             "; " + why);
}

namespace {
// Locations need a point and the density's dimension.
void checkLocationShape(const BallTree& locations, const Arg& arg, const BallTreeDensity& density,
                        const Arg& densityArg) {
  if (locations.N == 0) badInput(arg.describe() + " has no points; it needs at least one");
  if (locations.D != density.D)
    badInput(arg.describe() + " are " + std::to_string(locations.D) + "-dimensional but the " +
             densityArg.name + " (argument " + std::to_string(densityArg.position) + ") is " +
             std::to_string(density.D) + "-dimensional");
}
}  // namespace

// Going through readBallTree means a full covariance is refused here; readLocationSet takes that
// case itself.
BallTree readLocations(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                       const Arg& densityArg) {
  const BallTree locations = readBallTree(a, arg);
  checkLocationShape(locations, arg, density, densityArg);
  return locations;
}

// The view can be copied as it stands, because the arrays it points into do not move. Clearing the
// other's built_ leaves one owner, so the array is not destroyed twice.
LocationSet::LocationSet(LocationSet&& other) noexcept : tree_(other.tree_), built_(other.built_) {
  other.built_ = nullptr;
}

LocationSet& LocationSet::operator=(LocationSet&& other) noexcept {
  // Without this test, assigning a set to itself would destroy the array its view still uses.
  if (this != &other) {
    mxDestroyArray(built_);
    tree_ = other.tree_;
    built_ = other.built_;
    other.built_ = nullptr;
  }
  return *this;
}

// built_ is set only where a tree was built for this set; a tree viewed in the caller's structure
// stays the caller's.
LocationSet::~LocationSet() { mxDestroyArray(built_); }

namespace {

// Builds a tree (the host structure `built`, viewed by `tree`) over D x M points in input order with their
// weights (unit weights when null), whitened first when `transform` is not
// empty.
void buildLocations(mxArray*& built, BallTree& tree, uint32_t D, size_t M, const double* x,
                    const double* weights, const whitening::Transform& transform) {
  // The buffer that a case does not need has length 0. Both are released on return, which the tree
  // outlives because its view is attached to the arrays of built.
  HostBuffer<double> ones(weights == nullptr ? M : 0), whitened(transform ? size_t(D) * M : 0);
  if (weights == nullptr) {
    std::fill(ones.begin(), ones.end(), 1.0);
    weights = ones.data();
  }
  if (transform) {
    // Whitening writes to a separate buffer because x may be the data of an input array, which
    // must stay unchanged.
    whitening::whiten(transform, x, M, whitened.data());
    x = whitened.data();
  }
  // The cast relies on the callers: both pass an M of at least 1 and at most 2^31 - 1.
  const PointSet points{D, static_cast<uint32_t>(M), x, weights};
  built = createInMatlab(points);
  detail::attach(built, tree);
}

}  // namespace

// Returns locations in the density's coordinates, whitened when transform is not empty. Structures
// already in those coordinates are viewed without a copy, so a must outlive the set; other
// structures and plain matrices get a tree of their own.
LocationSet readLocationSet(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                            const Arg& densityArg, const whitening::Transform& transform) {
  LocationSet set;
  if (a == nullptr || !mxIsDouble(a)) {
    // A structure: a ball tree, a density, or a density with a full
    // covariance, whose points are in whitened coordinates of its own.
    whitening::Transform own;
    BallTree tree;
    if (hasFullCovariance(a)) {
      // Passing own permits the full covariance. The shape is checked separately because this path
      // bypasses readLocations.
      tree = readDensity(a, arg, &own);
      checkLocationShape(tree, arg, density, densityArg);
    } else {
      tree = readLocations(a, arg, density, densityArg);
    }
    // Neither side is whitened, so the caller's tree fits as it is.
    if (!own && !transform) {
      set.tree_ = tree;
      return set;
    }
    // Both sides are whitened in the same way, as when a density is evaluated at its own points,
    // so its tree can be reused.
    if (own && whitening::same(own, transform)) {
      set.tree_ = tree;
      return set;
    }
    // The points and weights in input order, in the host's coordinates.
    const size_t M = tree.N, D = tree.D;
    HostBuffer<double> x(D * M), u(M);
    for (BallTree::index leaf = tree.N; leaf < 2 * tree.N; ++leaf) {
      // perm leads from the leaf back to the input column: in 3 dimensions, a leaf with perm 2 is
      // copied to x[6] to x[8] and its weight to u[2]. Keeping input order lets results for the
      // new tree match the user's points.
      const size_t k = tree.perm[leaf];
      std::copy(tree.centerOf(leaf), tree.centerOf(leaf) + D, x.data() + k * D);
      u[k] = tree.weights[leaf];
    }
    // Undoes the structure's own whitening, in place, before buildLocations applies the density's.
    // For an ordinary tree the centers are already in the host's coordinates.
    if (own) whitening::colour(own, x.data(), M, x.data());
    buildLocations(set.built_, set.tree_, tree.D, M, x.data(), u.data(), transform);
    return set;
  }
  // A matrix without columns is refused here, so M is at least 1 below.
  if (!isRealFullMatrix(a) || mxGetM(a) != density.D || mxGetN(a) == 0)
    badInput(arg.describe() + " must be a ball-tree structure or a real " + std::to_string(density.D) +
             " x M double matrix (M >= 1), one location per column, of the " + densityArg.name +
             "'s dimension (got " + describeArray(a) + ")");
  const size_t M = mxGetN(a);
  if (M > 0x7FFFFFFFu)
    badInput(arg.describe() + " has " + std::to_string(M) +
             " locations, too many for 2M node slots to fit in 32 bits");
  const double* x = mxGetPr(a);
  // The column in the message comes from the linear index: with D = 3, n = 7 lies in column 3. If
  // D is 0 the loop does not run, so the division by D is not reached.
  for (size_t n = 0; n < M * density.D; ++n)
    if (!std::isfinite(x[n]))
      badInput(arg.describe() + " must be finite (column " + std::to_string(n / density.D + 1) + " holds " +
               values::format(x[n]) + ")");
  // Unit weights, as the caller would pass to ballTreeBuild.
  buildLocations(set.built_, set.tree_, density.D, M, x, nullptr, transform);
  return set;
}

namespace {
const char* const SUBNORMAL_BANDWIDTH =
    "every bandwidth must be at least 2.2251e-308, the smallest normal double";
}  // namespace

// The result points either into a or into sharedColumn, which the caller provides with room for D
// doubles, and both must live as long as the bandwidths are used.
Bandwidths readBandwidths(const mxArray* a, const Arg& arg, const PointSet& p, double* sharedColumn) {
  // Spreads one number over all the dimensions. With D = 1 a scalar already is a D x 1 array and
  // takes the general path.
  if (p.D > 1 && isRealFull(a) && mxGetNumberOfElements(a) == 1) {
    const double h = mxGetScalar(a);
    requireNormalPositive(&h, 1, 1, arg, "every bandwidth must be positive and finite", SUBNORMAL_BANDWIDTH);
    std::fill(sharedColumn, sharedColumn + p.D, h);
    return Bandwidths{sharedColumn, 1};
  }
  if (!isRealFull(a) || mxGetM(a) != p.D || (mxGetN(a) != 1 && mxGetN(a) != p.N))
    badInput(arg.describe() + " must be a real " + std::to_string(p.D) + " x 1 or " + std::to_string(p.D) +
             " x " + std::to_string(p.N) + " double array (got " + describeArray(a) + ")");
  Bandwidths bw;
  bw.values = static_cast<const double*>(mxGetData(a));
  // One column means a bandwidth shared by all the points, and later selects the smaller layout.
  // With a single point both accepted shapes coincide and count as shared.
  bw.columns = static_cast<uint32_t>(mxGetN(a));
  requireNormalPositive(bw.values, p.D, size_t(p.D) * bw.columns, arg,
                        "every bandwidth must be positive and finite", SUBNORMAL_BANDWIDTH);
  return bw;
}

// Asks for the memory of the whole density before the ball-tree part is allocated. For D = 3 and N
// = 200 that is 400 nodes of 124 bytes, 49600 bytes, with a shared bandwidth, and 172 bytes each,
// 68800, with one per point.
mxArray* matlabMakeStruct(const PointSet& p, const Bandwidths& bw, uint32_t type) {
  // Per node: centre, half-width and mean (D doubles each), a weight, five
  // links, and one bandwidth column, or three with per-point bandwidths.
  requireMemory("the density",
                {{bytes({2, p.N, (bw.columns == 1 ? 32 : 48) * uint64_t(p.D) + 8 + 20}), "its structure"}});
  mxArray* s = matlabMakeStruct(p);
  const detail::Extents e{p.D, p.N};
  // The chosen width is also the record of the layout: attachDensity recognises per-point
  // bandwidths by the 6N columns.
  const size_t bandwidthCols = (bw.columns == 1 ? 2 : 6) * size_t(p.N);
  for (const FieldSpec& f : DENSITY_FIELDS) {
    mxAddField(s, f.name);
    if (f.cols == Extent::One)
      mxSetField(s, 0, f.name, mxCreateDoubleScalar(type));
    else
      detail::createField(s, f, e, bandwidthCols);
  }
  BallTreeDensity density;
  // Must wait until all the density fields exist, since it takes their pointers and reads type.
  attachDensity(s, density);
  density.fillBandwidths(bw.values, bw.columns);
  return s;
}

mxArray* createInMatlab(const PointSet& p, const Bandwidths& bw, uint32_t type) {
  mxArray* s = matlabMakeStruct(p, bw, type);
  if (p.N == 0) return s;
  BallTreeDensity density;
  attachDensity(s, density);
  // The leaves and their bandwidths are in place by now; the build completes the inner nodes.
  interruptible([&] { density.buildTree(); });
  return s;
}

mxArray* createInMatlab(const PointSet& whitened, const whitening::Transform& transform) {
  HostBuffer<double> ones(whitened.D);
  std::fill(ones.begin(), ones.end(), 1.0);
  // In whitened coordinates the kernel N(0, S) becomes a standard Gaussian, so a shared bandwidth
  // of 1 in each dimension is enough and S itself is stored beside the tree.
  mxArray* s = createInMatlab(whitened, Bandwidths{ones.data(), 1}, BallTreeDensity::Gaussian);
  for (const char* name : {COVARIANCE_FIELD, CHOLESKY_FIELD}) {
    mxArray* f = mxCreateDoubleMatrix(whitened.D, whitened.D, mxREAL);
    const double* from = (name == COVARIANCE_FIELD) ? transform.covariance : transform.factor;
    // The matrices are copied into the structure, so the transform's buffers may be released
    // afterwards.
    std::copy(from, from + size_t(whitened.D) * whitened.D, mxGetPr(f));
    mxAddField(s, name);
    mxSetField(s, 0, name, f);
  }
  // The field is added only when there is an origin, matching readTransform, which treats it as
  // optional.
  if (transform.origin != nullptr) {
    mxArray* f = mxCreateDoubleMatrix(whitened.D, 1, mxREAL);
    std::copy(transform.origin, transform.origin + whitened.D, mxGetPr(f));
    mxAddField(s, ORIGIN_FIELD);
    mxSetField(s, 0, ORIGIN_FIELD, f);
  }
  return s;
}

// Meant for a structure built here: the view is attached without field checks, and a problem is
// returned to the caller instead of ending the call.
structure::Problem checkBuiltDensity(const mxArray* s) {
  BallTreeDensity density;
  attachDensity(s, density);
  return structure::checkDensity(density);
}

// Both covariance and factor are the caller's buffers of D x D doubles. They are filled here and
// the returned transform points into them, so they must outlive it; no origin is set.
whitening::Transform readCovariance(const mxArray* a, const Arg& arg, uint32_t D, double* covariance,
                                    double* factor) {
  if (!isRealFull(a) || mxGetM(a) != D || mxGetN(a) != D)
    badInput(arg.describe() + " must be a real " + std::to_string(D) + " x " + std::to_string(D) +
             " double matrix with 'full': the covariance S of the Gaussian kernel N(0, S) (got " +
             describeArray(a) + ")");
  const double* S = mxGetPr(a);
  requireFinite(S, D, size_t(D) * D, arg, "every entry of a covariance must be finite");
  for (uint32_t j = 0; j < D; ++j)
    for (uint32_t i = j; i < D; ++i) {
      const double lower = S[i + size_t(D) * j], upper = S[j + size_t(D) * i];
      // The tolerance scales with the two variances, so the units of the data do not matter: for
      // variances 4 and 9 the entries may differ by 1e-10 times 6. If either variance is 0, they
      // must be equal.
      if (!(std::fabs(lower - upper) <=
            1e-10 * std::sqrt(std::fabs(S[i + size_t(D) * i] * S[j + size_t(D) * j]))))
        badInput(arg.describe() + " is not symmetric: row " + std::to_string(i + 1) + ", column " +
                 std::to_string(j + 1) + " holds " + values::format(lower) + " but row " +
                 std::to_string(j + 1) + ", column " + std::to_string(i + 1) + " holds " +
                 values::format(upper) + "; a covariance is symmetric");
      // The lower triangle, mirrored: the factor is computed from it.
      covariance[i + size_t(D) * j] = covariance[j + size_t(D) * i] = lower;
    }
  // Variances below the smallest normal double have few digits, and the
  // factor's determinant and the whitened coordinates leave the doubles.
  for (uint32_t i = 0; i < D; ++i) {
    const double v = covariance[i + size_t(D) * i];
    // Zero and negative variances are let through on purpose of order: they are left to the
    // factorisation below.
    if (v > 0 && v < std::numeric_limits<double>::min())
      badInput(arg.describe() + " holds " + values::format(v) + " at row " + std::to_string(i + 1) +
               ", column " + std::to_string(i + 1) +
               "; every variance (diagonal entry) of a covariance must be at least "
               "2.2251e-308, the smallest normal double");
  }
  // Returns D on success, otherwise the 0-based column where it stopped: a result of 1 is reported
  // as column 2.
  const uint32_t failed = whitening::factorise(D, covariance, factor);
  if (failed < D)
    badInput(arg.describe() + " is not positive definite: its Cholesky factorisation fails at column " +
             std::to_string(failed + 1) +
             " (a covariance has positive variances, and no variable is a combination of the others)");
  whitening::Transform t;
  t.D = D;
  t.covariance = covariance;
  t.factor = factor;
  return t;
}

}  // namespace host
