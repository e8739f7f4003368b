/*
 * Converts between host structures and ball-tree views. Reading runs in a fixed order: checkFields
 * settles presence, class and size of the fields, attach then takes their data pointers, and
 * checkTree goes through the nodes last, because each step relies on what the one before
 * established. Building starts from a PointSet, allocates the whole structure in host memory,
 * fills the leaves and then builds the tree in place. A BallTree here is a view: its arrays belong
 * to the mxArray it was attached to, so it can be used only while that array lives.
 */
#include <cmath>

#include "host/HostBuffer.h"
#include "host/resources.h"
#include "host/structureCheck.h"
#include "treecore/trees/Values.h"
#include "treecore/trees/WeightSum.h"

namespace host {
namespace detail {

size_t Extents::rows(Extent e) const { return e == Extent::D ? D : 1; }

// N is widened to size_t before doubling, so the product is not formed in 32 bits. The default
// case is the one width that D and N do not settle, that of the bandwidth field, which the caller
// passes in; the ball-tree calls pass 0.
size_t Extents::cols(Extent e, size_t bandwidthCols) const {
  switch (e) {
    case Extent::One:
      return 1;
    case Extent::D:
      return D;
    case Extent::TwoN:
      return 2 * size_t(N);
    default:
      return bandwidthCols;
  }
}

namespace {

const char* className(mxClassID cls) { return cls == mxUINT32_CLASS ? "uint32" : "double"; }

// "D" or "N": a real double scalar holding a whole count that fits in 32 bits.
uint32_t readCount(const mxArray* s, const char* name, const Arg& arg, const char* what) {
  const mxArray* f = mxGetField(s, 0, name);
  const std::string where = arg.describe() + ": " + what + " field \"" + name + "\"";
  if (f == nullptr) badInput(where + " is missing");
  // isRealFull stands first because it reads the data before the element count is asked for, and
  // because mxGetScalar below must find a single real double.
  if (!isRealFull(f) || mxGetNumberOfElements(f) != 1)
    badInput(where + " must be a 1 x 1 double (got " + describeArray(f) + ")");
  const double v = mxGetScalar(f);
  // The range is tested on the double, before the cast: converting an infinite, NaN or too large
  // value to uint32_t is undefined. 4294967295 passes, 4294967296 does not.
  if (!std::isfinite(v) || v < 0 || v >= 4294967296.0)
    badInput(where + " must be a count from 0 to 2^32 - 1 (got " + values::format(v) + ")");
  return static_cast<uint32_t>(v);
}

}  // namespace

// Ends the call at the first field that does not fit, and otherwise returns the extents. D and N
// are read before the table because the expected sizes follow from them: with D = 3 and N = 200, a
// D by 2N field must be 3 x 400. Fields outside the table are ignored, so a density also passes as
// a ball tree.
Extents checkFields(const mxArray* a, const Arg& arg, const char* what, const FieldSpec* table, int count,
                    size_t bandwidthCols) {
  if (a == nullptr || !(mxIsStruct(a) || mxIsClass(a, DENSITY_CLASS)) || mxGetNumberOfElements(a) != 1)
    badInput(arg.describe() + " must be a 1 x 1 " + what + " structure (got " + describeArray(a) + ")");
  Extents e;
  e.D = readCount(a, "D", arg, what);
  e.N = readCount(a, "N", arg, what);
  // At the limit, N = 2147483647, 2N is 4294967294 and still fits a 32-bit node index.
  if (e.N > 0x7FFFFFFFu)
    badInput(arg.describe() + ": " + what + " field \"N\" is " + std::to_string(e.N) +
             ", too many points for 2N node slots to fit in 32 bits");
  for (int i = 0; i < count; ++i) {
    const FieldSpec& field = table[i];
    const mxArray* f = mxGetField(a, 0, field.name);
    const std::string where = arg.describe() + ": " + what + " field \"" + field.name + "\"";
    if (f == nullptr) badInput(where + " is missing");
    const size_t rows = e.rows(field.rows), cols = e.cols(field.cols, bandwidthCols);
    if (!isRealFull(f, field.cls) || mxGetM(f) != rows || mxGetN(f) != cols)
      badInput(where + " must be a " + std::to_string(rows) + " x " + std::to_string(cols) + " " +
               className(field.cls) + " array (got " + describeArray(f) + ")");
  }
  return e;
}

// Returns normally only for None. Rows and columns are shifted to the user's 1-based count, while
// the node keeps its 0-based number.
void reportProblem(const structure::Problem& p, const Arg& arg, const char* what) {
  switch (p.kind) {
    case structure::Problem::None:
      return;
    case structure::Problem::Entry:
      badInput(arg.describe() + ": " + what + " field \"" + p.field + "\" holds " + values::format(p.value) +
               " at row " + std::to_string(p.row + 1) + ", column " + std::to_string(p.column + 1) +
               " (node " + std::to_string(p.node) + "); " + p.detail);
    default:
      badInput(arg.describe() + ": " + what + " is not a built tree: node " + std::to_string(p.node) + " " +
               p.detail + " (the structure may have been edited)");
  }
}

// Checks nothing: the fields must have passed checkFields or come from matlabMakeStruct, since a
// missing field or another class would be read through a wrong pointer. The pointers are writable
// although a is const, because the build functions fill the arrays through the same view; readers
// must not write to a caller's input.
void attach(const mxArray* a, BallTree& tree) {
  tree.D = static_cast<uint32_t>(mxGetScalar(mxGetField(a, 0, "D")));
  tree.N = static_cast<uint32_t>(mxGetScalar(mxGetField(a, 0, "N")));
  auto doubles = [&](const char* name) { return static_cast<double*>(mxGetData(mxGetField(a, 0, name))); };
  auto links = [&](const char* name) {
    return static_cast<BallTree::index*>(mxGetData(mxGetField(a, 0, name)));
  };
  tree.centers = doubles("centers");
  tree.ranges = doubles("ranges");
  tree.weights = doubles("weights");
  tree.lower = links("lower");
  tree.upper = links("upper");
  tree.leftch = links("leftch");
  tree.rightch = links("rightch");
  tree.perm = links("perm");
  tree.nextNode = 1;
}

mxArray* createField(mxArray* s, const FieldSpec& f, const Extents& e, size_t bandwidthCols) {
  const size_t rows = e.rows(f.rows), cols = e.cols(f.cols, bandwidthCols);
  mxArray* value = createOutput(rows, cols, f.cls);
  mxSetField(s, 0, f.name, value);
  return value;
}

}  // namespace detail

// A full covariance is refused first, since the centers of such a structure are in whitened
// coordinates and would otherwise pass as ordinary points.
BallTree readBallTree(const mxArray* a, const Arg& arg) {
  refuseFullCovariance(a, arg);
  detail::checkFields(a, arg, "ball tree", BALL_TREE_FIELDS, BallTree::nfields, 0);
  BallTree tree;
  detail::attach(a, tree);
  detail::reportProblem(structure::checkTree(tree, threadCount()), arg, "ball tree");
  return tree;
}

// The returned pointers borrow the data of both input arrays. Weights may have any shape, as they
// are taken in linear order.
PointSet readPointSet(const mxArray* points, const Arg& pointsArg, const mxArray* weights,
                      const Arg& weightsArg) {
  if (!isRealFullMatrix(points))
    badInput(pointsArg.describe() + " must be a real D x N double matrix (got " + describeArray(points) +
             ")");
  const size_t D = mxGetM(points), N = mxGetN(points);
  if (N > 0x7FFFFFFFu)
    badInput(pointsArg.describe() + " has " + std::to_string(N) +
             " points, too many for 2N node slots to fit in 32 bits");
  if (D > 0xFFFFFFFFu) badInput(pointsArg.describe() + " has too many dimensions");
  if (!isRealFull(weights) || mxGetNumberOfElements(weights) < N)
    badInput(weightsArg.describe() + " must be a real double array of at least " + std::to_string(N) +
             " values, one per point (got " + describeArray(weights) + ")");
  PointSet p;
  p.D = static_cast<uint32_t>(D);
  p.N = static_cast<uint32_t>(N);
  p.points = static_cast<const double*>(mxGetData(points));
  p.weights = static_cast<const double*>(mxGetData(weights));
  requireFinite(p.points, D, D * N, pointsArg, "every coordinate must be finite");
  // Only the N weights in use are checked. The row count is that of the weights' own array, so a
  // bad fourth value of a 1 x 5 array is reported at row 1, column 4.
  requireFinite(p.weights, mxGetM(weights), N, weightsArg, "every weight must be finite");
  // The first N values are the weights; more than that usually means points
  // given one per row.
  const size_t given = mxGetNumberOfElements(weights);
  if (given > N) {
    std::string message = weightsArg.describe() + " has " + std::to_string(given) + " values but " +
                          pointsArg.describe() + " has " + std::to_string(N) + " point" +
                          (N == 1 ? "" : "s") + "; the first " + std::to_string(N) +
                          " are used and the rest ignored. Points are D x N, one column per point";
    // Example: 200 points in 3 dimensions passed as 200 x 3 give D = 200 and N = 3, so 200 weights
    // are more than N and equal D, and the hint is added.
    if (given == D)
      message += ": " + pointsArg.describe() + " is " + std::to_string(D) + " x " + std::to_string(N) +
                 " and there is one weight per row, so the points look transposed (pass them as points')";
    warn(WEIGHTS_COUNT_ID, message);
  }
  return p;
}

// Replaces each %S in consequence by the formatted total. The search resumes after the inserted
// text, so that text is not scanned again. An empty set returns early, as its total of 0 would say
// nothing about the weights.
void warnUnlessNormalised(const PointSet& p, const Arg& weightsArg, const std::string& consequence) {
  if (p.N == 0) return;
  double total = 0.0;
  for (uint32_t i = 0; i < p.N; ++i) total += p.weights[i];
  if (values::sumsToOne(total)) return;
  const std::string sum = values::format(total);
  std::string text = consequence;
  for (size_t at = text.find("%S"); at != std::string::npos; at = text.find("%S", at + sum.size()))
    text.replace(at, 2, sum);
  warn(WEIGHTS_NOT_NORMALISED_ID, weightsArg.describe() + " sum to " + sum + ", not 1: " + text);
}

// Returns a structure with its leaves filled but its inner nodes not yet built, which is
// createInMatlab's part. Memory is asked for up front: D = 3 and N = 200 need 400 nodes of 76
// bytes, 30400 bytes.
mxArray* matlabMakeStruct(const PointSet& p) {
  // Per node: centre and half-width (D doubles each), a weight, five links.
  requireMemory("the tree", {{bytes({2, p.N, 16 * uint64_t(p.D) + 8 + 20}), "its structure"}});
  const char* names[BallTree::nfields];
  for (int i = 0; i < BallTree::nfields; ++i) names[i] = BallTree::FIELD_NAMES[i];
  mxArray* s = mxCreateStructMatrix(1, 1, BallTree::nfields, names);
  mxSetField(s, 0, "D", mxCreateDoubleScalar(p.D));
  mxSetField(s, 0, "N", mxCreateDoubleScalar(p.N));
  const detail::Extents e{p.D, p.N};
  // Starts at 2 because D and N, the first two fields, have just been set as scalars; the field
  // table must keep them there.
  for (int i = 2; i < BallTree::nfields; ++i) detail::createField(s, BALL_TREE_FIELDS[i], e, 0);
  BallTree tree;
  detail::attach(s, tree);
  tree.fillLeaves(p.points, p.weights);
  return s;
}

mxArray* createRecord(std::initializer_list<std::pair<const char*, mxArray*>> fields) {
  // Host memory: reclaimed by the host if an error ends the call.
  HostBuffer<const char*> names(fields.size());
  size_t k = 0;
  for (const auto& f : fields) names[k++] = f.first;
  mxArray* s = mxCreateStructMatrix(1, 1, int(names.size()), names.data());
  // The structure takes over the values, so the caller must not destroy them separately.
  for (const auto& f : fields) mxSetField(s, 0, f.first, f.second);
  return s;
}

// With no points there is no root to build, so the empty structure is returned as it is. Otherwise
// a new view is attached, the one used for the leaves being local to matlabMakeStruct, and
// buildTree works directly in the structure's arrays.
mxArray* createInMatlab(const PointSet& p) {
  mxArray* s = matlabMakeStruct(p);
  if (p.N == 0) return s;
  BallTree tree;
  detail::attach(s, tree);
  interruptible([&] { tree.buildTree(); });
  return s;
}

}  // namespace host
