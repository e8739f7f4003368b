// Kernel bounds between a density node and a location node: the kernel value
// at the nearest and at the farthest separation the two boxes allow, per
// dimension, with the bandwidth in each role chosen to make the bound hold.
#include "treecore/kernels/KernelBoundTerms.h"

using namespace kernelbounds;

double BallTreeDensity::minDistGauss(index d, const BallTree& at, index a) const {
  return gaussBound<false>(NodePair(*this, d, at, a));
}
double BallTreeDensity::maxDistGauss(index d, const BallTree& at, index a) const {
  return gaussBound<true>(NodePair(*this, d, at, a));
}
double BallTreeDensity::minDistLaplace(index d, const BallTree& at, index a) const {
  return laplaceBound<false>(NodePair(*this, d, at, a));
}
double BallTreeDensity::maxDistLaplace(index d, const BallTree& at, index a) const {
  return laplaceBound<true>(NodePair(*this, d, at, a));
}
double BallTreeDensity::minDistEpanetch(index d, const BallTree& at, index a, int excluded) const {
  return epanetchBound<false>(NodePair(*this, d, at, a), excluded);
}
double BallTreeDensity::maxDistEpanetch(index d, const BallTree& at, index a, int excluded) const {
  return epanetchBound<true>(NodePair(*this, d, at, a), excluded);
}
