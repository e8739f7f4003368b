// Host structures of a ball tree and of a density tree: one table of their
// fields, readers that check a structure against it and return a view into
// its arrays, and writers that create a new structure from points.
//
// A view returned by a reader points into the host's arrays and is valid for
// the rest of the call. A reader checks every field's presence, class and size
// against "D" and "N", and the ranges of the links of a built tree, so that no
// algorithm that follows can read or write outside the arrays.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "host/args.h"
#include "mex.h"
#include "treecore/trees/BallTreeDensity.h"
#include "treecore/trees/Whitening.h"

namespace host {

// Extent of a field along rows or columns, in terms of D and N.
enum class Extent { One, D, TwoN, Bandwidth /* 2N or 6N columns */ };

struct FieldSpec {
  const char* name;
  mxClassID cls;
  Extent rows;
  Extent cols;
};

// Fields of a ball tree, in stored order; a density has these, then its own.
inline constexpr FieldSpec BALL_TREE_FIELDS[BallTree::nfields] = {
    {"D", mxDOUBLE_CLASS, Extent::One, Extent::One},
    {"N", mxDOUBLE_CLASS, Extent::One, Extent::One},
    {"centers", mxDOUBLE_CLASS, Extent::D, Extent::TwoN},
    {"ranges", mxDOUBLE_CLASS, Extent::D, Extent::TwoN},
    {"weights", mxDOUBLE_CLASS, Extent::One, Extent::TwoN},
    {"lower", mxUINT32_CLASS, Extent::One, Extent::TwoN},
    {"upper", mxUINT32_CLASS, Extent::One, Extent::TwoN},
    {"leftch", mxUINT32_CLASS, Extent::One, Extent::TwoN},
    {"rightch", mxUINT32_CLASS, Extent::One, Extent::TwoN},
    {"perm", mxUINT32_CLASS, Extent::One, Extent::TwoN},
};

inline constexpr FieldSpec DENSITY_FIELDS[BallTreeDensity::nDensityFields] = {
    {"means", mxDOUBLE_CLASS, Extent::D, Extent::TwoN},
    {"bandwidth", mxDOUBLE_CLASS, Extent::D, Extent::Bandwidth},
    {"type", mxDOUBLE_CLASS, Extent::One, Extent::One},
};

// The class name of the host's density objects; its objects are read like
// density structures.
constexpr const char* DENSITY_CLASS = "vesk";

// The fields that a density with a full covariance S has after the others:
// S itself and its lower-triangular factor L (S = L L'), both D x D; its
// tree is over the whitened points L \ x with bandwidth 1 (Whitening.h).
inline constexpr const char* COVARIANCE_FIELD = "covariance";
inline constexpr const char* CHOLESKY_FIELD = "cholesky";
// D x 1, present only where the points were whitened about an origin of
// their own (coordinates far from 0); absent, the origin is 0.
inline constexpr const char* ORIGIN_FIELD = "origin";

// Whether a is a 1 x 1 structure with a field of a full covariance.
bool hasFullCovariance(const mxArray* a);
// Ends the call when a has a full covariance, naming the plug-ins that take
// such a density.
void refuseFullCovariance(const mxArray* a, const Arg& arg);

// Views of host structures (a density structure also reads as a ball tree).
// A structure with a full covariance is refused by readBallTree, and by
// readDensity unless `transform` is given: it then receives the view of the
// checked transform (and stays empty for a density with diagonal
// bandwidths).
BallTree readBallTree(const mxArray* a, const Arg& arg);
BallTreeDensity readDensity(const mxArray* a, const Arg& arg, whitening::Transform* transform = nullptr);

// A density the dual-tree operations take: a kernel type of 0, 1 or 2 and at
// least one point; `plugin` names the caller in the message on the type.
BallTreeDensity readKernelDensity(const mxArray* a, const Arg& arg, const char* plugin,
                                  whitening::Transform* transform = nullptr);
// Leaving each point out divides its value by 1 - its weight: ends the call
// naming the first point (in input order) of weight 1 or more.
void requireLeaveOneOutWeights(const BallTreeDensity& density, const Arg& arg);
// Ends the call naming the first point (in input order) of negative weight:
// "density (argument 1): point 4 has weight -0.5; " + why.
void requireNonNegativeWeights(const BallTreeDensity& density, const Arg& arg, const std::string& why);
// Identifier of the warning that a density's kernels are narrower than the
// spacing of doubles at the coordinates.
constexpr const char* BELOW_RESOLUTION_ID = "densitytrees:belowResolution";
// Warns (BELOW_RESOLUTION_ID) when a kernel of the density
// is narrower, in some dimension, than the spacing of doubles at the largest
// coordinate of the density or the locations: a location that equals a
// point still gets the kernel's peak, but elsewhere the value depends on the
// last bits of the coordinates.
void warnBelowResolution(const BallTreeDensity& density, const BallTree& locations);

// Locations for such a density: a ball tree (or density) structure with at
// least one point, of the density's dimension.
BallTree readLocations(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                       const Arg& densityArg);

// Locations given either as a ball-tree (or density) structure, checked as
// readLocations does, or as a real D x M double matrix of finite values, one
// location per column, which is built into a tree of unit weights exactly as
// ballTreeBuild(locations, ones(1, M)) builds it. The view is valid while the
// object lives: the tree built from a matrix is a host structure it holds and
// destroys (or the host reclaims, if an error ends the call first).
//
// For a density with a full covariance (`transform` not empty) the tree is
// over the whitened locations, with the locations' weights, in their input
// order; a density with the same transform passed as the locations is used
// as it is. A density with a full covariance as the locations of any
// density gives its points in the host's coordinates.
class LocationSet {
 public:
  LocationSet() = default;
  LocationSet(const LocationSet&) = delete;
  LocationSet& operator=(const LocationSet&) = delete;
  LocationSet(LocationSet&& other) noexcept;
  LocationSet& operator=(LocationSet&& other) noexcept;
  ~LocationSet();

