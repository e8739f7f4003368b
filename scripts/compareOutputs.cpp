// Prints what every plug-in returns on a fixed set of inputs (both
// evaluation methods, the bandwidth rules and sampling included): for each call,
// each output's class, size, a 64-bit hash of its bytes and its first values
// in hex, or the error's identifier and message. Run it against two module
// folders (DENSITYTREES_EMBEDDED_MODULES) and compare the two listings to see
// whether a change altered any bit of any result; scripts/compareOutputs.sh
// does both.
//
// The inputs are generated here from fixed seeds; the variates of the
// samplers come from the embedded host's seeded generator, seeded per call.
// Thread counts are set per call through DENSITYTREES_THREADS.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/embedded/EmbeddedHost.h"

namespace {

using embedded::Array;

// Folds the bytes in one at a time, XOR first and then a multiply modulo 2^64, so the result
// depends on the order of the bytes as well as their values. With zero bytes it returns the
// starting value h, so every empty output shows the same hash. Passing an earlier result as h
// continues that hash over a further block.
uint64_t fnv(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// With DENSITYTREES_COMPARE_VALUES naming a file, every double output's values go there too, one
// output a line (its label, then each value to 17 digits), so that two runs can be compared by value
// (scripts/compareValues.py).
FILE* valuesFile() {
  // The static initialiser runs on the first call only, so the variable is read and the file
  // truncated once per run. A null result, from an unset variable or a failed open, is kept as
  // well: later calls do not try again, and describe then writes to the listing alone. The file
  // stays open until the program exits, which flushes it.
  static FILE* f = [] {
    const char* path = std::getenv("DENSITYTREES_COMPARE_VALUES");
    return path ? std::fopen(path, "w") : nullptr;
  }();
  return f;
}

// Walks a result recursively until it reaches plain arrays, each of which gets one line. The label
// grows on the way down: field centers of a first output ends in " out1.centers", and the second
// cell of an output ends in "{2}". The labels are what pairs up the lines of two listings, so
// changing how they are formed makes old listings incomparable.
void describe(const std::string& label, const mxArray* a) {
  if (mxIsStruct(a)) {
    for (int f = 0; f < mxGetNumberOfFields(a); ++f) {
      const char* name = mxGetFieldNameByNumber(a, f);
      // Only element 0 is followed, so a struct array would be described by its first element.
      describe(label + "." + name, mxGetField(a, 0, name));
    }
    return;
  }
  if (mxIsCell(a)) {
    for (size_t i = 0; i < mxGetNumberOfElements(a); ++i)
      describe(label + "{" + std::to_string(i + 1) + "}", mxGetCell(a, i));
    return;
  }
  const size_t n = mxGetNumberOfElements(a);
  // The width has to be the element size of the array's class, because n * width bytes are hashed
  // and the sample values are read at multiples of it. Eight suits doubles; uint32 takes four
  // bytes and the host's characters two. A plug-in that returns another class needs its own case
  // here.
  size_t width = 8;
  if (mxIsUint32(a)) width = 4;
  if (mxIsChar(a)) width = 2;
  const uint64_t h = fnv(mxGetData(a), n * width);
  std::printf("%s: %s %zu x %zu hash %016" PRIx64, label.c_str(), mxGetClassName(a), mxGetM(a), mxGetN(a), h);
  for (size_t i = 0; i < n && i < 3; ++i) {
    // Narrow elements are copied into a zeroed 64-bit word, so the bytes they do not fill cannot
    // add noise. Printing bits instead of decimals keeps apart values that compare equal: 0.0
    // prints as 0 but -0.0 as 8000000000000000, and 1.0 prints as 3ff0000000000000.
    uint64_t bits = 0;
    std::memcpy(&bits, static_cast<const char*>(mxGetData(a)) + i * width, width);
    std::printf(" %" PRIx64, bits);
  }
  std::printf("\n");
  // Seventeen significant digits are enough to read back the same double, so nothing is lost in
  // the values file. Complex, uint32 and char outputs appear in the listing only.
  if (FILE* f = valuesFile(); f != nullptr && mxIsDouble(a) && !mxIsComplex(a)) {
    std::fprintf(f, "%s\t", label.c_str());
    for (size_t i = 0; i < n; ++i) std::fprintf(f, " %.17g", mxGetPr(a)[i]);
    std::fprintf(f, "\n");
  }
}

// Makes the calls and counts those that are listed. run prints either the outputs or the error of
// a call; make hands back an output for use as a later input, printing and counting nothing.
struct Runner {
  int calls = 0;
  void run(const std::string& label, const char* plugin, int nlhs, const std::vector<const mxArray*>& in,
           unsigned threads = 1, uint64_t seed = 0) {
    // The variable is set before the plug-in is opened and called, and it stays set afterwards. A
    // later make therefore runs with the thread count of the last run.
    setenv("DENSITYTREES_THREADS", std::to_string(threads).c_str(), 1);
    // Seed 0 means that the generator is left as it is, which suits plug-ins that draw nothing. A
    // sampler needs a non-zero seed, or its result would depend on the calls made before it.
    if (seed != 0) embedded::seedVariates(seed);
    // The plug-in is opened outside the try block, so an exception from opening it leaves run and
    // is not listed as a result of the call.
    embedded::Plugin p(plugin);
    ++calls;
    try {
      std::vector<Array> out = p.call(nlhs, in);
      // Output slots that hold no array are skipped, and the numbering still follows the slot: if
      // the first were empty, the second would still be labelled out2.
      for (size_t k = 0; k < out.size(); ++k)
        if (out[k]) describe(label + " out" + std::to_string(k + 1), out[k].get());
    } catch (const embedded::HostError& e) {
      // An error is a result like any other here. Its identifier and wording go into the listing,
      // so a reworded message shows up as a difference, and the run goes on with the next call.
      std::printf("%s: error [%s] %s\n", label.c_str(), e.id().c_str(), e.what());
    }
    // Flushing after each call keeps the finished lines if a later plug-in call brings the process
    // down, so the listing ends at the call before the crash.
    std::fflush(stdout);
  }
  // The first output of a call that must succeed.
  Array make(const char* plugin, const std::vector<const mxArray*>& in) {
    // There is no try block: an error here leaves make and, uncaught in main, ends the program,
    // since the calls that need this array could not be made. Only the first output is moved out;
    // the array then belongs to the caller.
    embedded::Plugin p(plugin);
    std::vector<Array> out = p.call(1, in);
    return std::move(out[0]);
  }
};

// Points in three clusters of different widths.
std::vector<double> clusters(size_t D, size_t N, uint64_t seed) {
  // The engine's sequence is fixed by the C++ standard, but the way normal_distribution turns it
  // into values is left to the library. Two listings are comparable only if both programs were
  // built with the same standard library; otherwise the inputs themselves differ. The same goes
  // for uniform below.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> x(D * N);
  // Point j belongs to cluster j % 3, so the clusters are interleaved rather than stored one after
  // another. Point 4, for example, falls in cluster 1, with centre 0.3 in every dimension and
  // width 0.02. The D coordinates of a point are adjacent, which is the column-major order that
  // doubleMatrix(D, N, ...) is given.
  const double width[3] = {0.05, 0.02, 0.1};
  for (size_t j = 0; j < N; ++j)
    for (size_t d = 0; d < D; ++d) x[j * D + d] = 0.3 * double(j % 3) + width[j % 3] * z(gen);
  return x;
}

// Values lie in [lo, hi). The same seed and range give the same sequence whatever n is, so a
// shorter vector is a prefix of a longer one.
std::vector<double> uniform(size_t n, double lo, double hi, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// Works on its own copy, so the caller's vector is unchanged. The sum must not be zero; the
// callers here pass values of at least 0.2. The result sums to 1 up to rounding.
std::vector<double> normalised(std::vector<double> w) {
  double total = 0;
  for (double x : w) total += x;
  for (double& x : w) x /= total;
  return w;
}

// A cell row holding copies of the given arrays.
Array cellsOf(const std::vector<const mxArray*>& items) {
  // The cells get copies because the row takes over what it is given, while the callers go on
  // using and finally free their own arrays. An empty list gives an empty row, which the message
  // tests below rely on.
  std::vector<Array> cells;
  for (const mxArray* a : items) cells.push_back(embedded::copy(a));
  return embedded::cellRow(std::move(cells));
}

// The index is the kernel type handed to densityBuild: 0, 1 and 2 in this order.
const char* KIND_NAMES[3] = {"Gaussian", "Epanechnikov", "Laplacian"};

}  // namespace

int main() {
  Runner r;
  // The locations are fewer than the density's points, 2000 against 2500, so a mix-up of the two
  // counts changes the size of an output. Each random input below has its own seed, and changing a
  // seed or a size makes earlier listings incomparable.
  const size_t D = 2, N = 2500, M = 2000;
  const std::vector<double> x = clusters(D, N, 1);
  const std::vector<double> w = normalised(uniform(N, 0.5, 1.5, 2));
  const std::vector<double> y = uniform(D * M, -0.2, 0.9, 3);
  const std::vector<double> ones(M, 1.0);
  Array px = embedded::doubleMatrix(D, N, x), pw = embedded::doubleMatrix(1, N, w);
  Array py = embedded::doubleMatrix(D, M, y), pu = embedded::doubleMatrix(1, M, ones);

  // Trees.
  r.run("ballTreeBuild locations", "ballTreeBuild", 1, {py.get(), pu.get()});
  // The run above only printed its result, so the same tree is built again to be kept as the
  // locations of the later calls.
  Array locations = r.make("ballTreeBuild", {py.get(), pu.get()});
  {
    const double one[1] = {0.5};
    Array p1 = embedded::doubleMatrix(1, 1, {one[0]}), w1 = embedded::doubleMatrix(1, 1, {1.0});
    r.run("ballTreeBuild one point", "ballTreeBuild", 1, {p1.get(), w1.get()});
    // All 200 points coincide, so no dimension separates any two of them and every box has zero
    // extent. The single point before is the other extreme, a tree with nothing to split.
    const std::vector<double> dup(3 * 200, 0.25);
    Array p3 = embedded::doubleMatrix(3, 200, dup),
          w3 = embedded::doubleMatrix(1, 200, std::vector<double>(200, 1));
    r.run("ballTreeBuild duplicates", "ballTreeBuild", 1, {p3.get(), w3.get()});
  }

  // Densities of every kernel, shared and per-point bandwidths; the scale
  // suits the kernel.
  std::vector<Array> densities;
  std::vector<std::string> names;
  // The factors multiply draws from [0.5, 1.5), so Gaussian bandwidths lie between 0.001 and
  // 0.003, Epanechnikov ones between 0.04 and 0.12 and Laplacian ones between 0.01 and 0.03.
  const double scale[3] = {2e-3, 0.08, 0.02};
  for (int kernel = 0; kernel < 3; ++kernel) {
    // The shared form comes first, which puts a density at index 2 * kernel + perPoint; index 3 is
    // the Epanechnikov with per-point bandwidths. Later loops get the kernel back as k / 2 and use
    // fixed indices such as densities[2], so this order must stay.
    for (bool perPoint : {false, true}) {
      // Both forms use the same seed, so the shared bandwidth equals the first point's bandwidth
      // in the per-point form.
      std::vector<double> h = uniform(perPoint ? D * N : D, 0.5, 1.5, 10 + uint64_t(kernel));
      for (double& v : h) v *= scale[kernel];
      Array bw = embedded::doubleMatrix(D, perPoint ? N : 1, h), type = embedded::scalar(kernel);
      const std::string name = std::string(KIND_NAMES[kernel]) + (perPoint ? " per-point" : " shared");
      r.run("densityBuild " + name, "densityBuild", 1, {px.get(), pw.get(), bw.get(), type.get()});
      densities.push_back(r.make("densityBuild", {px.get(), pw.get(), bw.get(), type.get()}));
      names.push_back(name);
    }
  }

  // densityEvaluate: both forms, two tolerances, several thread counts.
  Array tol0 = embedded::scalar(0), tol3 = embedded::scalar(1e-3);
  // Six densities, two tolerances, four thread counts and two forms make 96 calls. The thread
  // count is part of the label, so hashes can also be compared across thread counts within one
  // listing.
  for (size_t k = 0; k < densities.size(); ++k)
    for (const mxArray* tol : {tol0.get(), tol3.get()})
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        const std::string what =
            names[k] + " tol " + (tol == tol0.get() ? "0" : "1e-3") + " threads " + std::to_string(threads);
        r.run("densityEvaluate at locations, " + what, "densityEvaluate", 1,
              {densities[k].get(), locations.get(), tol}, threads);
        // Leaving out the locations is what selects the leave-one-out form: the tolerance moves up
        // to the second argument.
        r.run("densityEvaluate leave-one-out, " + what, "densityEvaluate", 1, {densities[k].get(), tol},
              threads);
      }

  // densityGradient: every kind each kernel allows, both forms, one and two
  // outputs, and the refused combinations.
  const char* kinds[3] = {"position", "bandwidth", "weight"};
  Array tolE = embedded::scalar(1e-3), tolG = embedded::scalar(1e-3), tolG2 = embedded::scalar(1e-5);
  for (size_t k = 0; k < densities.size(); ++k) {
    const int kernel = int(k / 2);
    for (int kind = 0; kind < 3; ++kind) {
      Array kindText = embedded::text(kinds[kind]);
      // The position kind is run for every kernel, bandwidth for the Gaussian alone, and weight
      // for the Gaussian and the Laplacian. The other three pairs take the branch below, where one
      // call per form is enough to record the answer.
      const bool allowed = !(kind == 1 && kernel != 0) && !(kind == 2 && kernel == 1);
      if (!allowed) {
        r.run("densityGradient " + names[k] + " " + kinds[kind], "densityGradient", 1,
              {densities[k].get(), locations.get(), tolE.get(), tolG.get(), kindText.get()});
        r.run("densityGradient own " + names[k] + " " + kinds[kind], "densityGradient", 2,
              {densities[k].get(), tolE.get(), tolG.get(), kindText.get()});
        continue;
      }
      // Evaluation and gradient tolerances are separate arguments, so the last row tightens only
      // the second. With four thread counts, one or two outputs and two forms, each allowed kind
      // costs 48 calls per density.
      struct Tols {
        const char* what;
        const mxArray* e;
        const mxArray* g;
      } tols[] = {{"exact", tol0.get(), tol0.get()},
                  {"1e-3/1e-3", tolE.get(), tolG.get()},
                  {"1e-3/1e-5", tolE.get(), tolG2.get()}};
      for (const Tols& t : tols)
        for (unsigned threads : {1u, 2u, 3u, 8u})
          for (int nlhs : {1, 2}) {
            const std::string what = names[k] + " " + kinds[kind] + " " + t.what + " threads " +
                                     std::to_string(threads) + " outputs " + std::to_string(nlhs);
            r.run("densityGradient at locations, " + what, "densityGradient", nlhs,
                  {densities[k].get(), locations.get(), t.e, t.g, kindText.get()}, threads);
            r.run("densityGradient leave-one-out, " + what, "densityGradient", nlhs,
                  {densities[k].get(), t.e, t.g, kindText.get()}, threads);
          }
    }
  }
  {
    Array bad = embedded::text("Curvature");
    r.run("densityGradient unknown kind", "densityGradient", 1,
          {densities[0].get(), locations.get(), tolE.get(), tolG.get(), bad.get()});
  }

  // The series method on the same densities: both forms, tolerances on
  // either side of where the single-precision sums apply, an absolute
  // tolerance, several thread counts.
  Array methodName = embedded::text("Method"), seriesName = embedded::text("series");
  // Options follow the positional arguments as name and value pairs. The absolute tolerance of
  // 1e-2 is looser than both relative ones used in this loop.
  Array absName = embedded::text("AbsTol"), absValue = embedded::scalar(1e-2);
  Array tol6 = embedded::scalar(1e-6);
  for (size_t k = 0; k < densities.size(); ++k)
    for (const mxArray* tol : {tol3.get(), tol6.get()})
      for (unsigned threads : {1u, 3u, 8u}) {
        const std::string what = names[k] + " tol " + (tol == tol3.get() ? "1e-3" : "1e-6") + " threads " +
                                 std::to_string(threads);
        r.run("densityEvaluate series at locations, " + what, "densityEvaluate", 1,
              {densities[k].get(), locations.get(), tol, methodName.get(), seriesName.get()}, threads);
        r.run("densityEvaluate series leave-one-out, " + what, "densityEvaluate", 1,
              {densities[k].get(), tol, methodName.get(), seriesName.get()}, threads);
        r.run("densityEvaluate series AbsTol, " + what, "densityEvaluate", 1,
              {densities[k].get(), locations.get(), tol, methodName.get(), seriesName.get(), absName.get(),
               absValue.get()},
              threads);
      }
  for (size_t k = 0; k < densities.size(); ++k) {
    const int kernel = int(k / 2);
    // Stops before the weight kind, so the series method is run for position with every kernel and
    // for bandwidth with the Gaussian only.
    for (int kind = 0; kind < 2; ++kind) {
      if (kind == 1 && kernel != 0) continue;
      Array kindText = embedded::text(kinds[kind]);
      for (unsigned threads : {1u, 3u, 8u})
        for (int nlhs : {1, 2}) {
          const std::string what = names[k] + " " + kinds[kind] + " threads " + std::to_string(threads) +
                                   " outputs " + std::to_string(nlhs);
          r.run("densityGradient series at locations, " + what, "densityGradient", nlhs,
                {densities[k].get(), locations.get(), tolE.get(), tolG.get(), kindText.get(),
                 methodName.get(), seriesName.get()},
                threads);
          r.run("densityGradient series leave-one-out, " + what, "densityGradient", nlhs,
                {densities[k].get(), tolE.get(), tolG.get(), kindText.get(), methodName.get(),
                 seriesName.get()},
                threads);
        }
    }
  }
  // Larger Gaussian and Epanechnikov densities in 1, 3 and 5 dimensions,
  // where the expansions, the moment sums and the threads all come in.
  for (size_t dims : {size_t(1), size_t(3), size_t(5)}) {
    // Five dimensions use 6000 points instead of 20000. The seeds add the dimension, 71, 73 and 75
    // for the points and 81, 83 and 85 for the locations, so no two of these inputs share a
    // sequence.
    const size_t n = dims == 5 ? 6000 : 20000;
    Array bx = embedded::doubleMatrix(dims, n, clusters(dims, n, 70 + dims));
    Array bw1 = embedded::doubleMatrix(1, n, std::vector<double>(n, 1.0 / double(n)));
    Array by = embedded::doubleMatrix(dims, n, uniform(dims * n, -0.2, 0.9, 80 + dims));
    Array bu = embedded::doubleMatrix(1, n, std::vector<double>(n, 1.0));
    Array bigLocations = r.make("ballTreeBuild", {by.get(), bu.get()});
    for (int kernel : {0, 1}) {
      const double width = kernel == 0 ? 4e-3 : 0.15;
      Array bh = embedded::doubleMatrix(dims, 1, std::vector<double>(dims, width));
      Array type = embedded::scalar(kernel);
      Array big = r.make("densityBuild", {bx.get(), bw1.get(), bh.get(), type.get()});
      for (const mxArray* tol : {tol3.get(), tol6.get()})
        for (unsigned threads : {1u, 8u}) {
          const std::string what = std::to_string(dims) + "-D " + KIND_NAMES[kernel] + " N " +
                                   std::to_string(n) + " tol " + (tol == tol3.get() ? "1e-3" : "1e-6") +
                                   " threads " + std::to_string(threads);
          r.run("densityEvaluate series large, " + what, "densityEvaluate", 1,
                {big.get(), bigLocations.get(), tol, methodName.get(), seriesName.get()}, threads);
          r.run("densityEvaluate series large leave-one-out, " + what, "densityEvaluate", 1,
                {big.get(), tol, methodName.get(), seriesName.get()}, threads);
        }
      // Gradients are limited to the Gaussian in 1 and 3 dimensions. The text array made inside
      // the argument list lives until the end of the full expression, so its pointer is valid
      // throughout the call but must not be stored for later.
      if (kernel == 0 && dims <= 3)
        for (unsigned threads : {1u, 8u})
          r.run("densityGradient series large position, " + std::to_string(dims) + "-D threads " +
                    std::to_string(threads),
                "densityGradient", 2,
                {big.get(), bigLocations.get(), tolE.get(), tolG.get(), embedded::text("position").get(),
                 methodName.get(), seriesName.get()},
                threads);
    }
  }

  // Bandwidth rules and sampling of one density.
  {
    const char* rules[3] = {"scott", "silverman", "likelihood"};
    // These weights are left unnormalised, unlike those of the main density, so the rules are also
    // exercised on weights that do not sum to 1.
    Array sx = embedded::doubleMatrix(D, 400, clusters(D, 400, 90));
    Array sw = embedded::doubleMatrix(1, 400, uniform(400, 0.5, 1.5, 91));
    for (const char* rule : rules)
      for (int kernel = 0; kernel < 3; ++kernel) {
        Array ruleText = embedded::text(rule), type = embedded::scalar(kernel);
        r.run(std::string("densityBandwidth ") + rule + " " + KIND_NAMES[kernel], "densityBandwidth", 1,
              {sx.get(), sw.get(), ruleText.get(), type.get()}, 3);
      }
    Array count = embedded::scalar(3000);
    // Every call is reseeded with 12, so the runs on 1 and 8 threads start from the same variates
    // and their samples can be compared directly.
    for (size_t k = 0; k < densities.size(); ++k)
      for (unsigned threads : {1u, 8u})
        r.run("densitySample " + names[k] + " threads " + std::to_string(threads), "densitySample", 2,
              {densities[k].get(), count.get()}, threads, 12);
  }

  // Product plug-ins on smaller Gaussian densities of 1 and 2 dimensions.
  auto small = [&](size_t dims, size_t n, uint64_t seed, bool perPoint, double type = 0) {
    std::vector<double> pts = clusters(dims, n, seed);
    // The shift depends on the seed, so the factors of a product overlap without coinciding: seeds
    // 21, 22 and 23 move their points by 0, 0.05 and 0.1. Bandwidths and weights take seed + 100
    // and seed + 200 to stay independent of the points.
    for (double& v : pts) v += 0.05 * double(seed % 3);
    std::vector<double> h = uniform(perPoint ? dims * n : dims, 0.5, 1.5, seed + 100);
    for (double& v : h) v *= 0.01;
    Array a = embedded::doubleMatrix(dims, n, pts);
    Array b = embedded::doubleMatrix(1, n, normalised(uniform(n, 0.2, 1.0, seed + 200)));
    Array c = embedded::doubleMatrix(dims, perPoint ? n : 1, h);
    Array t = embedded::scalar(type);
    return r.make("densityBuild", {a.get(), b.get(), c.get(), t.get()});
  };
  for (size_t dims : {size_t(1), size_t(2)}) {
    for (bool perPoint : {false, true}) {
      const std::string what = std::to_string(dims) + "-D" + (perPoint ? " per-point" : " shared");
      // The second density keeps a shared bandwidth in both passes, so the per-point pass combines
      // both forms in one product.
      Array p1 = small(dims, 300, 21, perPoint), p2 = small(dims, 250, 22, false),
            p3 = small(dims, 200, 23, perPoint);
      for (const mxArray* tol : {tol0.get(), tol3.get()})
        r.run("squaredDifferenceIntegral " + what + (tol == tol0.get() ? " tol 0" : " tol 1e-3"),
              "squaredDifferenceIntegral", 1, {p1.get(), p2.get(), tol});
      if (!perPoint)
        r.run(
            "squaredDifferenceIntegral series " + what, "squaredDifferenceIntegral", 1,
            {p1.get(), p2.get(), tol3.get(), embedded::text("Method").get(), embedded::text("series").get()});
      Array pair = cellsOf({p1.get(), p2.get()});
      Array triple = cellsOf({p1.get(), p2.get(), p3.get()});
      Array nsamp = embedded::scalar(500);
      for (const mxArray* cells : {pair.get(), triple.get()}) {
        const std::string c = what + (cells == pair.get() ? " two" : " three");
        r.run("productSampleEpsilon " + c, "productSampleEpsilon", 2, {cells, nsamp.get(), tol3.get()}, 1, 7);
        r.run("productSampleEpsilon exact " + c, "productSampleEpsilon", 2, {cells, nsamp.get(), tol0.get()},
              1, 8);
      }
      // The product of three mixtures has one component for each choice of one point from each.
      // These sizes give 30 * 25 * 20 = 15000 components, where p1, p2 and p3 would give 15
      // million.
      Array e1 = small(dims, 30, 31, perPoint), e2 = small(dims, 25, 32, false),
            e3 = small(dims, 20, 33, perPoint);
      Array exactCells = cellsOf({e1.get(), e2.get(), e3.get()});
      r.run("productSampleExact " + what, "productSampleExact", 2, {exactCells.get(), nsamp.get()}, 1, 9);

      const char* samplers[4] = {"gibbsProduct1", "gibbsProduct2", "gibbsProductMultiscale1",
                                 "gibbsProductMultiscale2"};
      Array np = embedded::scalar(800), niter = embedded::scalar(3);
      // All four samplers get the same cell row, counts and seed, so within one sampler the thread
      // count is the only thing that varies.
      for (const char* s : samplers)
        for (unsigned threads : {1u, 2u, 8u})
          r.run(std::string(s) + " " + what + " threads " + std::to_string(threads), s, 2,
                {triple.get(), np.get(), niter.get()}, threads, 11);
    }
  }

  // The messages of the cell readers and the kernel tests.
  {
    // Each cell row below breaks one rule: g with l mixes kernels (types 0 and 2), g with one
    // mixes 2-D and 1-D, the third row is empty, and the last input is a bare structure instead of
    // a cell.
    Array g = small(2, 50, 41, false), l = small(2, 50, 42, false, 2), one = small(1, 50, 43, false);
    Array mixed = cellsOf({g.get(), l.get()});
    Array dims = cellsOf({g.get(), one.get()});
    Array empty = cellsOf({});
    Array notCell = embedded::copy(g.get());
    Array np = embedded::scalar(10), niter = embedded::scalar(2);
    for (const char* s :
         {"gibbsProduct1", "gibbsProductMultiscale2", "productSampleEpsilon", "productSampleExact"}) {
      for (const mxArray* cells : {mixed.get(), dims.get(), empty.get(), notCell.get()}) {
        const std::string what = std::string(s) + (cells == mixed.get()   ? " mixed kernels"
                                                   : cells == dims.get()  ? " mixed dimensions"
                                                   : cells == empty.get() ? " empty cell"
                                                                          : " not a cell");
        // rfind with position 0 tests for a prefix. The branches differ because the signatures do:
        // the Gibbs samplers take an iteration count third, the exact sampler has no third
        // argument, and the epsilon sampler takes a tolerance.
        if (std::string(s).rfind("gibbs", 0) == 0)
          r.run(what, s, 2, {cells, np.get(), niter.get()}, 1, 3);
        else if (std::string(s) == "productSampleExact")
          r.run(what, s, 2, {cells, np.get()}, 1, 3);
        else
          r.run(what, s, 2, {cells, np.get(), tol3.get()}, 1, 3);
      }
    }
    r.run("squaredDifferenceIntegral mixed kernels", "squaredDifferenceIntegral", 1,
          {g.get(), l.get(), tol3.get()});
    r.run("squaredDifferenceIntegral mixed dimensions", "squaredDifferenceIntegral", 1,
          {g.get(), one.get(), tol3.get()});
    // The type is changed after the build, so the unknown code 3 reaches the evaluating plug-ins
    // instead of being met by densityBuild.
    Array unknown = embedded::copy(g.get());
    mxSetField(unknown.get(), 0, "type", mxCreateDoubleScalar(3));
    r.run("densityEvaluate unknown kernel", "densityEvaluate", 1, {unknown.get(), tol3.get()});
    r.run("densityGradient unknown kernel", "densityGradient", 1,
          {unknown.get(), tolE.get(), tolG.get(), tol3.get()});
  }

  // entropyDirection on density objects, and its kernel message.
  for (unsigned threads : {1u, 3u, 8u}) {
    Array obj = embedded::object("vesk", embedded::copy(densities[0].get()));
    r.run("entropyDirection Gaussian threads " + std::to_string(threads), "entropyDirection", 1, {obj.get()},
          threads);
    Array objPer = embedded::object("vesk", embedded::copy(densities[1].get()));
    r.run("entropyDirection Gaussian per-point threads " + std::to_string(threads), "entropyDirection", 1,
          {objPer.get()}, threads);
  }
  {
    // Index 2 is the Epanechnikov with a shared bandwidth, the kernel whose answer is to be
    // recorded here.
    Array obj = embedded::object("vesk", embedded::copy(densities[2].get()));
    r.run("entropyDirection Epanechnikov", "entropyDirection", 1, {obj.get()});
  }

  // ballTreeNearest: k below and above N, on a ball tree and on a density.
  for (double k : {1.0, 3.0, 2600.0}) {
    // The largest k, 2600, exceeds both the 2500 points of the density and the 2000 locations. The
    // query points are made from the same seed in each pass, so only k changes.
    Array kk = embedded::scalar(k);
    Array q = embedded::doubleMatrix(D, 40, uniform(D * 40, -0.3, 1.0, 50));
    r.run("ballTreeNearest k " + std::to_string(int(k)), "ballTreeNearest", 2,
          {densities[0].get(), q.get(), kk.get()});
    r.run("ballTreeNearest locations k " + std::to_string(int(k)), "ballTreeNearest", 2,
          {locations.get(), q.get(), kk.get()});
  }

  // reducedSetWeights on a small kernel problem.
  {
    // Q holds exp(-d^2 / 0.1) for points in [-1, 1), so it is exactly symmetric, has ones on its
    // diagonal and stays positive: the largest distance, just under 2, still gives about exp(-40).
    // That satisfies the plug-in's symmetry check and the multiplicative method's need for
    // positive entries.
    const size_t n = 40;
    std::vector<double> q(n * n), b(n, 0.0);
    const std::vector<double> pts = uniform(n, -1, 1, 60);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) q[i * n + j] = std::exp(-(pts[i] - pts[j]) * (pts[i] - pts[j]) / 0.1);
    // b is the mean of each row of Q, that is Q times the uniform weights 1/40. Uniform weights
    // therefore satisfy Qw = b and minimise the objective, which gives a reference for judging a
    // changed result.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) b[i] += q[i * n + j] / double(n);
    Array Q = embedded::doubleMatrix(n, n, q), B = embedded::doubleMatrix(n, 1, b);
    // Method 1 is refused by the plug-in, so its line in the listing is an error; methods 2 and 3
    // run the two solvers.
    for (double method : {1.0, 2.0, 3.0}) {
      Array m = embedded::scalar(method);
      r.run("reducedSetWeights method " + std::to_string(int(method)), "reducedSetWeights", 1,
            {Q.get(), B.get(), m.get()});
    }
  }
  // The count goes to stderr to keep it out of the listing on stdout.
  std::fprintf(stderr, "%d calls\n", r.calls);
  return 0;
}
