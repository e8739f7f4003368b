#include <algorithm>
#include <cmath>

#include "host/resources.h"
#include "host/structureCheck.h"

namespace host {

namespace {

// Points a density view into a structure whose fields are known to be sound.
void attachDensity(const mxArray* s, BallTreeDensity& density) {
  detail::attach(s, density);
  const mxArray* bw = mxGetField(s, 0, "bandwidth");
  density.means = static_cast<double*>(mxGetData(mxGetField(s, 0, "means")));
  density.bandwidth = static_cast<double*>(mxGetData(bw));
  density.type = static_cast<uint32_t>(mxGetScalar(mxGetField(s, 0, "type")));
  density.variableBandwidth = (density.N > 0 && mxGetN(bw) == 6 * size_t(density.N)) ? 1 : 0;
  density.setBandwidthBounds();
}

}  // namespace

BallTreeDensity readDensity(const mxArray* a, const Arg& arg) {
  // The bandwidth field decides its own width (2N or 6N), so the ball-tree part
  // is checked first, which also checks "N".
  const detail::Extents e = detail::checkFields(a, arg, "density", BALL_TREE_FIELDS, BallTree::nfields, 0);
  const mxArray* bw = mxGetField(a, 0, "bandwidth");
  const size_t perPoint = 6 * size_t(e.N);
  const size_t bandwidthCols = (bw != nullptr && mxGetN(bw) == perPoint) ? perPoint : 2 * size_t(e.N);
  detail::checkFields(a, arg, "density", DENSITY_FIELDS, BallTreeDensity::nDensityFields, bandwidthCols);

  const double type = mxGetScalar(mxGetField(a, 0, "type"));
  if (!std::isfinite(type) || type < 0 || type >= 4294967296.0)
    badInput(arg.describe() + ": density field \"type\" must hold a kernel type from 0 to 2^32 - 1 (got " +
             std::to_string(type) + ")");

  BallTreeDensity density;
  attachDensity(a, density);
  detail::reportProblem(structure::checkDensity(density), arg, "density");
  return density;
}

BallTreeDensity readKernelDensity(const mxArray* a, const Arg& arg, const char* plugin) {
  const BallTreeDensity density = readDensity(a, arg);
  if (density.type > BallTreeDensity::Laplacian)
    badInput(arg.describe() + " has kernel type " + std::to_string(density.type) + "; " + plugin +
             " takes 0 (Gaussian), 1 (Epanetchnikov) or 2 (Laplacian)");
  if (density.N == 0) badInput(arg.describe() + " has no points; it needs at least one");
  return density;
}

void warnBelowResolution(const BallTreeDensity& density, const BallTree& locations) {
  if (density.N == 0 || locations.N == 0) return;
  const double* hmin = density.bandwidthMinOf(0);
  for (uint32_t d = 0; d < density.D; ++d) {
    const double width = density.type == BallTreeDensity::Gaussian ? std::sqrt(hmin[d]) : hmin[d];
    const double largest = std::fmax(std::fabs(density.centerOf(0)[d]) + density.rangeOf(0)[d],
                                     std::fabs(locations.centerOf(0)[d]) + locations.rangeOf(0)[d]);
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

BallTree readLocations(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                       const Arg& densityArg) {
  const BallTree locations = readBallTree(a, arg);
  if (locations.N == 0) badInput(arg.describe() + " has no points; it needs at least one");
  if (locations.D != density.D)
    badInput(arg.describe() + " are " + std::to_string(locations.D) + "-dimensional but the " +
             densityArg.name + " (argument " + std::to_string(densityArg.position) + ") is " +
             std::to_string(density.D) + "-dimensional");
  return locations;
}

LocationSet::LocationSet(LocationSet&& other) noexcept : tree_(other.tree_), built_(other.built_) {
  other.built_ = nullptr;
}

LocationSet& LocationSet::operator=(LocationSet&& other) noexcept {
  if (this != &other) {
    mxDestroyArray(built_);
    tree_ = other.tree_;
    built_ = other.built_;
    other.built_ = nullptr;
  }
  return *this;
}

LocationSet::~LocationSet() { mxDestroyArray(built_); }

LocationSet readLocationSet(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                            const Arg& densityArg) {
  LocationSet set;
  if (a == nullptr || !mxIsDouble(a)) {
    set.tree_ = readLocations(a, arg, density, densityArg);
    return set;
  }
  if (mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfDimensions(a) != 2 || mxGetM(a) != density.D ||
      mxGetN(a) == 0)
    badInput(arg.describe() + " must be a ball-tree structure or a real " + std::to_string(density.D) +
             " x M double matrix (M >= 1), one location per column, of the " + densityArg.name +
             "'s dimension (got " + describeArray(a) + ")");
  const size_t M = mxGetN(a);
  if (M > 0x7FFFFFFFu)
    badInput(arg.describe() + " has " + std::to_string(M) +
             " locations, too many for 2M node slots to fit in 32 bits");
  const double* x = mxGetPr(a);
  for (size_t n = 0; n < M * density.D; ++n)
    if (!std::isfinite(x[n]))
      badInput(arg.describe() + " must be finite (column " + std::to_string(n / density.D + 1) + " holds " +
               std::to_string(x[n]) + ")");
  // Unit weights, as the caller would pass to ballTreeBuild; the structure
  // copies them, so the row goes at once.
  mxArray* ones = mxCreateDoubleMatrix(1, M, mxREAL);
  std::fill(mxGetPr(ones), mxGetPr(ones) + M, 1.0);
  const PointSet points{density.D, static_cast<uint32_t>(M), x, mxGetPr(ones)};
  set.built_ = createInMatlab(points);
  mxDestroyArray(ones);
  detail::attach(set.built_, set.tree_);
  return set;
}

Bandwidths readBandwidths(const mxArray* a, const Arg& arg, const PointSet& p) {
  if (a == nullptr || !mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetM(dataFirst(a)) != p.D ||
      (mxGetN(a) != 1 && mxGetN(a) != p.N))
    badInput(arg.describe() + " must be a real " + std::to_string(p.D) + " x 1 or " + std::to_string(p.D) +
             " x " + std::to_string(p.N) + " double array (got " + describeArray(a) + ")");
  Bandwidths bw;
  bw.values = static_cast<const double*>(mxGetData(a));
  bw.columns = static_cast<uint32_t>(mxGetN(a));
  requirePositive(bw.values, p.D, size_t(p.D) * bw.columns, arg,
                  "every bandwidth must be positive and finite");
  return bw;
}

mxArray* matlabMakeStruct(const PointSet& p, const Bandwidths& bw, uint32_t type) {
  // Per node: centre, half-width and mean (D doubles each), a weight, five
  // links, and one bandwidth column, or three with per-point bandwidths.
  requireMemory("the density",
                {{bytes({2, p.N, (bw.columns == 1 ? 32 : 48) * uint64_t(p.D) + 8 + 20}), "its structure"}});
  mxArray* s = matlabMakeStruct(p);
  const detail::Extents e{p.D, p.N};
  const size_t bandwidthCols = (bw.columns == 1 ? 2 : 6) * size_t(p.N);
  for (const FieldSpec& f : DENSITY_FIELDS) {
    mxAddField(s, f.name);
    if (f.cols == Extent::One)
      mxSetField(s, 0, f.name, mxCreateDoubleScalar(type));
    else
      detail::createField(s, f, e, bandwidthCols);
  }
  BallTreeDensity density;
  attachDensity(s, density);
  density.fillBandwidths(bw.values, bw.columns);
  return s;
}

mxArray* createInMatlab(const PointSet& p, const Bandwidths& bw, uint32_t type) {
  mxArray* s = matlabMakeStruct(p, bw, type);
  if (p.N == 0) return s;
  BallTreeDensity density;
  attachDensity(s, density);
  interruptible([&] { density.buildTree(); });
  return s;
}

}  // namespace host
