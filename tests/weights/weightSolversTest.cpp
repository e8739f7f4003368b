// The weight solvers alone: the pair step and the partner search against
// closed forms and brute-force line searches, SMO's results against the
// exact optimum of small programmes (found by enumerating supports), the
// fixed points of multUpdate, and the problems (non-finite objectives, no
// progress) that end a solver with a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "fixtures.h"
#include "treecore/weights/WeightSolvers.h"

namespace {

using namespace weights;
using index = weights::index;
using Vec = std::vector<double>;

Vec identity(index N) {
  Vec Q(size_t(N) * N, 0.0);
  for (index i = 0; i < N; ++i) Q[i + size_t(N) * i] = 1;
  return Q;
}

// A Gaussian kernel matrix of random 1-D points, and b the mean of a wider
// kernel's rows, as a reduced-set density problem has.
struct Problem {
  index N;
  Vec Q, b;
};
Problem kernelProblem(index N, unsigned seed) {
  fixtures::Random32 random(seed);
  const Vec x = random.normals(N);
  Problem p{N, Vec(size_t(N) * N), Vec(N, 0.0)};
  const double v = 0.1;
  for (index i = 0; i < N; ++i)
    for (index j = 0; j < N; ++j) {
      const double d2 = (x[i] - x[j]) * (x[i] - x[j]);
      p.Q[i + size_t(N) * j] = std::exp(-d2 / (4 * v)) / std::sqrt(4 * M_PI * v);
      p.b[i] += std::exp(-d2 / (2 * v)) / std::sqrt(2 * M_PI * v) / N;
    }
  return p;
}

double f(const Vec& Q, const Vec& b, const Vec& w) {
  const size_t N = w.size();
  double value = 0;
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) value += 0.5 * w[i] * Q[i + N * j] * w[j];
  for (size_t i = 0; i < N; ++i) value -= b[i] * w[i];
  return value;
}

Vec gradient(const Vec& Q, const Vec& b, const Vec& w) {
  const size_t N = w.size();
  Vec g(N);
  for (size_t i = 0; i < N; ++i) {
    g[i] = -b[i];
    for (size_t j = 0; j < N; ++j) g[i] += Q[i + N * j] * w[j];
  }
  return g;
}

TEST(UpdateWeight, StepsToTheClippedLineMinimum) {
  // Moving t of the pair's total T to col: the best t on [0, T] by brute force.
  struct Case {
    Vec Q, b, w;
    index j, col;
  };
  const std::vector<Case> cases = {
      {{2, 0.5, 0.5, 1}, {0.3, 0.1}, {0.6, 0.4}, 0, 1},  // interior minimum
      {{2, 0.5, 0.5, 1}, {0.0, 0.9}, {0.6, 0.4}, 0, 1},  // clipped: all of T to col
      {{2, 0.5, 0.5, 1}, {0.9, 0.0}, {0.6, 0.4}, 0, 1},  // clipped: col to 0
      {{1, 0.2, 0.3, 0.2, 1, 0.1, 0.3, 0.1, 2}, {0.5, 0.1, 0.2}, {0.2, 0.3, 0.5}, 2, 0},
  };
  for (const Case& c : cases) {
    const index N = static_cast<index>(c.w.size());
    const Vec g = gradient(c.Q, c.b, c.w);
    const double T = c.w[c.j] + c.w[c.col];
    double bestT = 0, bestF = INFINITY;
    for (int s = 0; s <= 100000; ++s) {
      Vec trial = c.w;
      trial[c.col] = T * s / 100000.0;
      trial[c.j] = T - trial[c.col];
      if (f(c.Q, c.b, trial) < bestF) bestF = f(c.Q, c.b, trial), bestT = trial[c.col];
    }
    Vec w = c.w;
    EXPECT_EQ(updateWeight(c.j, c.col, w.data(), g[c.j] - g[c.col], c.Q.data(), N), 1);
    EXPECT_NEAR(w[c.col], bestT, 2e-5 * T);
    EXPECT_DOUBLE_EQ(w[c.j] + w[c.col], T);
    EXPECT_GE(w[c.j], 0.0);
    EXPECT_GE(w[c.col], 0.0);
  }
}

