% BALLTREENEAREST  The k nearest points of a ball tree to each query point.
%
%   [indices, dists] = ballTreeNearest(tree, queries, k)
%
%   tree     a ball-tree structure from ballTreeBuild, or a density structure
%            from densityBuild (its first ten fields are those of a ball
%            tree); at least one point and at least one dimension.
%   queries  D x Q double matrix, one query point per column, D the tree's
%            dimension (D x 0 for no queries).
%   k        number of neighbours wanted, a whole number >= 1 (below 2^31);
%            it may exceed the number of points N.
%
%   indices  k x Q uint32 matrix: column q holds the 1-based indices (columns
%            of the points the tree was built from) of the k points nearest to
%            query q, nearest first, except that a group of points that all lie
%            nearer than anything else may come in the tree's order. When k > N
%            the column holds every index once, then k - N zeros.
%   dists    1 x Q double row: the Euclidean distance (not squared) from query
%            q to the farthest of the points found, the k-th nearest (or the
%            N-th when k > N).
%
%   Distances are Euclidean; among points at equal distance any may be
%   chosen.
%
%   Errors: "Takes 3 input arguments", "Outputs 2 results", and errors with
%   identifier densitytrees:badInput for malformed input (a structure that is
%   not a built tree, an empty or 0-dimensional tree, queries of another
%   dimension, k that is not a whole count >= 1).
%
%   Example:
%     tree = ballTreeBuild([0 1 2 3], ones(1, 4));
%     [idx, d] = ballTreeNearest(tree, [0.2, 2.9], 2)
%     % idx = [1 4; 2 3] (uint32), d = [0.8 0.9]
%     idx = ballTreeNearest(tree, 0.2, 6)'     % 1 2 3 4 0 0
%
%   See also ballTreeBuild, densityBuild.
