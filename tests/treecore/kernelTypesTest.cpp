// What the kernel types know of themselves beyond their bounds: their numbers
// and names, the moment matching of a node's kernel, the bandwidth entry of a
// standard deviation and the draw of one coordinate, each against the kernel
// written from its definition (referenceKernels.h) and integrated
// numerically.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "referenceKernels.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/trees/BallTreeDensity.h"

namespace {

// The mean and variance of the one-dimensional kernel of `type` and entry h
// about centre m, by the midpoint rule over a range holding all but a
// negligible tail.
struct Moments {
  double mass = 0, mean = 0, variance = 0;
};
Moments momentsOf(unsigned type, double h, double m) {
  const double reach = 40 * std::sqrt(h) + 40 * h, step = reach / 200000;
  double mass = 0, first = 0, second = 0;
  for (double x = -reach + step / 2; x < reach; x += step) {
    const double k = reference::kernel1(type, x, h);
    mass += k;
    first += (m + x) * k;
    second += x * x * k;
  }
  return {mass * step, first / mass, second / mass};
}

TEST(KernelTypes, NumbersNamesAndTheirText) {
  std::vector<std::string> names;
  uint32_t expected = 0;
  kernels::forEachKernel([&](auto kernel) {
    using Kernel = decltype(kernel);
    EXPECT_EQ(Kernel::type, expected++) << "listed in the order of their numbers";
    names.push_back(Kernel::name);
    EXPECT_TRUE(kernels::known(Kernel::type));
    EXPECT_EQ(std::string(kernels::kernelName(Kernel::type)), Kernel::name);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Gaussian", "Epanechnikov", "Laplacian"}));
  EXPECT_EQ(uint32_t(BallTreeDensity::Epanetchnikov), kernels::Epanechnikov::type);

  struct Case {
    const char* text;
    bool found;
    uint32_t type;
  };
  for (const Case& c : {Case{"gaussian", true, 0}, Case{"EPANECHNIKOV", true, 1}, Case{"LaPlAcIaN", true, 2},
                        Case{"gauss", false, 9}, Case{"epanetchnikov", false, 9}, Case{"", false, 9},
                        Case{"laplacian ", false, 9}}) {
    uint32_t type = 9;
    EXPECT_EQ(kernels::typeOfName(c.text, type), c.found) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
  }
  for (const uint32_t unknown : {3u, 7u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(kernels::known(unknown));
    EXPECT_FALSE(kernels::withKernel(unknown, [](auto) { ADD_FAILURE() << "called for an unknown type"; }));
    EXPECT_EQ(std::string(kernels::kernelName(unknown)), "unknown");
    EXPECT_FALSE(kernels::closedUnderProducts(unknown));
  }
}

// A node's kernel from its children's: the node's kernel has the mixture's
// mean and variance (the moments of each kernel integrated from its
// definition).
TEST(KernelTypes, MomentMatchingKeepsTheMixturesMeanAndVariance) {
  struct Child {
    double weight, mean, entry;
  };
  const std::vector<std::pair<Child, Child>> cases = {{{0.3, -0.4, 0.5}, {0.9, 1.1, 1.3}},
                                                      {{1.0, 2.0, 0.2}, {1.0, 2.0, 0.2}},
                                                      {{0.05, -3.0, 2.0}, {2.0, 0.5, 0.1}}};
  kernels::forEachKernel([&](auto kernel) {
    using Kernel = decltype(kernel);
    for (const auto& [left, right] : cases) {
      double wL, wR;
      BallTreeDensity::childShares(left.weight, right.weight, wL, wR);
      const double mean = wL * left.mean + wR * right.mean;
      const double entry = Kernel::bandwidthOfSpread(
          kernels::matchedSpread<Kernel>(wL, wR, left.mean, right.mean, left.entry, right.entry, mean));
      const Moments l = momentsOf(Kernel::type, left.entry, left.mean);
      const Moments r = momentsOf(Kernel::type, right.entry, right.mean);
      const double mixture = wL * (l.variance + l.mean * l.mean) + wR * (r.variance + r.mean * r.mean) -
                             (wL * l.mean + wR * r.mean) * (wL * l.mean + wR * r.mean);
      const Moments node = momentsOf(Kernel::type, entry, mean);
      EXPECT_NEAR(node.variance, mixture, 1e-6 * mixture) << Kernel::name;
      EXPECT_NEAR(Kernel::varianceOf(left.entry), l.variance, 1e-6 * l.variance) << Kernel::name;
    }
  });
}

// The entry for a standard deviation gives a kernel of that deviation, and
// each coordinate's draw inverts the kernel's distribution function (the
// normalised kernel integrated up to the draw).
TEST(KernelTypes, EntriesOfDeviationsAndDrawsFollowTheKernel) {
  kernels::forEachKernel([&](auto kernel) {
    using Kernel = decltype(kernel);
    for (const double sd : {0.3, 1.0, 2.5}) {
      const double h = Kernel::entryOfDeviation(sd);
      EXPECT_EQ(kernels::entryOfDeviation(Kernel::type, sd), h);
      EXPECT_NEAR(std::sqrt(momentsOf(Kernel::type, h, 0).variance), sd, 1e-6 * sd) << Kernel::name;
    }
    const double h = 0.7;
    const double mass = reference::mass1(Kernel::type, h);
    for (const double variate : {-1.2, 0.01, 0.3, 0.5, 0.77, 0.999}) {
      if (!Kernel::normalVariates && !(variate > 0 && variate < 1)) continue;
      const double x = Kernel::drawOffset(h, variate);
      // A normal variate's probability, or the uniform itself.
      const double u = Kernel::normalVariates ? 0.5 * std::erfc(-variate / std::sqrt(2.0)) : variate;
      // The midpoint rule from far in the lower tail up to x exactly.
      const double from = -40 * h, cells = 400000, step = (x - from) / cells;
      double below = 0;
      for (double k = 0; k < cells; ++k)
        below += reference::kernel1(Kernel::type, from + (k + 0.5) * step, h);
      EXPECT_NEAR(below * step / mass, u, 1e-7) << Kernel::name << " at " << variate;
    }
  });
}

}  // namespace