TEST(UpdateWeight, RefusesOrClipsTheDegenerateCases) {
  const Vec Q = {2, 0.5, 0.5, 1}, flat = {1, 1, 1, 1};
  struct Case {
    const Vec* Q;
    Vec w;
    index j, col;
    double c;
    int made;
    Vec after;
  };
  const std::vector<Case> cases = {
      {&Q, {0.6, 0.4}, 1, 1, 0.3, 0, {0.6, 0.4}},                      // partner is col itself
      {&Q, {0.6, 0.4}, 0, 1, 0.0, 0, {0.6, 0.4}},                      // no gradient difference
      {&Q, {0.9e-6, 1 - 0.9e-6}, 0, 1, 0.3, 0, {0.9e-6, 1 - 0.9e-6}},  // partner weight below 1e-6
      {&flat, {0.6, 0.4}, 0, 1, 0.3, 1, {0.0, 1.0}},                   // no curvature, c > 0: all to col
      {&flat, {0.6, 0.4}, 0, 1, -0.3, 1, {1.0, 0.0}},  // no curvature, c < 0: all to the partner
  };
  for (const Case& c : cases) {
    Vec w = c.w;
    EXPECT_EQ(updateWeight(c.j, c.col, w.data(), c.c, c.Q->data(), 2), c.made);
    EXPECT_EQ(w, c.after);
  }
  // A partner weight of exactly 1e-6 still moves.
  Vec w = {1e-6, 1 - 1e-6};
  EXPECT_EQ(updateWeight(0, 1, w.data(), 0.3, Q.data(), 2), 1);
}

TEST(SearchPoint, PicksTheMostDifferentGradientAmongLiveWeights) {
  // Q = I and b = 0: the gradient is w itself.
  const Vec I = identity(3), zero(3, 0.0);
  struct Case {
    Vec w, b;
    index col, j;
    double out;
    int made;
  };
  const std::vector<Case> cases = {
      {{0.5, 0.3, 0.2}, zero, 0, 2, 0.2, 1},                       // largest |difference|
      {{0.5, 0.25, 0.25}, zero, 0, 1, 0.25, 1},                    // tie: the lowest index
      {{0.6, 0.4 - 1e-6, 1e-6}, {0, 0, -1}, 0, 1, 0.4 - 1e-6, 1},  // weight 1e-6 is no partner
      {{1.0 / 3, 1.0 / 3, 1.0 / 3}, zero, 1, 1, 1.0 / 3, 0},       // nothing differs: j = col
  };
  Vec scratch(3);
  for (const Case& c : cases) {
    Vec w = c.w;
    index j = 99;
    double out = -1;
    EXPECT_EQ(searchPoint(j, c.col, w.data(), I.data(), c.b.data(), 3, out, scratch.data()), c.made);
    EXPECT_EQ(j, c.j);
    EXPECT_EQ(out, c.out);
  }
  // The step itself: col 0 and partner 2 meet at the minimum of f on their line.
  Vec w = {0.5, 0.3, 0.2};
  index j = 0;
  double out = 0;
  searchPoint(j, 0, w.data(), I.data(), zero.data(), 3, out, scratch.data());
  EXPECT_DOUBLE_EQ(w[0], 0.35);
  EXPECT_DOUBLE_EQ(w[2], 0.35);
  EXPECT_EQ(w[1], 0.3);
}

TEST(Solvers, EmptyAndOnePointProblems) {
  for (auto solver : {&multUpdate, &SMO}) {
    Vec w;
    EXPECT_EQ(solver(nullptr, nullptr, 0, w.data(), iterationLimit), SolverStatus::Converged);
    const Vec Q = {2.5}, b = {0.7};
    Vec one = {-3};
    EXPECT_EQ(solver(Q.data(), b.data(), 1, one.data(), iterationLimit), SolverStatus::Converged);
    EXPECT_EQ(one, Vec{1.0});
  }
}

TEST(Solvers, IdentityWithUniformBIsAlreadyOptimal) {
  const index N = 5;
  const Vec Q = identity(N), b(N, 0.2);
  Vec w(N);
  // multUpdate: one update leaves the objective where it was.
  EXPECT_EQ(multUpdate(Q.data(), b.data(), N, w.data(), 1), SolverStatus::Converged);
  for (double wi : w) EXPECT_DOUBLE_EQ(wi, 0.2);
  // SMO: no gradient differs, so the first sweep makes no step and ends it.
  EXPECT_EQ(SMO(Q.data(), b.data(), N, w.data(), 1), SolverStatus::Converged);
  for (double wi : w) EXPECT_EQ(wi, 0.2);
}

