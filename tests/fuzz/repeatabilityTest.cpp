// Every plug-in returns bit-identical outputs for identical inputs and
// variates: two calls on the same valid inputs, with the host's generators
// reset to the same seed, must agree in every byte of every output.
#include <gtest/gtest.h>

#include <cstring>

#include "fuzz/fuzzPlugins.h"

namespace {

// Bytes of every numeric array in an output tree, in a fixed order.
void flatten(const mxArray* a, std::vector<unsigned char>& bytes) {
  if (a == nullptr) return;
  const mxClassID cls = mxGetClassID(a);
  if (cls == mxDOUBLE_CLASS || cls == mxUINT32_CLASS) {
    const size_t size = (cls == mxDOUBLE_CLASS ? 8 : 4) * mxGetNumberOfElements(a);
    const auto* p = static_cast<const unsigned char*>(mxGetData(a));
    if (p != nullptr) bytes.insert(bytes.end(), p, p + size);
  } else if (cls == mxSTRUCT_CLASS) {
    for (int f = 0; f < mxGetNumberOfFields(a); ++f)
      flatten(mxGetField(a, 0, mxGetFieldNameByNumber(a, f)), bytes);
  }
}

TEST(Repeatability, IdenticalInputsAndVariatesGiveIdenticalBits) {
  EXPECT_TRUE(fuzz::pluginsWithoutCase().empty());
  for (const fuzz::PluginCase& entry : fuzz::pluginCases()) {
    SCOPED_TRACE(entry.name);
    embedded::Plugin plugin(entry.name);
    std::mt19937_64 gen(7);
    size_t compared = 0;
    for (int trial = 0; trial < 8; ++trial) {
      const fuzz::Call call = entry.valid(gen);
      std::vector<embedded::Array> holders;
      std::vector<const mxArray*> inputs;
      for (const fuzz::Value& v : call.inputs) {
        holders.push_back(v.toArray());
        inputs.push_back(holders.back().get());
      }
      std::vector<unsigned char> first, second;
      embedded::seedVariates(100 + uint64_t(trial));
      for (const auto& a : plugin.call(call.nlhs, inputs)) flatten(a.get(), first);
      embedded::seedVariates(100 + uint64_t(trial));
      for (const auto& a : plugin.call(call.nlhs, inputs)) flatten(a.get(), second);
      compared += first.size();
      EXPECT_TRUE(first == second) << "trial " << trial;
    }
    EXPECT_GT(compared, 0u) << "no trial gave any output to compare";
  }
}

}  // namespace
