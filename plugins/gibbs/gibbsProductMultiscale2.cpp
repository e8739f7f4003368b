// gibbsProductMultiscale2(densities, Np, Niter): samples from the product of
// Gaussian mixtures by multiscale Gibbs sampling (descending the trees),
// alternating a point given the labels and every label given the point.
#include "host/args.h"
#include "host/entry.h"
#include "plugins/gibbs/samplerEntry.h"
#include "treecore/samplers/MultiscaleSampler.h"

namespace {

// Ndens Np (Niter + 1) (L + 1) uniforms and D Np (Niter + 1) (L + 1) normals,
// with L = floor(log2 max(Np, largest N)): at least what the sweep reads,
// since L + 1 is at least its number of levels; the unread tail is discarded.
gibbs::VariateBudget budget(const gibbs::SamplerSizes& s) {
  const uint64_t L = gibbs::multiscale::levelCount(s.Np > s.maxN ? s.Np : s.maxN) - 1;
  return {host::checkedProduct({s.Ndens, s.Np, uint64_t(s.Niter) + 1, L + 1},
                               "the number of uniform variates, Ndens x Np x (Niter + 1) x (L + 1),"),
          host::checkedProduct({s.D, s.Np, uint64_t(s.Niter) + 1, L + 1},
                               "the number of normal variates, D x Np x (Niter + 1) x (L + 1),")};
}

}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  gibbs::runSamplerEntry(nlhs, plhs, nrhs, prhs, gibbs::multiscale::gibbs2, budget);
}