TEST(MultUpdate, ZeroesWeightsThatFallToTheThreshold) {
  // Positive entries, and b so small in the last entry that its weight is
  // driven below zero by the first update.
  const Vec Q = {1, 0.1, 0.1, 0.1, 1, 0.1, 0.1, 0.1, 1}, b = {1, 0.01, 0.001};
  Vec w(3);
  ASSERT_EQ(multUpdate(Q.data(), b.data(), 3, w.data()), SolverStatus::Converged);
  EXPECT_EQ(w[2], 0.0);
  EXPECT_NEAR(w[0] + w[1], 1.0, 1e-15);
}

// The exact optimum of a small programme with Q positive definite, found
// independently of the solvers by enumerating supports: on each support S,
// the stationary point of f with w_S summing to 1 solves
//   [Q_SS 1; 1' 0] [w_S; -lambda] = [b_S; 1],
// and it is the optimum when w_S >= 0 and every gradient outside S is at
// least lambda (the KKT conditions of the simplex).
Vec exactOptimum(const Vec& Q, const Vec& b) {
  const size_t N = b.size();
  for (unsigned mask = 1; mask < (1u << N); ++mask) {
    std::vector<size_t> S;
    for (size_t i = 0; i < N; ++i)
      if (mask & (1u << i)) S.push_back(i);
    const size_t k = S.size(), n = k + 1;
    Vec A(n * (n + 1), 0.0);  // row-major, the right-hand side last
    auto at = [&](size_t r, size_t c) -> double& { return A[r * (n + 1) + c]; };
    for (size_t r = 0; r < k; ++r) {
      for (size_t c = 0; c < k; ++c) at(r, c) = Q[S[r] + N * S[c]];
      at(r, k) = 1;
      at(k, r) = 1;
      at(r, n) = b[S[r]];
    }
    at(k, n) = 1;
    for (size_t c = 0; c < n; ++c) {  // Gauss-Jordan with partial pivoting
      size_t pivot = c;
      for (size_t r = c + 1; r < n; ++r)
        if (std::fabs(at(r, c)) > std::fabs(at(pivot, c))) pivot = r;
      for (size_t x = 0; x <= n; ++x) std::swap(at(c, x), at(pivot, x));
      for (size_t r = 0; r < n; ++r)
        if (r != c) {
          const double factor = at(r, c) / at(c, c);
          for (size_t x = c; x <= n; ++x) at(r, x) -= factor * at(c, x);
        }
    }
    Vec w(N, 0.0);
    bool feasible = true;
    for (size_t r = 0; r < k; ++r) {
      w[S[r]] = at(r, n) / at(r, r);
      feasible = feasible && w[S[r]] >= 0;
    }
    const double lambda = -at(k, n) / at(k, k);
    const Vec g = gradient(Q, b, w);
    for (size_t i = 0; i < N; ++i)
      if (!(mask & (1u << i))) feasible = feasible && g[i] >= lambda - 1e-12;
    if (feasible) return w;
  }
  ADD_FAILURE() << "no support satisfies the KKT conditions";
  return Vec(N, 0.0);
}

// How far w is from the KKT conditions of the simplex: the gradients of the
// weights above `live` spread about their weighted mean lambda, and any
// gradient below lambda.
double kktViolation(const Vec& Q, const Vec& b, const Vec& w, double live) {
  const Vec g = gradient(Q, b, w);
  double total = 0, lambda = 0, worst = 0;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] > live) total += w[i], lambda += w[i] * g[i];
  lambda /= total;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] > live) worst = std::max(worst, std::fabs(g[i] - lambda));
    worst = std::max(worst, lambda - g[i]);
  }
  return worst;
}

