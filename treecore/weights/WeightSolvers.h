// Solvers for the weights of a reduced mixture: the quadratic programme
//
//   minimise f(w) = 1/2 w'Qw - b'w  subject to  w_i >= 0, sum_i w_i = 1,
//
// for a symmetric N x N matrix Q (column-major, Q(i, j) at i + N j) and a
// vector b of N values. Both solvers start from w = b / sum(b) and write the
// result into w (N doubles) in place:
//   multUpdate  a multiplicative fixed-point update, for Q with positive
//               entries (a kernel matrix); a weight that reaches 0 stays 0,
//               so an optimum on the simplex's boundary is reached;
//   SMO         a sequential solver that moves weight between two indices at
//               a time (searchPoint picks the partner, updateWeight the step).
//
// Q and b are only read. Scratch memory is taken from the C++ allocator and
// released before a solver returns. The gradient of f is g = Qw - b, with
// (Qw)_i summed over j in increasing order; f is evaluated as
// sum_k w_k (1/2 (Qw)_k - b_k).
#pragma once

#include <cstdint>
#include <vector>

namespace weights {

using index = uint32_t;

// Below this (or at it, where stated) a weight counts as zero.
constexpr double weightThreshold = 1e-6;
// Tolerance on the change of the objective between iterations or sweeps.
constexpr double objectiveTolerance = 1e-5;
// Iterations of multUpdate, or sweeps of SMO, after which a solver gives up
// rather than loop for ever on a problem whose objective does not settle.
constexpr unsigned iterationLimit = 100000;

enum class SolverStatus {
  Converged,           // w holds the result
  NonFiniteStart,      // b / sum(b), or its objective, is not finite (sum(b) = 0, say)
  NonFiniteObjective,  // the objective became NaN or infinite (a zero entry of Qw, say)
  IterationLimit,      // iterationLimit iterations or sweeps without settling
  Stopped,             // the call was interrupted (parallel::stopRequested); w is unfinished
};

// f(w); Qw is scratch for N doubles and holds Qw afterwards.
double objective(const double* Q, const double* b, index N, const double* w, double* Qw);

// A solver's result is never worse than its start: with f(w) above f(b /
// sum(b)) (an iteration that cannot improve, as on a Q that is not positive
// semi-definite or not a kernel matrix), w is set to the start and the result
// is false. reached and atStart receive the two objectives.
bool keepNoWorseThanStart(const double* Q, const double* b, index N, double* w, double& reached,
                          double& atStart);

// The pair step between partner j and index col with gradient difference
// c = g_j - g_col: moves weight between them along the simplex, keeping
// w_j + w_col, to the minimum of f on that line clipped to [0, w_j + w_col].
// Returns 1 when a step was made; 0 when j == col, c == 0 or w_j < 1e-6.
int updateWeight(index j, index col, double* w, double c, const double* Q, index N);

// Chooses as partner j the index of weight above 1e-6 whose gradient differs
// most from col's (lowest index on ties; j = col when none differs), sets
// out = w_j before the step, and makes the pair step. Qw is scratch for N
// doubles. Returns updateWeight's result.
int searchPoint(index& j, index col, double* w, const double* Q, const double* b, index N, double& out,
                double* Qw);

// limit: iterations (multUpdate) or sweeps (SMO) before giving up.
SolverStatus multUpdate(const double* Q, const double* b, index N, double* w,
                        unsigned limit = iterationLimit);
SolverStatus SMO(const double* Q, const double* b, index N, double* w, unsigned limit = iterationLimit);

// The working state of one SMO call; SMO runs it to the end. A sweep takes,
// at each step, the active index of largest weight as col (each index at
// most once) and pairs it with the partner searchPoint picks; weights below
// 1e-6 drop out at the sweep's first step. Sweeps repeat until the objective
// settles, rises (the sweep's last step is then undone) or nothing moves.
class SmoState {
 public:
  // Q, b and w must hold N x N, N and N doubles and outlive the state.
  SmoState(const double* Q, const double* b, index N, double* w);

  // Sets w = b / sum(b) and every index active; false when the start or its
  // objective is not finite.
  bool start();
  // One step of a sweep: choose col, save w, searchPoint, deactivate.
  void step();
  bool anyActive() const;
  // What the end of a sweep decides.
  enum class SweepEnd { Continue, Finished, NonFinite };
  SweepEnd endSweep();
  SolverStatus run(unsigned limit = iterationLimit);

  const double* Q;
  const double* b;
  index N;
  double* w;
  std::vector<char> active;   // activity flags of the current sweep
  std::vector<double> saved;  // w before the current step
  std::vector<double> Qw;     // scratch for Qw
  double prev = 1e10;         // objective at the end of the previous sweep
  unsigned steps = 0;         // steps of the current sweep that changed w
  bool prune = true;          // true at a sweep's first step
  double maxW = -1;           // weight of col before the step
  index col = 0, j = 0;       // the pair of the last step
  double out = 0;             // w_j before the last step
  bool finiteQ = false;       // every entry of Q finite: zero weights may be skipped in Qw
};

}  // namespace weights
