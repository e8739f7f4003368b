% DENSITYREDUCE  Thin a Gaussian density to m of its kernels, in one call.
%   reduced = densityReduce(density, m)
%   [reduced, isd, kept, groups, qp] = densityReduce(density, m)
%
%   Keeps m of the density's kernels and weights them to be closest to the
%   density in integrated squared difference: the reduced-set weights of
%   reducedSetWeights, with the kernel-product integrals Q and b built and
%   scaled here.
%
%   Inputs
%     density  a Gaussian density from densityBuild with one bandwidth shared
%              by every point (D x 1 bandwidths, or a full covariance),
%              non-negative weights of positive sum
%     m        the number of kernels to keep, from 1 to the density's N
%
%   Outputs
%     reduced  the density of the m kernels kept, with the density's
%              bandwidth (or covariance) and weights summing to the
%              density's total weight; its points are density's points
%              kept(1), ..., kept(m), in that order
%     isd      the integrated squared difference, the integral of
%              (density - reduced)^2 (the density's own term within a
%              relative 1e-10, the others exact)
%     kept     1 x m, the (1-based, ascending) indices of the points kept
%     groups   1 x N: groups(j) = k when kernel k of reduced stands for point
%              j of the density (kept(k) is in group k)
%     qp       the programme as it was handed to the solver: qp.Q (m x m) and
%              qp.b (m x 1); reducedSetWeights(qp.Q, qp.b) times the total
%              weight gives reduced's weights
%
%   Example
%     x = [randn(2, 2000), [3; 1] + 0.5 * randn(2, 2000)];  w = ones(1, 4000) / 4000;
%     p = densityBuild(x, w, densityBandwidth(x, w, 'scott'));
%     [q, isd] = densityReduce(p, 50);     % 50 kernels; isd about 1e-4
%     y = randn(2, 10);
%     [densityEvaluate(p, y, 1e-3); densityEvaluate(q, y, 1e-3)]
%
%   Which kernels are kept: the density's tree is cut into m subtrees,
%   starting from the root and splitting, again and again, the subtree of
%   largest total weight (a single point is never split; the first node in
%   the tree's order among equal weights). Each subtree keeps the point
%   nearest its weighted mean, distances measured in bandwidths:
%   sum_d (x_d - mean_d)^2 / v_d (with a full covariance, in the whitened
%   coordinates, the Mahalanobis distance), among its points of positive
%   weight, the lowest index among equal distances. The kept points thus
%   follow the density's mass: where it is heavier, its subtrees are
%   smaller.
%
%   The programme: with c_k the kept points, v the bandwidth (variances) and
%   W the total weight,
%     Q(k, l) = N(c_k; c_l, 2v)      the integral of kernels k and l
%     b(k)    = sum_j (w_j / W) N(c_k; x_j, 2v)
%   (N the Gaussian density, product over dimensions), both multiplied by
%   10^6 / max(b): the solver stops when a sweep changes its objective by
%   less than 1e-5, an absolute tolerance, so at this scale it stops at a
%   relative change of about 1e-11 of the largest kernel integral (see
%   reducedSetWeights for how the scale matters). The weights are those of
%   reducedSetWeights' default method (2) on qp.Q and qp.b, times W.
%
%   Cost: b takes m N kernel values and Q m^2; the solver's sweeps take of the
%   order of m^3 each, so m of a few hundred is practical (m = 100 of 3000
%   points in 3-D: about 15 ms; m = 300: 0.4 s). isd needs the density's own
%   integral, a leave-none-out evaluation of the density at its points with
%   the series method (doubled bandwidth, relative tolerance 1e-10).
%
%   Errors: "Takes 2 input arguments", "Outputs 5 results", and errors with
%   identifier densitytrees:badInput for a density that is not Gaussian, has
%   per-point bandwidths, negative weights or weights of sum 0, and an m below
%   1 or above N.
%
%   See also reducedSetWeights, squaredDifferenceIntegral, densityBuild.

%!function K = pairs (x, y, S)
%!  # N(x_i; y_j, S) for every column of x and y.
%!  L = chol (S, 'lower');
%!  K = zeros (columns (x), columns (y));
%!  for j = 1:columns (y)
%!    z = L \ (x - y(:, j));
%!    K(:, j) = exp (-sum (z .^ 2, 1) / 2)' / sqrt ((2 * pi) ^ rows (x) * det (S));
%!  end
%!endfunction

%!function a = inputOrder (q, field)
%!  # The leaf columns of a field of a density, in the order of its points.
%!  a = zeros (rows (q.(field)), q.N);
%!  a(:, q.perm(q.N + 1:end) + 1) = q.(field)(:, q.N + 1:end);
%!endfunction

%!test
%! # Q and b against the kernel integrals written out here; the weights are
%! # reducedSetWeights on them, times the total weight; isd is the integral of
%! # the squared difference, brute force.
%! warning ('off', 'densitytrees:weightsNotNormalised', 'local');
%! randn ('seed', 7);  rand ('seed', 7);
%! x = [randn(2, 150), [2; 1] + 0.4 * randn(2, 150)];  w = 0.5 + rand (1, 300);  w = 2 * w / sum (w);
%! v = [0.08; 0.05];  S = diag (2 * v);
%! p = densityBuild (x, w, v);
%! [q, isd, kept, groups, qp] = densityReduce (p, 25);
%! K = pairs (x(:, kept), x, S);  Q = K(:, kept);  b = K * w' / sum (w);
%! s = 1e6 / max (b);
%! assert (qp.Q, s * Q, 1e-12 * max (s * Q(:)));
%! assert (qp.b, s * b, 1e-12 * 1e6);
%! u = reducedSetWeights (qp.Q, qp.b) * sum (w);
%! assert (inputOrder (q, 'weights'), u, 1e-15);
%! assert (inputOrder (q, 'centers'), x(:, kept));
%! full = w * pairs (x, x, S) * w';
%! assert (isd, full - 2 * u * K * w' + u * Q * u', 1e-7 * full);
%! assert (isd > 0 && isd < 0.1 * full);

%!test
%! # The groups partition the points; each keeps its point nearest its
%! # weighted mean in bandwidths; the heaviest subtrees are split first, so
%! # the groups are of near-equal weight.
%! randn ('seed', 3);
%! x = randn (3, 400);  w = ones (1, 400) / 400;  v = [0.1; 0.2; 0.3];
%! [q, ~, kept, groups] = densityReduce (densityBuild (x, w, v), 16);
%! assert (issorted (kept) && numel (unique (kept)) == 16 && isequal (groups(kept), 1:16));
%! for k = 1:16
%!   members = find (groups == k);
%!   m = x(:, members) * w(members)' / sum (w(members));
%!   d = sum ((x(:, members) - m) .^ 2 ./ v, 1);
%!   assert (kept(k), members(find (d == min (d), 1)));
%!   assert (numel (members), 25);
%! end

%!test
%! # A full covariance: the reduced density keeps it, and isd is the brute
%! # force integral with the kernel N(0, S).
%! randn ('seed', 5);
%! x = randn (2, 200);  x(2, :) += 0.8 * x(1, :);  w = ones (1, 200) / 200;
%! S = [0.1 0.06; 0.06 0.09];
%! [q, isd, kept] = densityReduce (densityBuild (x, w, S, 'full'), 20);
%! assert (q.covariance, S);
%! u = inputOrder (q, 'weights');
%! K = pairs (x, x, 2 * S);
%! assert (isd, w * K * w' - 2 * u * K(kept, :) * w' + u * K(kept, kept) * u', 1e-8 * (w * K * w'));
%! y = randn (2, 30);
%! assert (densityEvaluate (q, y, 0), u * pairs (x(:, kept), y, S), 1e-12);

%!error <Takes 2 input arguments> densityReduce (1)
%!error <m \(argument 2\) must be from 1 to the density's number of points, 3> densityReduce (densityBuild (1:3, [0.2 0.3 0.5], 0.1), 4)
%!error <has per-point bandwidths> densityReduce (densityBuild (1:3, [0.2 0.3 0.5], [0.1 0.2 0.1]), 2)
%!error <has the Laplacian kernel> densityReduce (densityBuild (1:3, [0.2 0.3 0.5], 0.1, 2), 2)

%!demo
%! # 4000 kernels thinned to 30: the two densities along a line, and the ISD.
%! randn ('seed', 1);
%! x = [randn(1, 2000), 3 + 0.5 * randn(1, 2000)];  w = ones (1, 4000) / 4000;
%! p = densityBuild (x, w, densityBandwidth (x, w, 'scott'));
%! [q, isd] = densityReduce (p, 30);
%! t = linspace (-4, 5, 400);
%! plot (t, densityEvaluate (p, t, 1e-4), 'k', t, densityEvaluate (q, t, 1e-4), 'r--');
%! legend ('4000 kernels', sprintf ('30 kernels, ISD %.2g', isd));
%! xlabel ('x');  ylabel ('density');  title ('densityReduce');