TEST(Smo, ReachesTheExactOptimumOfSmallProgrammes) {
  // Kernel matrices of random points (positive definite) and Q = cI, from
  // starts with equal weights, with a weight of 0, with a clipped step to a
  // vertex, and with unequal weights in the interior.
  const Problem kernel6 = kernelProblem(6, 3), kernel5 = kernelProblem(5, 8);
  Vec scaledI = identity(3);
  for (double& q : scaledI) q *= 0.1;
  struct Case {
    const char* what;
    Vec Q, b;
  };
  const std::vector<Case> cases = {
      {"equal starting weights", kernel6.Q, Vec(6, 0.5)},
      {"the problem's own b", kernel6.Q, kernel6.b},
      {"a start with a zero weight", kernel5.Q, {0.3, 0.1, 0.0, 0.2, 0.4}},
      {"a clipped step to a vertex", scaledI, {0.6, 0.4, 0.0}},
      {"an interior optimum", identity(4), {0.4, 0.3, 0.2, 0.1}},
      {"an optimum on an edge", identity(3), {1, 0.01, 0.001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const index N = index(c.b.size());
    const Vec best = exactOptimum(c.Q, c.b);
    Vec w(N);
    ASSERT_EQ(SMO(c.Q.data(), c.b.data(), N, w.data()), SolverStatus::Converged);
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12);
    double largestQ = 0;
    for (double q : c.Q) largestQ = std::max(largestQ, std::fabs(q));
    for (index i = 0; i < N; ++i) {
      EXPECT_GE(w[i], 0.0) << i;
      EXPECT_NEAR(w[i], best[i], 2e-3) << i;
    }
    // It stops once a sweep moves the objective by at most 1e-5.
    EXPECT_GE(f(c.Q, c.b, w), f(c.Q, c.b, best) - 1e-12 * largestQ);
    EXPECT_LE(f(c.Q, c.b, w), f(c.Q, c.b, best) + 1e-5 * largestQ);
    EXPECT_LE(kktViolation(c.Q, c.b, w, weightThreshold), 1e-3 * largestQ);
  }
}

TEST(Smo, WeightsThatStartBelowTheThresholdKeepTheirStart) {
  // b / sum(b) gives the last weight 1e-7 / 7.0000001, below 1e-6: it never
  // takes part, and the others reach the optimum of the programme over the
  // first three with the rest of the total.
  const Problem p = kernelProblem(4, 5);
  const Vec b = {1, 3, 3, 1e-7};
  Vec w(4);
  ASSERT_EQ(SMO(p.Q.data(), b.data(), 4, w.data()), SolverStatus::Converged);
  const double tiny = 1e-7 / 7.0000001;
  EXPECT_EQ(w[3], tiny);
  // The first three: minimise 1/2 v'Q3 v - (b3 - tiny Q(0..2, 3))'v with
  // sum(v) = 1 - tiny, i.e. u = v / (1 - tiny) on the simplex.
  const double rest = 1 - tiny;
  Vec Q3(9), b3(3);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) Q3[i + 3 * j] = p.Q[i + 4 * j] * rest;
    b3[i] = b[i] - tiny * p.Q[i + 4 * 3];
  }
  const Vec best = exactOptimum(Q3, b3);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], best[i] * rest, 2e-3) << i;
  EXPECT_LE(f(p.Q, b, w), f(p.Q, b, {best[0] * rest, best[1] * rest, best[2] * rest, tiny}) + 1e-5);
}

TEST(Solvers, EndOnTheSimplexBelowTheStartOfKernelProblems) {
  for (index N : {2u, 7u, 40u, 120u}) {
    const Problem p = kernelProblem(N, N);
    const double sumB = std::accumulate(p.b.begin(), p.b.end(), 0.0);
    Vec start = p.b;
    for (double& s : start) s /= sumB;
    for (auto solver : {&multUpdate, &SMO}) {
      Vec w(N);
      ASSERT_EQ(solver(p.Q.data(), p.b.data(), N, w.data(), iterationLimit), SolverStatus::Converged);
      EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12) << N;
      for (double wi : w) EXPECT_GE(wi, 0.0);
      EXPECT_LE(f(p.Q, p.b, w), f(p.Q, p.b, start) + 1e-12) << N;
    }
  }
}

