// The four Gibbs sampler plug-ins through the embedded host: messages and
// their order, malformed input, the variate blocks they request, and, with
// scripted variates, which uniform and which normal each sample reads.
#include <cmath>
#include <cstdint>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;

struct Variant {
  const char* name;
  bool multiscale;
  int sweep;  // 1 or 2
};
const Variant VARIANTS[] = {{"gibbsProduct1", false, 1},
                            {"gibbsProduct2", false, 2},
                            {"gibbsProductMultiscale1", true, 1},
                            {"gibbsProductMultiscale2", true, 2}};

size_t floorLog2(size_t m) {
  size_t k = 0;
  while (m >>= 1) ++k;
  return k;
}

// The block lengths each plug-in asks for.
struct Budget {
  size_t U, V;
};
Budget budgetOf(const Variant& v, size_t D, size_t Ndens, size_t Np, size_t Niter, size_t maxN) {
  if (!v.multiscale) return {Ndens * Np * (Niter + 1), v.sweep == 1 ? D * Np : D * Np * (Niter + 1)};
  const size_t L = floorLog2(std::max(Np, maxN));
  if (v.sweep == 1) return {Ndens * Np * (Niter + 2) * (L + 1), D * Np * (L + 2)};
  return {Ndens * Np * (Niter + 1) * (L + 1), D * Np * (Niter + 1) * (L + 1)};
}

// What one sample reads, and where in its slices the draws that decide its
// results sit: the uniform of each density's last label draw (NONE: the
// label is never redrawn) and the first of the normals of the final point.
constexpr size_t NONE = SIZE_MAX;
struct PerSample {
  size_t U, V;
  std::vector<size_t> lastDraw;
  size_t finalPoint;
};
PerSample perSample(const Variant& v, size_t D, size_t Ndens, size_t Niter, size_t maxN) {
  PerSample s;
  const size_t Nlevels = floorLog2(maxN) + 1;
  if (!v.multiscale) {
    const size_t iterations = Ndens > 1 ? Niter : 0;
    s.U = Ndens * (iterations + 1);
    s.V = v.sweep == 1 ? D : D * (iterations + 1);
    s.finalPoint = s.V - D;
  } else if (v.sweep == 1) {
    s.U = Ndens > 1 ? Ndens * (1 + Nlevels * (Niter + 1)) : 1 + Nlevels;
    s.V = D * (Nlevels + 1);
    s.finalPoint = s.V - D;
  } else {
    s.U = Ndens * (1 + Nlevels * Niter);
    s.V = D * (1 + Nlevels * Niter);
    s.finalPoint = s.V - D;
  }
  for (size_t a = 0; a < Ndens; ++a) {
    const bool redrawn = !(v.multiscale && v.sweep == 2 && Niter == 0);
    s.lastDraw.push_back(redrawn ? s.U - Ndens + a : NONE);
  }
  return s;
}

// A density's leaves in slot order: their input positions and weights.
struct Leaves {
  std::vector<uint32_t> input;
  std::vector<double> weight;
  // Slot chosen by a uniform over the running sums of the weights, the last
  // one when no sum reaches it.
  size_t slotFor(double u) const {
    double sum = 0;
    for (size_t k = 0; k + 1 < weight.size(); ++k) {
      sum += weight[k];
      if (u <= sum) return k;
    }
    return weight.size() - 1;
  }
};
Leaves leavesOf(const mxArray* density) {
  const auto perm = embedded::uint32s(embedded::field(density, "perm"));
  const auto w = embedded::doubles(embedded::field(density, "weights"));
  const size_t N = perm.size() / 2;
  Leaves l;
  for (size_t k = 0; k < N; ++k) {
    l.input.push_back(perm[N + k]);
    l.weight.push_back(w[N + k]);
  }
  return l;
}

// N points at one place with unit variance and unequal weights: every
// conditional of its label, given anything, is its weights.
Array stackedDensity(size_t D, size_t N) {
  std::vector<double> w(N);
  double total = 0;
  for (size_t j = 0; j < N; ++j) total += double(j + 1);
  for (size_t j = 0; j < N; ++j) w[j] = double(j + 1) / total;
  return buildDensity(D, N, std::vector<double>(D * N, 0.0), w, std::vector<double>(D, 1.0));
}

