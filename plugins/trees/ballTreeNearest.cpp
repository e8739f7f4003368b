// ballTreeNearest(tree, queries, k): the k nearest points of a ball tree (or
// density) to each query column, as 1-based indices in the caller's order,
// nearest first, and the distance to each of them.
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/search/NearestNeighbors.h"

namespace {
// Answers nearest-neighbour queries against a stored tree, writing k rows per query column. Tree,
// queries and k are validated first, since the search takes its counts as int and reads raw
// column-major data. The search fills 0-based indices straight into the output array, and a last
// pass over the same array converts them for the host.
enum { IN_TREE, IN_QUERIES, IN_K, N_INPUTS };
enum { OUT_INDICES, OUT_DISTS };

const host::Arg TREE_ARG{IN_TREE + 1, "tree"};
const host::Arg QUERIES_ARG{IN_QUERIES + 1, "queries"};
const host::Arg K_ARG{IN_K + 1, "k"};

// The search takes signed counts.
constexpr uint32_t SIGNED_LIMIT = 0x7FFFFFFFu;
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != N_INPUTS) host::fail("Takes 3 input arguments");
  if (nlhs > 2) host::fail("Outputs 2 results");

  const BallTree tree = host::readBallTree(prhs[IN_TREE], TREE_ARG);
  if (tree.N == 0) host::badInput(TREE_ARG.describe() + " has no points; it needs at least one");
  if (tree.D == 0)
    host::badInput(TREE_ARG.describe() + " is 0-dimensional; the search needs at least one dimension");

  const mxArray* q = prhs[IN_QUERIES];
  // Queries are read as consecutive columns of tree.D doubles, so a different row count would
  // misplace every column after the first.
  if (!host::isRealFullMatrix(q) || mxGetM(q) != tree.D)
    host::badInput(QUERIES_ARG.describe() + " must be a real " + std::to_string(tree.D) +
                   " x Q double matrix, one query per column, of the tree's dimension (got " +
                   host::describeArray(q) + ")");
  const size_t Q = mxGetN(q);
  if (Q > SIGNED_LIMIT) host::badInput(QUERIES_ARG.describe() + " has too many columns");
  const double* queries = mxGetPr(q);
  host::requireFinite(mxGetPr(q), tree.D, tree.D * Q, QUERIES_ARG, "every coordinate must be finite");

  const uint32_t k = host::countArg(prhs[IN_K], K_ARG);
  if (k < 1) host::badInput(K_ARG.describe() + " must be at least 1 (got 0)");
  // The largest k accepted is 2147483647, which int(k) below still holds; one more would not fit.
  if (k > SIGNED_LIMIT)
    host::badInput(K_ARG.describe() + " must be below 2^31 (got " + std::to_string(k) + ")");
  host::checkedProduct({k, Q}, "k times the number of queries");
  // Indices take 4 bytes and distances 8: k = 10 with 1000 queries needs 40000 and 80000 bytes.
  host::requireMemory("this call", {{host::bytes({k, Q, 4}), "the indices", true},
                                    {host::bytes({k, Q, 8}), "the distances", nlhs > 1}});

  plhs[OUT_INDICES] = mxCreateNumericMatrix(k, Q, mxUINT32_CLASS, mxREAL);
  // The search writes distances whether or not the caller asked for them, so the array is made
  // regardless. It is handed over only when a second output exists, and destroyed at the end
  // otherwise.
  mxArray* dists = mxCreateDoubleMatrix(k, Q, mxREAL);
  if (nlhs > 1) plhs[OUT_DISTS] = dists;
  // With no queries the search is skipped and the outputs stay k x 0.
  if (Q > 0) {
    auto* indices = static_cast<uint32_t*>(mxGetData(plhs[OUT_INDICES]));
    host::interruptible(
        [&] { search::kNearestWithDistances(tree, indices, mxGetPr(dists), queries, int(Q), int(k)); });
    // 0-based input indices to 1-based; the no-child marker (fewer than k
    // points) to 0.
    const size_t total = size_t(k) * Q;
    // The marker is tested before converting, so it is never shifted as if it were an index. With
    // 3 points and k = 5, index 0 becomes 1, and the two unfilled entries of each column become 0.
    for (size_t n = 0; n < total; ++n)
      indices[n] = indices[n] == BallTree::NO_CHILD ? 0 : host::toHostIndex(indices[n]);
  }
  if (nlhs < 2) mxDestroyArray(dists);
}