// Non-finite objectives and problems that make no progress end the solver
// with a status.
TEST(Solvers, NonFiniteObjectivesAndSlowProblemsEndTheSolver) {
  const Vec I = identity(3);
  const Vec zeroRow = {0, 1, 1, 0, 2, 1, 0, 1, 2};  // row 0 of Q is zero: (Qw)_0 = 0
  const Vec uniform(3, 1.0), cancelling = {1, -1, 0}, zeros(3, 0.0);
  struct Case {
    const Vec* Q;
    const Vec* b;
    SolverStatus mult, smo;
  };
  const std::vector<Case> cases = {
      {&I, &cancelling, SolverStatus::NonFiniteStart, SolverStatus::NonFiniteStart},  // sum(b) = 0
      {&I, &zeros, SolverStatus::NonFiniteStart, SolverStatus::NonFiniteStart},
      {&zeroRow, &uniform, SolverStatus::NonFiniteObjective, SolverStatus::Converged},
  };
  for (const Case& c : cases) {
    Vec w(3);
    EXPECT_EQ(multUpdate(c.Q->data(), c.b->data(), 3, w.data()), c.mult);
    EXPECT_EQ(SMO(c.Q->data(), c.b->data(), 3, w.data()), c.smo);
  }
  Vec w(3);
  // A NaN in Q.
  Vec nanQ = identity(3);
  nanQ[1] = NAN;
  EXPECT_EQ(SMO(nanQ.data(), uniform.data(), 3, w.data()), SolverStatus::NonFiniteStart);
  EXPECT_EQ(multUpdate(nanQ.data(), uniform.data(), 3, w.data()), SolverStatus::NonFiniteStart);
  // A problem that needs several iterations and sweeps gives up at the limit.
  const Problem p = kernelProblem(60, 11);
  Vec v(60);
  EXPECT_EQ(multUpdate(p.Q.data(), p.b.data(), 60, v.data(), 1), SolverStatus::IterationLimit);
  EXPECT_EQ(SMO(p.Q.data(), p.b.data(), 60, v.data(), 1), SolverStatus::IterationLimit);
}

// Optima on the boundary of the simplex, where the update drives a weight to
// exactly 0 and (Qw)_i of that weight can be 0 too: the weight stays at 0.
// References: with Q = cI the optimum is the projection of b / c onto the
// simplex, max(b_i / c - tau, 0) summing to 1.
Vec projectOntoSimplex(const Vec& y) {
  for (size_t active = y.size(); active >= 1; --active) {
    Vec sorted = y;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double tau =
        (std::accumulate(sorted.begin(), sorted.begin() + long(active), 0.0) - 1) / double(active);
    if (sorted[active - 1] - tau > 0) {
      Vec w(y.size());
      for (size_t i = 0; i < y.size(); ++i) w[i] = std::max(y[i] - tau, 0.0);
      return w;
    }
  }
  return Vec(y.size(), 0.0);
}

TEST(Solvers, ReachOptimaOnTheBoundaryOfTheSimplex) {
  struct Case {
    double c;
    Vec b;
  };
  const std::vector<Case> cases = {
      {1000, {2000, 100}},      // a vertex: (1, 0)
      {1, {1, 0.01, 0.001}},    // an edge: the last weight 0
      {1, {0.2, 0.9, 0.1, 0}},  // a face: a weight that starts at 0
  };
  for (const Case& c : cases) {
    const index N = index(c.b.size());
    Vec Q = identity(N);
    for (double& q : Q) q *= c.c;
    Vec scaled = c.b;
    for (double& y : scaled) y /= c.c;
    const Vec best = projectOntoSimplex(scaled);
    for (bool mult : {true, false}) {
      SCOPED_TRACE(mult ? "multUpdate" : "SMO");
      Vec w(N);
      const SolverStatus status =
          mult ? multUpdate(Q.data(), c.b.data(), N, w.data()) : SMO(Q.data(), c.b.data(), N, w.data());
      ASSERT_EQ(status, SolverStatus::Converged);
      EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12);
      // Both stop once the objective moves by at most 1e-5.
      EXPECT_LE(f(Q, c.b, w) - f(Q, c.b, best), 1e-5 * c.c);
      for (index i = 0; i < N; ++i) {
        EXPECT_GE(w[i], 0.0);
        if (best[i] == 0 && mult) {
          EXPECT_EQ(w[i], 0.0) << "weight " << i;
        }
      }
    }
  }
  // The vertex exactly, by both.
  const Vec Q = {1000, 0, 0, 1000}, b = {2000, 100};
  Vec w(2);
  EXPECT_EQ(multUpdate(Q.data(), b.data(), 2, w.data()), SolverStatus::Converged);
  EXPECT_EQ(w, (Vec{1, 0}));
  EXPECT_EQ(SMO(Q.data(), b.data(), 2, w.data()), SolverStatus::Converged);
  EXPECT_EQ(w, (Vec{1, 0}));
}

}  // namespace
