/*
 * Keeps the selected node of each density together with copies of its mean and variance, and
 * combines those copies into the product Gaussian that points are drawn from. The copies must be
 * refreshed after a label changes, because the product is computed from them and not from the
 * trees. Drawing advances the variate cursors, while the output cursors move only between samples
 * or when a chunk is positioned.
 */
#include "treecore/samplers/LabelSampler.h"

#include "treecore/trees/WeightSum.h"

namespace gibbs {

index largestN(index Ndens, const BallTreeDensity* densities) {
  index m = 0;
  for (index i = 0; i < Ndens; ++i)
    if (densities[i].N > m) m = densities[i].N;
  return m;
}

double totalN(index Ndens, const BallTreeDensity* densities) {
  double n = 0;
  for (index i = 0; i < Ndens; ++i) n += densities[i].N;
  return n;
}

// Leaf weights 2 and 6 give a total of 8, hence shares 0.25 and 0.75. A zero or NaN total keeps
// the default share, which avoids dividing by it.
WeightShare weightShareOf(const BallTreeDensity& density) {
  const double* leaf = density.weights + density.N;
  double total = 0;
  for (index k = 0; k < density.N; ++k) total += leaf[k];
  if (values::sumsToOne(total) || !(total > 0)) return {};
  if (std::isfinite(total)) return {1, total};
  // Scaled by a power of two below 1 / N, no partial sum can overflow.
  const double scale = std::ldexp(1.0, -std::ilogb(double(density.N)) - 1);
  // For N = 5 the scale is 1/8, so the sum stays within 5/8 of the largest double.
  double scaled = 0;
  for (index k = 0; k < density.N; ++k) scaled += scale * leaf[k];
  return {scale, scaled};
}

LabelSampler::LabelSampler(index densityCount, const BallTreeDensity* densities, double* points,
                           index* labels, const double* uniforms, const double* normals, bool conditional)
    : Ndens(densityCount),
      Ndim(densityCount > 0 ? densities[0].D : 0),
      trees(densities),
      maxN(largestN(densityCount, densities)),
      ind(densityCount),
      particles(size_t(Ndim) * densityCount),
      variance(size_t(Ndim) * densityCount),
      Calmost(conditional ? Ndim : 0),
      Malmost(conditional ? Ndim : 0),
      p(maxN),
      shares(densityCount),
      randU(uniforms),
      randN(normals),
      newPoints(points),
      newIndices(labels),
      points0(points),
      labels0(labels),
      uniforms0(uniforms),
      normals0(normals),
      logKey(Ndim, std::nan("")),
      logValue(Ndim, std::nan("")) {
  for (index i = 0; i < Ndens; ++i) shares[i] = weightShareOf(densities[i]);
}

void LabelSampler::selectColumn(index j) {
  const size_t D = Ndim;
  const double* mu = trees[j].means + ind[j] * D;
  const double* v = trees[j].bandwidth + ind[j] * D;
  for (size_t d = 0; d < D; ++d) {
    particles[d + j * D] = mu[d];
    variance[d + j * D] = v[d];
  }
}

void LabelSampler::calcIndices() {
  for (index j = 0; j < Ndens; ++j) selectColumn(j);
}

// Precisions add and means are weighted by them: means 0 and 4 with variances 1 and 3 give C =
// 0.75 and M = 1. If skipping leaves no density, B is 0 and M is not a number, hence the need for
// two densities in a conditional draw.
void LabelSampler::productExcept(index skip, index d, double& C, double& M) const {
  double A = 0, B = 0;
  for (index j = 0; j < Ndens; ++j) {
    if (j == skip) continue;
    const size_t at = d + size_t(j) * Ndim;
    A += particles[at] / variance[at];
    B += 1 / variance[at];
  }
  C = 1 / B;
  M = A * C;
}

void LabelSampler::samplePoint(double* y) {
  for (index d = 0; d < Ndim; ++d) {
    double C, M;
    productExcept(Ndens, d, C, M);
    y[d] = M + std::sqrt(C) * *randN++;
  }
}

void LabelSampler::writeLabels() {
  for (index j = 0; j < Ndens; ++j) newIndices[j] = trees[j].perm[ind[j]] + 1;
}

// The variate cursors are left alone, as drawing the sample has already moved them past its slice.
void LabelSampler::nextSample() {
  newPoints += Ndim;
  newIndices += Ndens;
}

// Offsets count from the block starts, so the current position does not matter: with 15 uniforms
// per sample, sample 4 starts at uniform 60.
void LabelSampler::startAt(size_t s, const SampleSlice& slice) {
  newPoints = points0 + s * Ndim;
  newIndices = labels0 + s * Ndens;
  randU = uniforms0 + s * slice.uniforms;
  randN = normals0 + s * slice.normals;
}

}  // namespace gibbs