// A row cell array holding copies of the given arrays.
Array cellOf(const std::vector<const mxArray*>& arrays) {
  std::vector<Array> cells;
  for (const mxArray* a : arrays) cells.push_back(embedded::copy(a));
  return embedded::cellRow(std::move(cells));
}

struct Sample {
  Array points, labels;
};
Sample call(const char* name, const std::vector<const mxArray*>& densities, double Np, double Niter) {
  embedded::Plugin p(name);
  Array cell = cellOf(densities);
  Array np = scalar(Np), it = scalar(Niter);
  auto out = p.call(2, {cell.get(), np.get(), it.get()});
  return {std::move(out[0]), std::move(out[1])};
}

TEST(GibbsPlugins, ReportTheInterfaceVersion) {
  for (const Variant& v : VARIANTS) EXPECT_EQ(embedded::Plugin(v.name).version(), "MATLAB R14 native");
}

TEST(GibbsPlugins, CountMessagesBeforeReadingAnyInput) {
  for (const Variant& v : VARIANTS) {
    embedded::Plugin p(v.name);
    expectError(p, 2, {nullptr, nullptr}, "Takes 3-5 input arguments");
    expectError(p, 1, {nullptr, nullptr}, "Takes 3-5 input arguments");
    for (int nlhs : {3, 4}) expectError(p, nlhs, {nullptr, nullptr, nullptr}, "Outputs 2 results");
    expectError(p, 3, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, "Outputs 2 results");
  }
}

// The labels are optional: with no output or one, the samples are those of
// a call asking for both (the same variates), and nothing is left behind.
TEST(GibbsPlugins, TheLabelsAreOptional) {
  Array a = buildDensity(1, 4, {0, 1, 2, 3}, {0.1, 0.2, 0.3, 0.4}, {0.5});
  Array b = buildDensity(1, 3, {0.5, 1.5, 2.5}, {0.3, 0.3, 0.4}, {0.4});
  Array cell = cellOf({a.get(), b.get()});
  Array np = scalar(50), it = scalar(3);
  for (const Variant& v : VARIANTS) {
    embedded::Plugin p(v.name);
    embedded::seedVariates(5);
    const std::vector<Array> both = p.call(2, {cell.get(), np.get(), it.get()});
    for (int nlhs : {0, 1}) {
      embedded::seedVariates(5);
      const std::vector<Array> out = p.call(nlhs, {cell.get(), np.get(), it.get()});
      expectNoLeak();
      ASSERT_EQ(out.size(), 1u) << v.name;
      EXPECT_EQ(embedded::doubles(out[0].get()), embedded::doubles(both[0].get())) << v.name << ", " << nlhs;
    }
  }
}

