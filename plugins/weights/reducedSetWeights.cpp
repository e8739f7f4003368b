// reducedSetWeights(Q, b [, method]): the weights w on the probability simplex
// that minimise 1/2 w'Qw - b'w, as a 1 x N row. Method 2 (the default) is the
// pairwise solver, method 3 the multiplicative update; other methods leave
// the row at zero.
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/resources.h"
#include "treecore/trees/Values.h"
#include "treecore/weights/WeightSolvers.h"

namespace {
enum { IN_Q, IN_B, IN_METHOD };
enum { OUT_WEIGHTS };
// Identifier of the warning that a solver could not improve on its start.
constexpr const char* NOT_IMPROVED_ID = "densitytrees:notImproved";

enum Method : uint32_t { STANDARD_QP = 1, PAIRWISE = 2, MULTIPLICATIVE = 3 };

// Q: a real, symmetric N x N double matrix of finite entries; returns N.
uint32_t readQ(const mxArray* a) {
  const bool matrix = host::isRealFullMatrix(a);
  const size_t N = matrix ? mxGetN(a) : 0;
  if (!matrix || mxGetM(a) != N)
    host::badInput("Q (argument 1) must be a real N x N double matrix (got " + host::describeArray(a) + ")");
  if (N > 0xFFFFFFFFu) host::badInput("Q (argument 1) has more than 2^32 - 1 columns");
  host::requireFinite(mxGetPr(a), N, N * N, {IN_Q + 1, "Q"}, "every entry must be finite");
  // The objective 1/2 w'Qw sees only the symmetric part of Q, the solvers'
  // steps the entries themselves: they agree only for a symmetric Q. Entries
  // may differ by rounding (a relative 1e-12 of the largest entry).
  const double* q = mxGetPr(a);
  double largest = 0.0;
  for (size_t n = 0; n < N * N; ++n) largest = std::fmax(largest, std::fabs(q[n]));
  for (size_t j = 0; j < N; ++j)
    for (size_t i = j + 1; i < N; ++i)
      if (std::fabs(q[i + N * j] - q[j + N * i]) > 1e-12 * largest)
        host::badInput("Q (argument 1) must be symmetric (Q(" + std::to_string(i + 1) + ", " +
                       std::to_string(j + 1) + ") = " + values::format(q[i + N * j], 17) + " but Q(" +
                       std::to_string(j + 1) + ", " + std::to_string(i + 1) +
                       ") = " + values::format(q[j + N * i], 17) + ")");
  return static_cast<uint32_t>(N);
}

void readB(const mxArray* a, uint32_t N) {
  if (!host::isRealFull(a) || mxGetNumberOfElements(a) < N)
    host::badInput("b (argument 2) must be a real double array of at least " + std::to_string(N) +
                   " values, one per column of Q (got " + host::describeArray(a) + ")");
  // The solvers start from b / sum(b), which must lie on the simplex.
  host::requireNonNegative(mxGetPr(a), mxGetM(a), N, {IN_B + 1, "b"},
                           "every entry must be finite and not negative (the solvers start from b / sum(b))");
}

// Turns a solver's failure into a clear error; a converged solver's result
// is kept when it is no worse than its start, and is otherwise replaced by
// the start, with a warning.
void check(weights::SolverStatus status, const char* solver, const double* Q, const double* b, uint32_t N,
           double* w) {
  if (status == weights::SolverStatus::Converged) {
    double reached = 0, atStart = 0;
    if (!weights::keepNoWorseThanStart(Q, b, N, w, reached, atStart))
      mexWarnMsgIdAndTxt(
          NOT_IMPROVED_ID,
          "reducedSetWeights (%s): the iteration ended at an objective of %.17g, above the %.17g "
          "of its start b / sum(b); the start is returned (the solvers need a symmetric kernel "
          "matrix, method 3 one with positive entries)",
          solver, reached, atStart);
    return;
  }
  const std::string who = std::string("reducedSetWeights (") + solver + "): ";
  switch (status) {
    case weights::SolverStatus::NonFiniteStart:
      host::badInput(who + "the starting weights b / sum(b) or their objective are not finite; " +
                     "b must have a non-zero sum and Q and b finite entries");
    case weights::SolverStatus::Stopped:
      host::interrupted();
    case weights::SolverStatus::NonFiniteObjective:
      host::badInput(who + "the objective became NaN or infinite; every entry of Q*w must be non-zero " +
                     "(Q a kernel matrix with positive entries) and Q and b finite");
    default:
      host::badInput(who + "the objective did not settle within " + std::to_string(weights::iterationLimit) +
                     " iterations; Q should be a symmetric kernel matrix");
  }
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2 && nrhs != 3) host::fail("Takes 2-3 input arguments");
  if (nlhs != 1) host::fail("Outputs one result");
  const uint32_t N = readQ(prhs[IN_Q]);
  readB(prhs[IN_B], N);
  const uint32_t method = (nrhs == 3) ? host::countArg(prhs[IN_METHOD], {IN_METHOD + 1, "method"}) : PAIRWISE;
  const double* Q = mxGetPr(prhs[IN_Q]);
  const double* b = mxGetPr(prhs[IN_B]);

  plhs[OUT_WEIGHTS] = mxCreateDoubleMatrix(1, N, mxREAL);
  double* w = mxGetPr(plhs[OUT_WEIGHTS]);
  switch (method) {
    case STANDARD_QP:
      host::fail("Sorry -- standard QP not implemented in MEX yet.", host::UNSUPPORTED_ID);
    case PAIRWISE:
      check(host::interruptible([&] { return weights::SMO(Q, b, N, w); }), "SMO", Q, b, N, w);
      break;
    case MULTIPLICATIVE:
      check(host::interruptible([&] { return weights::multUpdate(Q, b, N, w); }), "multUpdate", Q, b, N, w);
      break;
    default:
      break;  // no solver: the row stays at zero
  }
}
