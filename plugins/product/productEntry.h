// What the product entries share: reading a cell array of density structures
// into views (the kernel test after all are read), the checks that keep the
// product algorithms inside the arrays, and, for the two samplers, the sorted
// thresholds and the outputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/HostBuffer.h"
#include "host/args.h"
#include "host/densityCells.h"
#include "host/resources.h"
#include "host/structures.h"
#include "host/variates.h"
#include "treecore/product/ProductTree.h"

namespace product_entry {

// "cell 2 of densities", and with its position "cell 2 of densities (argument
// 1)": a density of a cell array, for messages.
inline std::string cellLabel(const host::Arg& arg, size_t i) {
  return "cell " + std::to_string(i + 1) + " of " + arg.name;
}
inline std::string describeCell(const host::Arg& arg, size_t i) {
  const std::string label = cellLabel(arg, i);
  return host::Arg{arg.position, label.c_str()}.describe();
}

// Every density needs a point (the algorithms start at each root), and all
// need the dimension of the first, which sizes every per-dimension array.
// describe(i) names density i in the messages.
template <typename Describe>
void checkProductShape(const BallTreeDensity* trees, size_t count, Describe describe) {
  for (size_t i = 0; i < count; ++i) {
    if (trees[i].N == 0)
      host::badInput(describe(i) +
                     " is a density with no points; every density of a product needs at least one");
    if (trees[i].D != trees[0].D)
      host::badInput(describe(i) + " has dimension " + std::to_string(trees[i].D) + " but " + describe(0) +
                     " has dimension " + std::to_string(trees[0].D) +
                     "; the densities of a product must have the same dimension");
  }
}

// Reads cells 0 .. trees.size()-1 (linear index) of a cell array into views;
// trees is sized by host::cellColumnsArg. Ends the call with the fixed kernel
// message when any density is not Gaussian, once all have been read; then
// checks the shape of the product and that every density's weights have a
// positive total.
inline void readDensities(const mxArray* cells, const host::Arg& arg,
                          host::HostBuffer<BallTreeDensity>& trees) {
  host::readGaussianCells(cells, arg, trees, [&](size_t i) { return cellLabel(arg, i); });
  checkProductShape(trees.data(), trees.size(), [&](size_t i) { return describeCell(arg, i); });
  for (size_t i = 0; i < trees.size(); ++i) host::requireSamplingTotal(trees[i], describeCell(arg, i));
  host::requireProductRange(trees.data(), trees.size(), [&](size_t i) { return describeCell(arg, i); });
}

// What both product samplers read first, in this order: the argument and
// output counts (`inputs` arguments, with the entry's fixed message `takes`
// when they differ; 2 outputs), the densities (argument 1, read as
// readDensities reads them) and Nsamp (argument 2).
class SamplerInputs {
 public:
  SamplerInputs(int nlhs, int nrhs, const mxArray* prhs[], int inputs, const char* takes)
      : Ndens(countsThenCells(nlhs, nrhs, prhs, inputs, takes)), trees(Ndens) {
    readDensities(prhs[0], densitiesArg, trees);
    Ndim = trees[0].D;
    Nsamp = host::countArg(prhs[1], {2, "Nsamp"});
  }

  // Ends the call when an output's size (Ndim x Nsamp samples, Ndens x Nsamp
  // indices) does not fit in 32 bits.
  void checkOutputSizes() const {
    host::checkedProduct({Ndim, Nsamp}, "the sample output (dimension x Nsamp)");
    host::checkedProduct({Ndens, Nsamp}, "the index output (densities x Nsamp)");
  }

  static constexpr host::Arg densitiesArg{1, "densities"};
  const uint32_t Ndens;
  host::HostBuffer<BallTreeDensity> trees;
  uint32_t Ndim = 0, Nsamp = 0;

 private:
  static uint32_t countsThenCells(int nlhs, int nrhs, const mxArray* prhs[], int inputs, const char* takes) {
    if (nrhs != inputs) host::fail(takes);
    if (nlhs > 2) host::fail("Outputs 2 results");
    return host::cellColumnsArg(prhs[0], densitiesArg);
  }
};

// Ends the call before anything is allocated when the outputs and variates of
// a product sampler do not fit in the machine's memory: the Ndim x Nsamp
// samples, Ndens x Nsamp indices, Nsamp + 1 thresholds and their sorted copy,
// and the sampler's own variates and tables.
inline void requireMemory(uint32_t Ndim, uint32_t Ndens, uint32_t Nsamp, host::MemoryPart variates,
                          host::MemoryPart tables) {
  host::checkedProduct({uint64_t(Nsamp) + 1}, "the number of samples plus one");
  host::requireMemory("this call",
                      {{host::bytes({Ndim, Nsamp, 8}), "the samples", true},
                       {host::bytes({Ndens, Nsamp, 4}), "the indices", true},
                       {host::bytes({2, uint64_t(Nsamp) + 1, 8}), "the thresholds and their sorted copy"},
                       variates,
                       tables});
}

// Nsamp + 1 uniforms from "rand", the last replaced by the sentinel 100 (above
// every threshold a running fraction can reach), sorted by "sort".
inline host::ScopedArray sortedThresholds(host::VariateSource& source, uint32_t Nsamp) {
  host::checkedProduct({uint64_t(Nsamp) + 1}, "the number of samples plus one");
  host::ScopedArray u = source.uniform(1, Nsamp + 1);
  u.data()[Nsamp] = 100.0;
  return host::sortAscending(u);
}

// Creates the Ndim x Nsamp sample and Ndens x Nsamp index outputs, runs
// sample(blocks) on them, ends the call when the product had no mass to draw
// from (a mass that underflows, or weights that are zero, negative or not
// finite), and hands back the outputs that nlhs asks for (both are filled).
template <typename Sample>
void runSampler(int nlhs, mxArray* plhs[], uint32_t Ndim, uint32_t Ndens, ProductSampleBlocks blocks,
                const host::Arg& densitiesArg, Sample sample) {
  mxArray* samples = mxCreateDoubleMatrix(Ndim, blocks.Nsamp, mxREAL);
  mxArray* indices = mxCreateNumericMatrix(Ndens, blocks.Nsamp, mxUINT32_CLASS, mxREAL);
  plhs[0] = samples;
  blocks.samples = mxGetPr(samples);
  blocks.indices = static_cast<uint32_t*>(mxGetData(indices));
  const ProductSampleResult result = host::interruptible([&] { return sample(blocks); });
  if (result.drawn != blocks.Nsamp) {
    char mass[32];
    std::snprintf(mass, sizeof mass, "%g", result.total);
    host::badInput(densitiesArg.describe() + ": the product of the densities has total mass " + mass +
                   ", so no samples can be drawn (the densities may not overlap within double precision, or "
                   "their weights are not positive and finite)");
  }
  if (nlhs >= 2)
    plhs[1] = indices;
  else
    mxDestroyArray(indices);
}

}  // namespace product_entry
