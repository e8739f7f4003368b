// [samples, indices] = productSampleEpsilon(densities, Nsamp, tolerance):
// samples from the normalised product of Gaussian density structures, drawn
// by an error-bounded multi-tree recursion.
#include "host/entry.h"
#include "host/structures.h"
#include "host/variates.h"
#include "plugins/product/productEntry.h"
#include "treecore/product/ProductTree.h"

namespace {
// Turns a host call into an error-bounded product sampling run. Arguments, output sizes and memory
// are checked before any variate is drawn. The variates then travel as borrowed pointers in one
// ProductSampleBlocks, which runSampler passes to the tree sampler through a callback. The inputs
// and the three arrays own what the callback reads, so they must outlive that call.
enum { IN_DENSITIES, IN_NSAMP, IN_TOL, N_INPUTS };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const product_entry::SamplerInputs in(nlhs, nrhs, prhs, N_INPUTS, "Takes 3 input arguments");
  const uint32_t Ndim = in.Ndim, Ndens = in.Ndens, Nsamp = in.Nsamp;
  const double tolerance = host::toleranceArg(prhs[IN_TOL], {IN_TOL + 1, "tolerance"});
  in.checkOutputSizes();
  host::checkedProduct({Ndens, Ndens, Ndim}, "the pair coefficient tables (densities^2 x dimension)");
  // Each sample takes Ndens uniforms and Ndim normals: 3 densities in 2 dimensions with 100
  // samples need (3 + 2) x 100 x 8 = 4000 bytes of variates.
  product_entry::requireMemory(
      Ndim, Ndens, Nsamp,
      {host::bytes({Ndens + uint64_t(Ndim), Nsamp, 8}), "the uniform and normal variates"},
      {host::bytes({2, Ndens, Ndens, Ndim, 8}), "the pair coefficient tables"});

  host::VariateSource source;
  const host::ScopedArray thresholds = product_entry::sortedThresholds(source, Nsamp);
  const host::ScopedArray uniforms = source.uniform(Ndens, Nsamp);
  const host::ScopedArray normals = source.normal(Ndim, Nsamp);

  ProductSampleBlocks blocks;
  blocks.Nsamp = Nsamp;
  blocks.thresholds = thresholds.data();
  blocks.uniforms = uniforms.data();
  blocks.normals = normals.data();
  product_entry::runSampler(nlhs, plhs, Ndim, Ndens, blocks, in.densitiesArg,
                            [&](const ProductSampleBlocks& b) {
                              return productSampleEpsilon(in.trees.data(), Ndens, tolerance, b);
                            });
}