// Every density is wrapped before the kernel test; the adapter's own checks
// of the densities come after it.
TEST(GibbsPlugins, KernelTestFollowsWrappingAndPrecedesTheDensityChecks) {
  Array gauss1 = buildDensity(1, 3, {0, 1, 2}, {0.2, 0.3, 0.5}, {1});
  Array gauss2 = buildDensity(2, 2, {0, 0, 1, 1}, {0.5, 0.5}, {1, 1});
  Array laplace = buildDensity(1, 2, {0, 1}, {0.5, 0.5}, {1}, 2);
  Array empty = buildDensity(1, 0, {}, {}, {1});
  Array broken = embedded::copy(gauss1.get());
  mxSetField(broken.get(), 0, "perm", embedded::uint32Matrix(1, 2, {0, 0}).release());
  Array np = scalar(3), it = scalar(1);
  struct Case {
    std::vector<const mxArray*> cells;
    const char* expected;
    std::string id;
  };
  const std::vector<Case> cases = {
      {{laplace.get(), gauss1.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED},
      {{gauss1.get(), laplace.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED},
      {{laplace.get(), broken.get()}, "density 2 of densities (argument 1)", BAD_INPUT},
      {{laplace.get(), gauss2.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED},
      {{laplace.get(), empty.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED},
      {{gauss1.get(), gauss2.get()},
       "density 2 of densities (argument 1) has dimension 2, density 1 has 1; all densities must have the "
       "same "
       "dimension",
       BAD_INPUT},
      {{gauss1.get(), empty.get()}, "density 2 of densities (argument 1) has no points", BAD_INPUT},
  };
  for (const Variant& v : VARIANTS) {
    embedded::Plugin p(v.name);
    for (const Case& c : cases) {
      Array cell = cellOf(c.cells);
      expectError(p, 2, {cell.get(), np.get(), it.get()}, c.expected, c.id);
      EXPECT_TRUE(embedded::callbacks().empty()) << v.name << ": variates fetched before " << c.expected;
    }
  }
}

TEST(GibbsPlugins, MalformedArgumentsGetAClearError) {
  Array d1 = buildDensity(1, 3, {0, 1, 2}, {0.2, 0.3, 0.5}, {1});
  Array d3 = buildDensity(3, 2, {0, 0, 0, 1, 1, 1}, {0.5, 0.5}, {1, 1, 1});
  Array good = cellOf({d1.get(), d1.get()});
  Array single3 = cellOf({d3.get()});
  Array none = embedded::cellRow({});
  Array pair = doubleMatrix(1, 2, {1, 2});
  Array notCell = embedded::copy(d1.get());
  Array notDensity = cellOf({d1.get(), pair.get()});
  Array one = scalar(1), three = scalar(3), zero = scalar(0), minus = scalar(-1), nan = scalar(std::nan(""));
  Array inf = scalar(INFINITY), big = scalar(4294967296.0), half = scalar(2147483648.0);
  Array chars = embedded::text("ten");
  struct Case {
    std::vector<const mxArray*> inputs;
    const char* expected;
    const char* only = nullptr;  // a single plug-in, or all of them
  };
  const std::vector<Case> cases = {
      {{none.get(), one.get(), one.get()}, "densities (argument 1) must not be an empty cell array"},
      {{notCell.get(), one.get(), one.get()},
       "densities (argument 1) must be a cell array of density structures"},
      {{notDensity.get(), one.get(), one.get()}, "density 2 of densities (argument 1)"},
      {{good.get(), minus.get(), one.get()}, "Np (argument 2) must not be negative"},
      {{good.get(), nan.get(), one.get()}, "Np (argument 2) must be finite"},
      {{good.get(), inf.get(), one.get()}, "Np (argument 2) must be finite"},
      {{good.get(), big.get(), one.get()}, "Np (argument 2) must be below 2^32"},
      {{good.get(), chars.get(), one.get()}, "Np (argument 2)"},
      {{good.get(), one.get(), minus.get()}, "Niter (argument 3) must not be negative"},
      {{good.get(), one.get(), nan.get()}, "Niter (argument 3) must be finite"},
      {{good.get(), half.get(), three.get()}, "the number of uniform variates"},
      {{single3.get(), half.get(), zero.get()},
       "the number of normal variates, D x Np, exceeds 2^32 - 1",
       "gibbsProduct1"},
  };
  for (const Variant& v : VARIANTS) {
    embedded::Plugin p(v.name);
    for (const Case& c : cases) {
      if (c.only && std::string(c.only) != v.name) continue;
      expectError(p, 2, c.inputs, c.expected, BAD_INPUT);
      EXPECT_TRUE(embedded::callbacks().empty()) << v.name << ": variates fetched before " << c.expected;
    }
  }
}

TEST(GibbsPlugins, RequestTheBudgetedBlocksAndLeaveNothingBehind) {
  Array a = stackedDensity(2, 5), b = stackedDensity(2, 9), c = stackedDensity(2, 3);
  struct Case {
    double Np, Niter;
    size_t samples, iterations;
  };
  for (const Variant& v : VARIANTS) {
    for (const Case k : {Case{7, 2, 7, 2}, Case{2.7, 3.9, 2, 3}, Case{0, 4, 0, 4}, Case{1000, 1, 1000, 1}}) {
      Sample s = call(v.name, {a.get(), b.get(), c.get()}, k.Np, k.Niter);
      expectNoLeak();
      const Budget expected = budgetOf(v, 2, 3, k.samples, k.iterations, 9);
      const auto& calls = embedded::callbacks();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].name, "rand");
      EXPECT_EQ(calls[0].m, 1u);
      EXPECT_EQ(calls[0].n, expected.U) << v.name << " Np " << k.Np;
      EXPECT_EQ(calls[1].name, "randn");
      EXPECT_EQ(calls[1].m, 1u);
      EXPECT_EQ(calls[1].n, expected.V) << v.name << " Np " << k.Np;
      EXPECT_EQ(mxGetM(s.points.get()), 2u);
      EXPECT_EQ(mxGetN(s.points.get()), k.samples);
      EXPECT_TRUE(mxIsUint32(s.labels.get()));
      EXPECT_EQ(mxGetM(s.labels.get()), 3u);
      EXPECT_EQ(mxGetN(s.labels.get()), k.samples);
    }
  }
  // Np takes part in the multiscale level count of the budget: 1000 samples
  // from densities of 10 points give L = 9.
  Array ten = stackedDensity(1, 10);
  Sample s = call("gibbsProductMultiscale1", {ten.get()}, 1000, 0);
  EXPECT_EQ(embedded::callbacks()[0].n, 1000u * 2 * 10);
  EXPECT_EQ(embedded::callbacks()[1].n, 1000u * 11);
}

// The order test: every density's label is decided by its last draw alone
// and the final point by the normals it reads, so scripted variates show
// which variate each sample read, and a sample that read one too many or
// too few shifts every sample after it.
TEST(GibbsPlugins, ReadTheVariatesInTheirOrder) {
  struct Case {
    size_t D;
    std::vector<size_t> N;
    size_t Niter, Np;
  };
  const std::vector<Case> cases = {
      {2, {5}, 3, 6},           // one density: no sweeps
      {1, {4, 7}, 0, 9},        // no iterations
      {2, {1, 2, 8}, 2, 20},    // smaller trees reach their leaves early; Np above every N
      {3, {16, 3}, 1, 5},       // a power of two: the last descent changes nothing
      {1, {6, 5, 3, 2}, 3, 4},  // four densities
  };
  fixtures::Random random(20261222);
  for (const Case& c : cases) {
    std::vector<Array> densities;
    std::vector<const mxArray*> views;
    std::vector<Leaves> leaves;
    size_t maxN = 0;
    for (size_t n : c.N) {
      densities.push_back(stackedDensity(c.D, n));
      views.push_back(densities.back().get());
      leaves.push_back(leavesOf(views.back()));
      maxN = std::max(maxN, n);
    }
    const size_t Ndens = c.N.size();
    for (const Variant& v : VARIANTS) {
      const Budget budget = budgetOf(v, c.D, Ndens, c.Np, c.Niter, maxN);
      const PerSample per = perSample(v, c.D, Ndens, c.Niter, maxN);
      std::vector<double> u = random.uniforms(budget.U), z = random.normals(budget.V);
      embedded::scriptUniform(u);
      embedded::scriptNormal(z);
      Sample s = call(v.name, views, double(c.Np), double(c.Niter));
      const auto labels = embedded::uint32s(s.labels.get());
      const auto points = embedded::doubles(s.points.get());

      // Variance of the final point's product: unit leaves, or the roots when
      // the labels never left them.
      double precision = 0;
      for (const mxArray* d : views) {
        const double rootVariance = embedded::doubles(embedded::field(d, "bandwidth"))[0];
        precision += per.lastDraw[0] == NONE ? 1 / rootVariance : 1.0;
      }
      const double sd = std::sqrt(1 / precision);
      for (size_t smp = 0; smp < c.Np; ++smp) {
        for (size_t a = 0; a < Ndens; ++a) {
          const Leaves& l = leaves[a];
          const size_t slot =
              per.lastDraw[a] == NONE ? l.input.size() - 1 : l.slotFor(u[smp * per.U + per.lastDraw[a]]);
          EXPECT_EQ(labels[smp * Ndens + a], l.input[slot] + 1)
              << v.name << " case N[0]=" << c.N[0] << " sample " << smp << " density " << a;
        }
        for (size_t d = 0; d < c.D; ++d)
          EXPECT_NEAR(points[smp * c.D + d], sd * z[smp * per.V + per.finalPoint + d], 1e-12)
              << v.name << " case N[0]=" << c.N[0] << " sample " << smp << " dim " << d;
      }
    }
  }
}

// One density, five kernels at distinct places given unsorted, so that the
// tree reorders them. With zero normals for the final point, that point is
// the chosen kernel's centre, which names the kernel independently of the label.
TEST(GibbsPlugins, LabelsNameTheKernelInTheCallersOrder) {
  const std::vector<double> centres = {5, -3, 9, 1, -7};
  Array d = buildDensity(1, 5, centres, {0.1, 0.3, 0.2, 0.25, 0.15}, {1e-4});
  fixtures::Random random(7);
  for (const Variant& v : VARIANTS) {
    const Budget budget = budgetOf(v, 1, 1, 50, 1, 5);
    const PerSample per = perSample(v, 1, 1, 1, 5);
    std::vector<double> u = random.uniforms(budget.U), z = random.normals(budget.V);
    for (size_t k = 0; k < 50; ++k) z[k * per.V + per.finalPoint] = 0;
    embedded::scriptUniform(u);
    embedded::scriptNormal(z);
    Sample s = call(v.name, {d.get()}, 50, 1);
    const auto labels = embedded::uint32s(s.labels.get());
    const auto points = embedded::doubles(s.points.get());
    std::vector<int> seen(5, 0);
    for (size_t k = 0; k < 50; ++k) {
      ASSERT_GE(labels[k], 1u);
      ASSERT_LE(labels[k], 5u);
      EXPECT_NEAR(points[k], centres[labels[k] - 1], 1e-9) << v.name << " sample " << k;
      seen[labels[k] - 1] = 1;
    }
    EXPECT_GE(std::count(seen.begin(), seen.end(), 1), 3) << v.name;
  }
}

// The cumulative draw on the weights of one density relative to their sum
// (here 0.5, so the draw is the same as for weights that sum to one): a
// uniform equal to a running sum takes that candidate, one above it the next.
TEST(GibbsPlugins, CumulativeDrawBoundaries) {
  for (const char* name : {"gibbsProduct1", "gibbsProduct2"}) {
    Array d = buildDensity(1, 3, {2, 0, 1}, {0.125, 0.25, 0.125}, {1});
    const Leaves l = leavesOf(d.get());
    const double total = l.weight[0] + l.weight[1] + l.weight[2];
    const double s0 = l.weight[0] / total, s1 = (l.weight[0] + l.weight[1]) / total;
    struct Case {
      double u;
      size_t slot;
    };
    const std::vector<Case> cases = {
        {s0, 0},     {std::nextafter(s0, 1.0), 1}, {s1, 1},          {std::nextafter(s1, 1.0), 2},
        {s0 / 2, 0}, {(s0 + s1) / 2, 1},           {(1 + s1) / 2, 2}};
    std::vector<double> u;
    for (const Case& c : cases) u.push_back(c.u);
    embedded::scriptUniform(u);
    embedded::scriptNormal(std::vector<double>(cases.size(), 0.0));
    Sample s = call(name, {d.get()}, double(cases.size()), 0);
    const auto labels = embedded::uint32s(s.labels.get());
    for (size_t k = 0; k < cases.size(); ++k)
      EXPECT_EQ(labels[k], l.input[cases[k].slot] + 1) << name << " u = " << cases[k].u;
  }
}

// Two densities so far apart that every conditional weight underflows: each
// label lands on its density's last leaf.
TEST(GibbsPlugins, UnderflowOfEveryConditionalWeightTakesTheLastLeaf) {
  Array near = buildDensity(1, 3, {0, 0.5, 1}, {0.3, 0.3, 0.4}, {0.01});
  Array far = buildDensity(1, 4, {1000, 1001, 1002, 1003}, {0.25, 0.25, 0.25, 0.25}, {0.01});
  const Leaves ln = leavesOf(near.get()), lf = leavesOf(far.get());
  embedded::seedVariates(11);
  for (const Variant& v : VARIANTS) {
    Sample s = call(v.name, {near.get(), far.get()}, 10, 2);
    const auto labels = embedded::uint32s(s.labels.get());
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_EQ(labels[2 * k], ln.input.back() + 1) << v.name;
      EXPECT_EQ(labels[2 * k + 1], lf.input.back() + 1) << v.name;
    }
  }
}

TEST(GibbsPlugins, WithoutIterationsBothSingleScaleSweepsAgree) {
  Array a = buildDensity(2, 4, {0, 0, 1, 0, 0, 1, 1, 1}, {0.1, 0.2, 0.3, 0.4}, {0.5, 0.5});
  Array b = buildDensity(2, 3, {0.5, 0.5, -1, 0, 2, 1}, {0.5, 0.25, 0.25}, {0.3, 0.2});
  embedded::seedVariates(99);
  Sample one = call("gibbsProduct1", {a.get(), b.get()}, 25, 0);
  embedded::seedVariates(99);
  Sample two = call("gibbsProduct2", {a.get(), b.get()}, 25, 0);
  EXPECT_EQ(embedded::doubles(one.points.get()), embedded::doubles(two.points.get()));
  EXPECT_EQ(embedded::uint32s(one.labels.get()), embedded::uint32s(two.labels.get()));
}

// Arguments after the third change nothing; a cell array of one column
// counts as one density, its first cell.
TEST(GibbsPlugins, ExtraArgumentsAndColumnCells) {
  Array a = buildDensity(1, 4, {0, 1, 2, 3}, {0.1, 0.2, 0.3, 0.4}, {0.5});
  Array b = buildDensity(1, 3, {0.5, -1, 2}, {0.5, 0.25, 0.25}, {0.3});
  Array row = cellOf({a.get(), b.get()});
  Array column(mxCreateCellMatrix(2, 1));
  mxSetCell(column.get(), 0, embedded::copy(a.get()).release());
  mxSetCell(column.get(), 1, embedded::copy(b.get()).release());
  Array onlyA = cellOf({a.get()});
  Array np = scalar(12), it = scalar(2), extra = embedded::text("ignored");
  for (const Variant& v : VARIANTS) {
    embedded::Plugin p(v.name);
    std::vector<std::vector<double>> points;
    std::vector<std::vector<uint32_t>> labels;
    const std::vector<std::vector<const mxArray*>> calls = {
        {row.get(), np.get(), it.get()},
        {row.get(), np.get(), it.get(), extra.get()},
        {row.get(), np.get(), it.get(), extra.get(), np.get()},
        {row.get(), np.get(), it.get(), extra.get(), np.get(), row.get()},
    };
    for (const auto& inputs : calls) {
      embedded::seedVariates(5);
      auto out = p.call(2, inputs);
      points.push_back(embedded::doubles(out[0].get()));
      labels.push_back(embedded::uint32s(out[1].get()));
    }
    for (size_t k = 1; k < calls.size(); ++k) {
      EXPECT_EQ(points[k], points[0]) << v.name << " with " << calls[k].size() << " arguments";
      EXPECT_EQ(labels[k], labels[0]) << v.name << " with " << calls[k].size() << " arguments";
    }
    embedded::seedVariates(6);
    auto fromColumn = p.call(2, {column.get(), np.get(), it.get()});
    embedded::seedVariates(6);
    auto fromA = p.call(2, {onlyA.get(), np.get(), it.get()});
    EXPECT_EQ(mxGetM(fromColumn[1].get()), 1u);
    EXPECT_EQ(embedded::doubles(fromColumn[0].get()), embedded::doubles(fromA[0].get())) << v.name;
    EXPECT_EQ(embedded::uint32s(fromColumn[1].get()), embedded::uint32s(fromA[1].get())) << v.name;
  }
}

}  // namespace