  const BallTree& tree() const { return tree_; }

 private:
  friend LocationSet readLocationSet(const mxArray*, const Arg&, const BallTreeDensity&, const Arg&,
                                     const whitening::Transform&);
  BallTree tree_;
  mxArray* built_ = nullptr;
};
LocationSet readLocationSet(const mxArray* a, const Arg& arg, const BallTreeDensity& density,
                            const Arg& densityArg, const whitening::Transform& transform = {});

// Points and weights from two inputs: points a real D x N double matrix,
// weights a real double array of at least N values.
struct PointSet {
  uint32_t D = 0, N = 0;
  const double* points = nullptr;
  const double* weights = nullptr;
};
// More values than points are allowed (the first N are used), with a warning
// (WEIGHTS_COUNT_ID) naming both counts.
PointSet readPointSet(const mxArray* points, const Arg& pointsArg, const mxArray* weights,
                      const Arg& weightsArg);
// Warns (WEIGHTS_NOT_NORMALISED_ID) when the N weights do not sum to 1 but
// for rounding: "weights (argument 2) sum to 125, not 1: " + consequence,
// each %S in consequence replaced by the sum. Nothing for N = 0.
void warnUnlessNormalised(const PointSet& points, const Arg& weightsArg, const std::string& consequence);

// Bandwidths of a point set: D x 1 (shared) or D x N (per point), or a
// scalar, the same shared bandwidth in every dimension, which is repeated
// into sharedColumn (D doubles of the caller's, host memory) for D > 1.
struct Bandwidths {
  const double* values = nullptr;
  uint32_t columns = 1;
};
Bandwidths readBandwidths(const mxArray* a, const Arg& arg, const PointSet& points, double* sharedColumn);

// A new structure with the leaf half filled, and one holding the built tree.
mxArray* matlabMakeStruct(const PointSet& points);
mxArray* matlabMakeStruct(const PointSet& points, const Bandwidths& bw, uint32_t type);
mxArray* createInMatlab(const PointSet& points);
mxArray* createInMatlab(const PointSet& points, const Bandwidths& bw, uint32_t type);
// A Gaussian density with the full covariance of `transform` over points
// already whitened (L \ x): the density of the whitened points with
// bandwidth 1, and the transform's two fields.
mxArray* createInMatlab(const PointSet& whitened, const whitening::Transform& transform);
// The check of a density's tree that every reader makes, of one just built:
// the first problem, or none.
structure::Problem checkBuiltDensity(const mxArray* density);

// A 1 x 1 structure of the named fields, in order, each holding its array,
// which the structure takes over: an output that is a record of arrays.
mxArray* createRecord(std::initializer_list<std::pair<const char*, mxArray*>> fields);

// A full covariance S from an argument: a real D x D double matrix, finite,
// symmetric to rounding and positive definite. S (made exactly symmetric from
// its lower triangle) and its factor are written to the two D x D buffers,
// which the transform views.
whitening::Transform readCovariance(const mxArray* a, const Arg& arg, uint32_t D, double* covariance,
                                    double* factor);

}  // namespace host
