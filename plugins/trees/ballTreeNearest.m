% BALLTREENEAREST  The k nearest points of a ball tree to each query point.
%
%   [indices, dists] = ballTreeNearest(tree, queries, k)
%
%   tree     a ball-tree structure from ballTreeBuild, or a density structure
%            from densityBuild (its first ten fields are those of a ball
%            tree, but not one with a full covariance, whose points are
%            whitened); at least one point and at least one dimension.
%   queries  D x Q double matrix, one query point per column, D the tree's
%            dimension (D x 0 for no queries); finite (a NaN or Inf is an
%            error).
%   k        number of neighbours wanted, a whole number >= 1 (below 2^31);
%            it may exceed the number of points N.
%
%   indices  k x Q uint32 matrix: column q holds the 1-based indices (columns
%            of the points the tree was built from) of the k points nearest to
%            query q, nearest first. When k > N the column holds every index
%            once, then k - N zeros.
%   dists    k x Q double matrix: dists(j, q) is the Euclidean distance (not
%            squared) from query q to point indices(j, q), ascending down
%            each column; Inf where fewer than k points exist. The last row
%            (for k <= N) is the distance to the k-th nearest point.
%
%   Distances are Euclidean; among points at equal distance any may be
%   chosen, and they keep the order the search found them in. They are right
%   at any magnitude of the coordinates where the distance is a finite
%   double (where a query's distances reach beyond about 1e144, or all stay
%   below about 1e-144, they are scaled by a power of 2 before they are
%   squared).
%
%   Errors: "Takes 3 input arguments", "Outputs 2 results", and errors with
%   identifier densitytrees:badInput for malformed input (a structure that is
%   not a built tree, an empty or 0-dimensional tree, queries of another
%   dimension or not finite, k that is not a whole count >= 1).
%
%   Example:
%     tree = ballTreeBuild([0 1 2 3], ones(1, 4));
%     [idx, d] = ballTreeNearest(tree, [0.2, 2.9], 2)
%     % idx = [1 4; 2 3] (uint32), d = [0.2 0.1; 0.8 0.9]
%     [idx, d] = ballTreeNearest(tree, 0.2, 6);
%     idx'     % 1 2 3 4 0 0
%     d'       % 0.2 0.8 1.8 2.8 Inf Inf
%
%   See also ballTreeBuild, densityBuild.

%!test
%! # Against a brute-force sort: indices, every distance, and Inf beyond N.
%! x = rand (3, 200);  q = rand (3, 30);
%! t = ballTreeBuild (x, ones (1, 200));
%! for k = [1 7 205]
%!   [idx, d] = ballTreeNearest (t, q, k);
%!   assert (size (d), [k, 30]);
%!   for c = 1:30
%!     [s, order] = sort (sqrt (sum ((x - q(:, c)) .^ 2, 1)));
%!     found = min (k, 200);
%!     assert (d(1:found, c)', s(1:found), 1e-12);
%!     assert (sort (double (idx(1:found, c)))', sort (order(1:found)));
%!     assert (all (d(found + 1:end, c) == Inf) && all (idx(found + 1:end, c) == 0));
%!   end
%! end

%!test
%! [idx, d] = ballTreeNearest (ballTreeBuild ([0 1 2 3], ones (1, 4)), [0.2, 2.9], 2);
%! assert (idx, uint32 ([1 4; 2 3]));
%! assert (d, [0.2 0.1; 0.8 0.9], 1e-15);

%!test
%! # Coordinates near 1e200 and 1e-200: the neighbours and distances of the
%! # same points at ordinary magnitudes, the distances scaled alike.
%! x = [0 1 3 -2; 0 2 1 0.5];  q = [0.5 -1; 0.5 0];
%! [idx, d] = ballTreeNearest (ballTreeBuild (x, ones (1, 4)), q, 4);
%! for s = [1e200 1e-200]
%!   [si, sd] = ballTreeNearest (ballTreeBuild (x * s, ones (1, 4)), q * s, 4);
%!   assert (si, idx);
%!   assert (sd, d * s, 1e-14 * s);
%! end

%!error <Takes 3 input arguments> ballTreeNearest (1, 2)
%!error <must be finite> ballTreeNearest (ballTreeBuild ([0 1], [1 1]), NaN, 1)

%!demo
%! # The 5 nearest of 300 points to a query, ringed.
%! x = rand (2, 300);  q = [0.5; 0.5];
%! [idx, d] = ballTreeNearest (ballTreeBuild (x, ones (1, 300)), q, 5);
%! plot (x(1, :), x(2, :), 'k.', q(1), q(2), 'r+', x(1, idx), x(2, idx), 'ro');
%! xlabel ('x_1');  ylabel ('x_2');  legend ('points', 'query', 'its 5 nearest');
%! title (sprintf ('ballTreeNearest: distances %s', mat2str (d', 2)));
