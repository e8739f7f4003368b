// gibbsProduct1(densities, Np, Niter): samples from the product of Gaussian
// mixtures by single-scale Gibbs sampling, each label redrawn in turn given the
// others.
#include "host/args.h"
#include "host/entry.h"
#include "plugins/gibbs/samplerEntry.h"
#include "treecore/samplers/GibbsSampler.h"

namespace {

// Ndens Np (Niter + 1) uniforms and D Np normals: exactly what the sweep reads
// when Ndens >= 2, more than enough for one density.
gibbs::VariateBudget budget(const gibbs::SamplerSizes& s) {
  return {host::checkedProduct({s.Ndens, s.Np, uint64_t(s.Niter) + 1},
                               "the number of uniform variates, Ndens x Np x (Niter + 1),"),
          host::checkedProduct({s.D, s.Np}, "the number of normal variates, D x Np,")};
}

}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  gibbs::runSamplerEntry(nlhs, plhs, nrhs, prhs, gibbs::singlescale::gibbs1, budget);
}
