// Entropy direction of a Gaussian density: for every point, a D-vector that,
// up to a positive factor per entry, is the negative gradient of an
// integrated-squared-error criterion between the density (every point counted
// 1/N, the stored weights ignored) and the uniform density on the cube
// [-L/2, L/2]^D. It is the sum of a pairwise term, pointing away from the
// point's neighbours, and a boundary term, pulling the point back from the
// faces of the cube.
//
// All three operations read only the leaves of the density view (points and
// their variances, in tree order) and write D x N arrays, column-major, whose
// column n belongs to input point n (the leaf's perm entry). Nothing is kept
// between calls.
//
// The pairwise term is independent per point: with `threads` above 1 and
// enough points, the points are split into contiguous chunks over that many
// threads, each writing only its own points' columns, with the same bits as
// one thread.
#pragma once

#include "treecore/trees/BallTreeDensity.h"

namespace entropy {

// The truncated constants the results are defined with.
constexpr double pi = 3.141592653589;
constexpr double s2pi = 0.398942280401432;  // 1 / sqrt(2 pi)
// Side of the cube the density is compared with.
constexpr double cubeSide = 2.0;

// Fills out (D x N) with the entropy direction of every point of a Gaussian
// density: A * prod_l sqrt(v_l) * v_k / c0 - B, with A the boundary term, B
// the pairwise term and c0 = 1 / (pi^(D/2) 2^(D+1)).
void entDirISE(const BallTreeDensity& dens, double* out, unsigned threads = 1);

// Pairwise term: B(k, n) = (1/N) sum_m K_nm (x_m,k - x_n,k), with
// K_nm = exp(sum_l -0.25 (x_m,l - x_n,l)^2 / v_m,l), the variances those of
// point m. Points n are the leaves of `locations` (the density itself in
// entDirISE), points m those of `dens`; out has D x locations.N entries.
void kasum(const BallTreeDensity& dens, const BallTreeDensity& locations, double* out, unsigned threads = 1);

// Boundary term: A(k, n) = -(1/L^D) (s2pi/sigma) [exp(-(x - L/2)^2 / (2v)) -
// exp(-(x + L/2)^2 / (2v))], with x, v = sigma^2 the point's coordinate and
// variance in dimension k.
void kukprmconv(const BallTreeDensity& dens, double L, double* out);

}  // namespace entropy
