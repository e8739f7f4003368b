% BALLTREEBUILD  Build a ball tree over weighted points.
%
%   tree = ballTreeBuild(points, weights)
%
%   points   D x N double matrix, one column per point.
%   weights  double array; its first N values are the point weights, in the
%            order of the columns of points (they are stored as given, not
%            normalised).
%
%   tree     1 x 1 structure with these fields (node slots 0 .. 2N-1; slots
%            N .. 2N-1 are the leaves, one per point; slot 0 is the root;
%            for N >= 2 the internal nodes are slots 0 .. N-2 and slot N-1 is
%            unused):
%              D, N     dimension and number of points (double scalars)
%              centers  D x 2N double: box centre of each node (the point for a leaf)
%              ranges   D x 2N double: box half-width of each node (0 for a leaf)
%              weights  1 x 2N double: point weight, or the sum below a node
%              lower    1 x 2N uint32: first leaf slot below each node
%              upper    1 x 2N uint32: last leaf slot below each node
%              leftch   1 x 2N uint32: left child (a leaf holds its own slot)
%              rightch  1 x 2N uint32: right child (4294967295 for a leaf)
%              perm     1 x 2N uint32: for leaf slot N+j, the 0-based column of
%                       points that the leaf holds
%            Slots and links are 0-based, as stored.
%
%   Points are split recursively at the median of the dimension of largest
%   spread; every node's box is the smallest box holding its points.
%
%   Warning: densitytrees:weightsCount when weights has more values than
%   points has columns (the first N are used; with "the points look
%   transposed" when their number is the number of rows of points).
%
%   Errors: "Takes 2 input arguments", "Outputs one result (a structure)", and
%   errors with identifier densitytrees:badInput for malformed input (points
%   that are not a real double matrix, fewer weights than points, a point or
%   weight that is NaN or infinite).
%
%   Example:
%     tree = ballTreeBuild([3 1 2], [0.2 0.3 0.5]);
%     tree.centers      % 2  1.5  0  1  2  3
%     tree.perm         % 0  0  0  1  2  0
%
%   See also densityBuild.

%!test
%! # Every node's box is the smallest box of the points below it, and its
%! # weight their sum; the leaves hold the points in perm's order.
%! x = rand (3, 40);  w = rand (1, 40);
%! t = ballTreeBuild (x, w);
%! N = t.N;
%! assert (sort (double (t.perm(N + 1:end))), 0:N - 1);
%! assert (t.centers(:, N + 1:end), x(:, t.perm(N + 1:end) + 1));
%! for n = [1:N - 1, N + 1:2 * N]
%!   below = x(:, t.perm(t.lower(n) + 1:t.upper(n) + 1) + 1);
%!   lo = min (below, [], 2);  hi = max (below, [], 2);
%!   assert (t.centers(:, n), (lo + hi) / 2, 1e-15);
%!   assert (t.ranges(:, n), (hi - lo) / 2, 1e-15);
%!   # The tree sums the weights in its own order: one rounding per point.
%!   assert (t.weights(n), sum (w(t.perm(t.lower(n) + 1:t.upper(n) + 1) + 1)), -40 * eps);
%! end

%!test
%! t = ballTreeBuild ([3 1 2], [0.2 0.3 0.5]);
%! assert (t.centers, [2 1.5 0 1 2 3]);
%! assert (t.perm, uint32 ([0 0 0 1 2 0]));

%!error <Takes 2 input arguments> ballTreeBuild (1)
%!error <weights \(argument 2\) must be a real double array of at least 3 values> t = ballTreeBuild ([1 2 3], [1 1]);

%!demo
%! # The first levels of a tree over 200 points, as boxes.
%! x = [randn(2, 100) * 0.5, randn(2, 100) * 0.3 + [2; 1]];
%! t = ballTreeBuild (x, ones (1, 200));
%! plot (x(1, :), x(2, :), 'k.');  hold on;
%! for node = 1:3
%!   c = t.centers(:, node);  r = t.ranges(:, node);
%!   plot (c(1) + r(1) * [-1 1 1 -1 -1], c(2) + r(2) * [-1 -1 1 1 -1]);
%! end
%! hold off;  xlabel ('x_1');  ylabel ('x_2');  title ('ballTreeBuild: the root and its two children');
