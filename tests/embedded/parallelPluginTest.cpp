// The parallel plug-ins (evaluation, the samplers, the entropy direction)
// give the same bits whatever DENSITYTREES_THREADS says: one thread against several, on calls large enough to
// be split, with the same variates (seeded) for the samplers, and no host memory left behind.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pluginTestSupport.h"

namespace {

using dt_test::buildBallTree;
using dt_test::buildDensity;
using embedded::Array;

// Sets DENSITYTREES_THREADS for the scope of the object, then unsets it.
struct ThreadsSetting {
  explicit ThreadsSetting(const char* value) { setenv("DENSITYTREES_THREADS", value, 1); }
  ~ThreadsSetting() { unsetenv("DENSITYTREES_THREADS"); }
};

// n values uniform on [lo, hi), from an engine of their own.
std::vector<double> randomValues(size_t n, double lo, double hi, uint64_t seed) {
  return fixtures::Random(seed).uniforms(n, lo, hi);
}

// Weights from 0.5 to 1.5, times weightScale.
Array randomDensity(size_t D, size_t N, uint64_t seed, double weightScale = 1.0) {
  std::vector<double> weights = randomValues(N, 0.5, 1.5, seed + 1);
  for (double& w : weights) w *= weightScale;
  return buildDensity(D, N, randomValues(D * N, -2, 2, seed), weights,
                      randomValues(D * N, 0.02, 0.2, seed + 2));
}

// Same class, same size and the same bytes (NaN or not).
bool sameBits(const mxArray* a, const mxArray* b) {
  if (mxGetClassID(a) != mxGetClassID(b) || mxGetM(a) != mxGetM(b) || mxGetN(a) != mxGetN(b)) return false;
  if (mxGetClassID(a) == mxUINT32_CLASS) return embedded::uint32s(a) == embedded::uint32s(b);
  const std::vector<double> x = embedded::doubles(a), y = embedded::doubles(b);
  return std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// Outputs of a call under the given thread setting.
std::vector<Array> callWith(const char* threads, const char* name, int nlhs,
                            const std::vector<const mxArray*>& inputs) {
  ThreadsSetting setting(threads);
  embedded::seedVariates(31);
  embedded::Plugin p(name);
  std::vector<Array> out = p.call(nlhs, inputs);
  dt_test::expectNoLeak();
  return out;
}

TEST(ParallelPlugins, SamplersGiveTheSameBitsOnAnyNumberOfThreads) {
  const Array a = randomDensity(2, 300, 1), b = randomDensity(2, 250, 4);
  std::vector<Array> cells;
  cells.push_back(embedded::copy(a.get()));
  cells.push_back(embedded::copy(b.get()));
  const Array densities = embedded::cellRow(std::move(cells));
  const Array Np = embedded::scalar(800), Niter = embedded::scalar(2);
  for (const char* name :
       {"gibbsProduct1", "gibbsProduct2", "gibbsProductMultiscale1", "gibbsProductMultiscale2"}) {
    const std::vector<const mxArray*> in = {densities.get(), Np.get(), Niter.get()};
    const std::vector<Array> one = callWith("1", name, 2, in);
    for (const char* threads : {"2", "5"}) {
      const std::vector<Array> many = callWith(threads, name, 2, in);
      EXPECT_TRUE(sameBits(one[0].get(), many[0].get())) << name << ", points, " << threads << " threads";
      EXPECT_TRUE(sameBits(one[1].get(), many[1].get())) << name << ", labels, " << threads << " threads";
    }
  }
}

TEST(ParallelPlugins, EvaluationGivesTheSameBitsOnAnyNumberOfThreads) {
  // Weights below 1, as leaving a point out needs.
  const Array density = randomDensity(2, 6000, 10, 1.0 / 6000);
  const Array locations =
      buildBallTree(2, 5000, randomValues(2 * 5000, -2, 2, 13), std::vector<double>(5000, 1.0));
  const Array tol = embedded::scalar(1e-3);
  for (const std::vector<const mxArray*>& in :
       {std::vector<const mxArray*>{density.get(), locations.get(), tol.get()},
        std::vector<const mxArray*>{density.get(), tol.get()}}) {
    const std::vector<Array> one = callWith("1", "densityEvaluate", 1, in);
    for (const char* threads : {"2", "5"}) {
      const std::vector<Array> many = callWith(threads, "densityEvaluate", 1, in);
      EXPECT_TRUE(sameBits(one[0].get(), many[0].get())) << in.size() << " inputs, " << threads << " threads";
    }
  }
}

TEST(ParallelPlugins, EntropyDirectionGivesTheSameBitsOnAnyNumberOfThreads) {
  const Array density = embedded::object("vesk", randomDensity(2, 1500, 20));
  const std::vector<Array> one = callWith("1", "entropyDirection", 1, {density.get()});
  for (const char* threads : {"2", "5"}) {
    const std::vector<Array> many = callWith(threads, "entropyDirection", 1, {density.get()});
    EXPECT_TRUE(sameBits(one[0].get(), many[0].get())) << threads << " threads";
  }
}

}  // namespace
