#include "treecore/weights/WeightSolvers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "treecore/parallel/Parallel.h"

namespace weights {

namespace {

double at(const double* Q, index N, index i, index j) { return Q[i + size_t(N) * j]; }

bool allFinite(const double* a, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// Qw: every (Qw)_i = sum_j Q(i, j) w_j, summed over j in increasing order.
// Accumulated a column at a time, so Q is read contiguously. Columns whose
// weight is exactly 0 add exactly 0 when Q is finite and are skipped then
// (a running sum that starts at +0 is never -0, so the sum keeps its bits).
void rowProducts(const double* Q, index N, const double* w, double* Qw, bool skipZeros) {
  for (index i = 0; i < N; ++i) Qw[i] = 0;
  for (index j = 0; j < N; ++j) {
    const double wj = w[j];
    if (skipZeros && wj == 0) continue;
    const double* column = Q + size_t(N) * j;
    for (index i = 0; i < N; ++i) Qw[i] += column[i] * wj;
  }
}

double objectiveOf(const double* b, index N, const double* w, const double* Qw) {
  double f = 0;
  for (index k = 0; k < N; ++k) f += w[k] * (0.5 * Qw[k] - b[k]);
  return f;
}

// w = b / sum(b), summed on b scaled by the power of two that brings its
// largest entry into [1, 2): a sum of entries near the largest double does
// not overflow, and the ratios keep the bits they have unscaled.
void startingPoint(const double* b, index N, double* w) {
  double largest = 0;
  for (index i = 0; i < N; ++i) largest = std::fmax(largest, std::fabs(b[i]));
  const int e = largest > 0 ? std::ilogb(largest) : 0;
  double sum = 0;
  for (index i = 0; i < N; ++i) {
    w[i] = std::ldexp(b[i], -e);
    sum += w[i];
  }
  for (index i = 0; i < N; ++i) w[i] /= sum;
}

// searchPoint with a choice of skipping zero-weight columns of a finite Q.
int searchPartner(index& j, index col, double* w, const double* Q, const double* b, index N, double& out,
                  double* Qw, bool skipZeros) {
  j = col;
  rowProducts(Q, N, w, Qw, skipZeros);
  const double gc = Qw[col] - b[col];
  double best = 0, c = 0;
  for (index i = 0; i < N; ++i) {
    if (!(w[i] > weightThreshold)) continue;
    const double d = Qw[i] - b[i] - gc;
    if (std::fabs(d) > best) {
      j = i;
      c = d;
      best = std::fabs(d);
    }
  }
  out = w[j];
  return updateWeight(j, col, w, c, Q, N);
}

}  // namespace

double objective(const double* Q, const double* b, index N, const double* w, double* Qw) {
  rowProducts(Q, N, w, Qw, false);
  return objectiveOf(b, N, w, Qw);
}

bool keepNoWorseThanStart(const double* Q, const double* b, index N, double* w, double& reached,
                          double& atStart) {
  std::vector<double> start(N), Qw(N);
  startingPoint(b, N, start.data());
  reached = objective(Q, b, N, w, Qw.data());
  atStart = objective(Q, b, N, start.data(), Qw.data());
  if (!(reached > atStart)) return true;
  std::copy(start.begin(), start.end(), w);
  return false;
}

int updateWeight(index j, index col, double* w, double c, const double* Q, index N) {
  if (j == col || c == 0) return 0;
  if (w[j] < weightThreshold) return 0;
  // Curvature of f along the line that moves weight from j to col.
  const double eta = at(Q, N, j, col) * (-2) + at(Q, N, j, j) + at(Q, N, col, col);
  double h = w[col] + c / eta;
  if (h < 0) h = 0;
  const double T = w[j] + w[col];
  if (T - h < 0) {
    w[j] = 0;
    w[col] = T;
  } else {
    w[j] = T - h;
    w[col] = h;
  }
  return 1;
}

int searchPoint(index& j, index col, double* w, const double* Q, const double* b, index N, double& out,
                double* Qw) {
  return searchPartner(j, col, w, Q, b, N, out, Qw, false);
}

SolverStatus multUpdate(const double* Q, const double* b, index N, double* w, unsigned limit) {
  if (N == 0) return SolverStatus::Converged;
  const bool finiteQ = allFinite(Q, size_t(N) * N);
  std::vector<double> r(N), Qw(N);
  startingPoint(b, N, w);
  rowProducts(Q, N, w, Qw.data(), finiteQ);
  double prev = objectiveOf(b, N, w, Qw.data());
  if (!std::isfinite(prev)) return SolverStatus::NonFiniteStart;
  for (unsigned iteration = 0; iteration < limit; ++iteration) {
    if (parallel::stopRequested()) return SolverStatus::Stopped;
    // Qw of the current w is in Qw (from the last objective).
    // A weight that has reached 0 is settled there: it keeps r_i = 0 and stays
    // 0, without dividing by its (Qw)_i, which may be 0 too at a vertex of the
    // simplex. Its terms of G and H would be 0 anyway.
    double G = 0, H = 0;
    for (index i = 0; i < N; ++i) {
      if (w[i] == 0) {
        r[i] = 0;
        continue;
      }
      r[i] = w[i] / Qw[i];
      G += r[i];
      H += r[i] * b[i];
    }
    // The multiplier that keeps sum(w) = 1; (Qw)_i = b_i + lambda is then a
    // fixed point for every positive weight.
    const double lambda = (1 - H) / G;
    for (index i = 0; i < N; ++i)
      if (w[i] != 0) w[i] = (lambda + b[i]) * r[i];
    double sum = 0;
    for (index i = 0; i < N; ++i) {
      if (w[i] <= weightThreshold) w[i] = 0;
      sum += w[i];
    }
    for (index i = 0; i < N; ++i) w[i] /= sum;
    rowProducts(Q, N, w, Qw.data(), finiteQ);
    const double cur = objectiveOf(b, N, w, Qw.data());
    // A NaN objective would fail the test below for ever.
    if (!std::isfinite(cur)) return SolverStatus::NonFiniteObjective;
    if (std::fabs(cur - prev) <= objectiveTolerance) return SolverStatus::Converged;
    prev = cur;
  }
  return SolverStatus::IterationLimit;
}

SmoState::SmoState(const double* Qm, const double* bv, index count, double* wv)
    : Q(Qm), b(bv), N(count), w(wv), active(count), saved(count), Qw(count) {}

bool SmoState::start() {
  finiteQ = allFinite(Q, size_t(N) * N);
  startingPoint(b, N, w);
  for (char& a : active) a = 1;
  prev = 1e10;
  steps = 0;
  prune = true;
  return std::isfinite(objective(Q, b, N, w, Qw.data()));
}

void SmoState::step() {
  // col: the active index of largest weight, the lowest on ties; at a sweep's
  // first step weights below the threshold leave the sweep.
  maxW = -1;
  bool found = false;
  for (index i = 0; i < N; ++i) {
    if (prune && w[i] < weightThreshold) active[i] = 0;
    if (active[i] && w[i] > maxW) {
      maxW = w[i];
      col = i;
      found = true;
    }
  }
  if (!found) {  // only weights of -1 or less are left: nothing to move
    for (char& a : active) a = 0;
    return;
  }
  saved.assign(w, w + N);
  if (searchPartner(j, col, w, Q, b, N, out, Qw.data(), finiteQ) == 1) ++steps;
  active[col] = 0;
  if (w[j] == out) active[j] = 0;
  for (index i = 0; i < N; ++i) {
    if (w[i] == maxW) active[i] = 0;
    if (w[i] == w[j] && i != j) active[i] = 0;
  }
  prune = false;
}

bool SmoState::anyActive() const {
  for (char a : active)
    if (a) return true;
  return false;
}

SmoState::SweepEnd SmoState::endSweep() {
  const double obj = objective(Q, b, N, w, Qw.data());
  if (!std::isfinite(obj)) return SweepEnd::NonFinite;
  bool finished = false;
  if (prev < obj) {
    // The objective rose over the sweep: undo its last step.
    for (index i = 0; i < N; ++i) w[i] = saved[i];
    finished = true;
  } else if (std::fabs(obj - prev) < objectiveTolerance) {
    finished = true;
  }
  if (steps == 0) finished = true;
  for (char& a : active) a = 1;
  prev = obj;
  steps = 0;
  prune = true;
  return finished ? SweepEnd::Finished : SweepEnd::Continue;
}

SolverStatus SmoState::run(unsigned limit) {
  if (N == 0) return SolverStatus::Converged;
  if (!start()) return SolverStatus::NonFiniteStart;
  for (unsigned sweep = 0; sweep < limit; ++sweep) {
    do {
      if (parallel::stopRequested()) return SolverStatus::Stopped;
      step();
    } while (anyActive());
    switch (endSweep()) {
      case SweepEnd::Finished:
        return SolverStatus::Converged;
      case SweepEnd::NonFinite:
        return SolverStatus::NonFiniteObjective;
      case SweepEnd::Continue:
        break;
    }
  }
  return SolverStatus::IterationLimit;
}

SolverStatus SMO(const double* Q, const double* b, index N, double* w, unsigned limit) {
  SmoState state(Q, b, N, w);
  return state.run(limit);
}

}  // namespace weights
