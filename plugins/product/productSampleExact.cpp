// [samples, indices] = productSampleExact(densities, Nsamp): samples from the
// normalised product of Gaussian density structures, drawn exactly by
// enumerating every tuple of points.
#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/structures.h"
#include "host/variates.h"
#include "plugins/product/productEntry.h"
#include "treecore/product/ExactProduct.h"

namespace {
enum { IN_DENSITIES, IN_NSAMP };
}  // namespace

// Checks the arguments and sizes, draws the variates, then hands the sampler to runSampler as a
// callback. Enumeration makes the work grow with the product of the point counts: three densities
// of 100 points have 1,000,000 tuples.
DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2) host::fail("Takes 2 input arguments");
  if (nlhs > 2) host::fail("Outputs 2 results");
  const host::Arg densitiesArg{IN_DENSITIES + 1, "densities"};
  const uint32_t Ndens = host::cellColumnsArg(prhs[IN_DENSITIES], densitiesArg);
  host::HostBuffer<BallTreeDensity> trees(Ndens);
  product_entry::readDensities(prhs[IN_DENSITIES], densitiesArg, trees);
  const uint32_t Ndim = trees[0].D;
  const uint32_t Nsamp = host::countArg(prhs[IN_NSAMP], {IN_NSAMP + 1, "Nsamp"});
  host::checkedProduct({Ndim, Nsamp}, "the sample output (dimension x Nsamp)");
  host::checkedProduct({Ndens, Nsamp}, "the index output (densities x Nsamp)");
  // Only the normals are counted as variates here, at 8 bytes each, and the table entry is 0
  // because this method declares none.
  product_entry::requireMemory(Ndim, Ndens, Nsamp, {host::bytes({Ndim, Nsamp, 8}), "the normal variates"},
                               {0, "tables"});

  host::VariateSource source;
  const host::ScopedArray thresholds = product_entry::sortedThresholds(source, Nsamp);
  const host::ScopedArray normals = source.normal(Ndim, Nsamp);

  // The uniforms field is not assigned, since this method draws no uniforms: thresholds and
  // normals are its only random input.
  ProductSampleBlocks blocks;
  blocks.Nsamp = Nsamp;
  blocks.thresholds = thresholds.data();
  blocks.normals = normals.data();
  product_entry::runSampler(nlhs, plhs, Ndim, Ndens, blocks, densitiesArg, [&](const ProductSampleBlocks& b) {
    return productSampleExact(trees.data(), Ndens, b);
  });
}
