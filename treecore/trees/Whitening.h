// A Gaussian density with a full covariance S shared by every kernel, stored
// as a density of the whitened points z = L^-1 x (S = L L', L lower
// triangular) with the identity bandwidth: p(x) = p_z(L^-1 x) / det L. Every
// tree algorithm then runs on the whitened density unchanged; what goes in
// (locations) is whitened and what comes out (values, gradients, samples) is
// taken back to the host's coordinates with the functions below.
#pragma once

#include <cstddef>

#include "treecore/trees/BallTreeDensity.h"
#include "treecore/trees/StructureCheck.h"

namespace whitening {

using index = BallTree::index;

// A view of the transform's two D x D column-major arrays (owned by the
// caller, valid while it keeps them): S and its factor L, and the origin c
// (D values, or null for 0) about which points are whitened, z = L^-1 (x - c):
// whitened coordinates far from 0 would keep too few digits of the points'
// differences. Empty (no factor) for a density with diagonal bandwidths.
struct Transform {
  index D = 0;
  const double* covariance = nullptr;
  const double* factor = nullptr;
  const double* origin = nullptr;
  explicit operator bool() const { return factor != nullptr; }
};

// Writes the lower-triangular Cholesky factor L of the symmetric D x D matrix
// S (its lower triangle is read) to L, zeros above the diagonal. Returns D
// when S is positive definite beyond rounding (every pivot's square above
// 1e-12 times its diagonal entry of S, every entry finite), else the
// (0-based) column where that fails; L is then unfinished.
index factorise(index D, const double* S, double* L);

// z = L^-1 (x - c) for `count` points (columns of D values); z may be x.
void whiten(const Transform& t, const double* x, size_t count, double* z);
// x = L z + c for `count` points; x may be z.
void colour(const Transform& t, const double* z, size_t count, double* x);
// A gradient with respect to whitened points, g_z, to the gradient with
// respect to the host's points, L^-T g_z, in place, for `count` columns.
void toHostGradient(const Transform& t, double* g, size_t count);

// log det L, half the log-determinant of S: the log-density of the host's
// coordinates is that of the whitened ones less this.
double logDeterminant(const Transform& t);

// Whether two transforms hold the same values (and origins), bit for bit.
bool same(const Transform& a, const Transform& b);

// The origin a build whitens D x N points about: 0 (no origin, false) unless
// their mean lies more than 1e4 standard deviations (of the covariance S)
// from 0 in some dimension, where whitening the raw coordinates would lose
// digits of their differences; then the mean, written to origin.
bool chooseOrigin(index D, size_t N, const double* x, const double* S, double* origin);

// The checks of a transform that comes back from a host with its density: S
// finite and symmetric, L lower triangular with a positive diagonal and L L'
// equal to S to rounding, and the density Gaussian with the shared identity
// bandwidth that a build in whitened coordinates gives it. The first problem
// found, with field "covariance", "cholesky", "type" or "bandwidth", the
// entry's row and column and a phrase saying what is wrong (Entry: a value
// that is not allowed; Mismatch: arrays that disagree).
structure::Problem check(const BallTreeDensity& density, const Transform& t);

}  // namespace whitening
