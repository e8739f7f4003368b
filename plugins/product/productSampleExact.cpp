// [samples, indices] = productSampleExact(densities, Nsamp): samples from the
// normalised product of Gaussian density structures, drawn exactly by
// enumerating every tuple of points.
#include "host/entry.h"
#include "host/structures.h"
#include "host/variates.h"
#include "plugins/product/productEntry.h"
#include "treecore/product/ExactProduct.h"

namespace {
// Runs the exact product sampler on host arguments, in the order check, draw, sample. Thresholds
// and normals are drawn in full beforehand and lent to the sampler by pointer, so their arrays
// must live until runSampler returns. No tolerance is taken, and no table memory is counted.
enum { IN_DENSITIES, IN_NSAMP, N_INPUTS };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const product_entry::SamplerInputs in(nlhs, nrhs, prhs, N_INPUTS, "Takes 2 input arguments");
  in.checkOutputSizes();
  product_entry::requireMemory(in.Ndim, in.Ndens, in.Nsamp,
                               {host::bytes({in.Ndim, in.Nsamp, 8}), "the normal variates"}, {0, "tables"});

  host::VariateSource source;
  const host::ScopedArray thresholds = product_entry::sortedThresholds(source, in.Nsamp);
  const host::ScopedArray normals = source.normal(in.Ndim, in.Nsamp);

  // Only thresholds and normals are supplied, with no uniforms per density, so the estimate above
  // counts Ndim variates per sample rather than Ndens + Ndim.
  ProductSampleBlocks blocks;
  blocks.Nsamp = in.Nsamp;
  blocks.thresholds = thresholds.data();
  blocks.normals = normals.data();
  product_entry::runSampler(
      nlhs, plhs, in.Ndim, in.Ndens, blocks, in.densitiesArg,
      [&](const ProductSampleBlocks& b) { return productSampleExact(in.trees.data(), in.Ndens, b); });
}
