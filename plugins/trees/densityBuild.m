% DENSITYBUILD  Build a kernel density estimate as a density tree.
%   density = densityBuild(points, weights, bandwidths)
%   density = densityBuild(points, weights, bandwidths, kernelType)
%   density = densityBuild(points, weights, S, 'full')
%
%   Gaussian bandwidths are variances: for a standard deviation sigma (as
%   scikit-learn's bandwidth) pass bw = sigma^2.
%
%   Inputs
%     points      D x N double matrix, one column per kernel centre.
%     weights     double array; its first N values are the kernel weights, in
%                 column order of points, stored as given (not normalised):
%                 for a probability density they sum to 1.
%     bandwidths  D x 1 double (one bandwidth per dimension, shared by every
%                 point), a scalar (the same in every dimension) or D x N
%                 double (each point's own, in column order).
%                 For the Gaussian kernel an entry is a variance; for the
%                 Epanechnikov kernel the half-width of its support; for the
%                 Laplacian kernel its scale.
%     kernelType  0 or 'gaussian' (default), 1 or 'epanechnikov', 2 or
%                 'laplacian' (a name in any letter case; a number truncated
%                 toward zero). Any other value is refused
%                 (densitytrees:badInput).
%     S, 'full'   a D x D symmetric positive definite matrix: every kernel is
%                 the Gaussian N(0, S), a full covariance shared by all points
%                 (a D x D bandwidth without 'full' means per-point variances
%                 when N = D, as above).
%
%   Output
%     density     a structure: the fields of a ball tree (see ballTreeBuild),
%                 then means (D x 2N: kernel means; for an internal node the
%                 weighted mean below it), bandwidth (D x 2N, or D x 6N with
%                 per-point bandwidths: each node's moment-matched bandwidth,
%                 then the largest and the smallest below it) and type.
%
%   Example
%     x = randn(2, 500);  w = ones(1, 500) / 500;
%     p = densityBuild(x, w, [0.1; 0.1]);                 % Gaussian
%     p.means(:, 1)                                       % about mean(x, 2)
%     q = densityBuild(x, w, 0.3 * ones(2, 500), 1);      % Epanechnikov, per point
%     s = densityBuild(x, w, 0.25, 'laplacian');          % scale 0.25, both dimensions
%     r = densityBuild(x, w, densityBandwidth(x, w, 'scott', 'full'), 'full');
%
%   An internal node's mean and bandwidth describe the single kernel of the
%   same type whose mean and variance match the weighted mixture of the
%   kernels below it.
%
%   A full covariance: the tree is built over the whitened points L \ x,
%   S = L * L' with L lower triangular, with bandwidth 1 in every dimension,
%   so every tree algorithm runs on it unchanged; the structure records S and
%   L in two more fields, covariance (D x D, S) and cholesky (D x D, L), so a
%   saved density evaluates the same after load, and a structure whose S and
%   L disagree, or whose bandwidths are not 1, is refused. Its centers,
%   ranges and means are in the whitened coordinates; points whose mean lies
%   more than 1e4 standard deviations from 0 are whitened about that mean,
%   L \ (x - c), and c is kept in a field origin (D x 1). densityEvaluate (values,
%   log values, leave-one-out), densityGradient ('position', 'weight'),
%   densitySample and densityReduce take it and give the values of N(0, S) in
%   the coordinates of points; the Gibbs and product samplers,
%   squaredDifferenceIntegral, entropyDirection and ballTreeNearest refuse it.
%
%   Warnings: densitytrees:weightsCount when weights has more values than
%   points has columns (with "the points look transposed" when their number
%   is the number of rows of points: points are D x N, one column per point);
%   densitytrees:weightsNotNormalised when the weights do not sum to 1 (to
%   rounding): the density is kept as given, and its values are then sum(w)
%   times those of w / sum(w). Turn either off with warning('off', id).
%
%   Errors: "Takes 3-4 input arguments", "Outputs one result (a structure)", and
%   errors with identifier densitytrees:badInput for malformed input (fewer
%   weights than points, bandwidths that are neither D x 1 nor D x N, a point
%   or weight that is NaN or infinite, a bandwidth that is not positive and
%   finite, a kernel type other than 0, 1, 2, their names and 'full', weights
%   whose
%   magnitudes sum beyond the largest double, which the node weights could
%   not hold, an S that is not D x D, not symmetric or not positive
%   definite). Weights as small as the smallest subnormal double and
%   coordinates up to the largest double give exact node boxes and moments.
%
%   See also ballTreeBuild, densityBandwidth, densityEvaluate.

%!test
%! # The root is the single Gaussian matching the mixture's mean and
%! # variance, per dimension.
%! x = randn (2, 300);  w = rand (1, 300);  v = [0.1; 0.3];
%! p = densityBuild (x, w, v);
%! W = w / sum (w);  m = x * W';
%! assert (p.means(:, 1), m, 1e-12);
%! assert (p.bandwidth(:, 1), v + (x - m) .^ 2 * W', 1e-12);
%! assert (size (p.bandwidth), [2, 600]);
%! assert (size (densityBuild (x, w, 0.2 * ones (2, 300), 1).bandwidth), [2, 1800]);

%!test
%! # Epanechnikov and Laplacian roots match the variance in their own units
%! # (h^2/5 and 2 h^2).
%! x = [0 1];  p = densityBuild (x, [1 1], 0.5, 1);  q = densityBuild (x, [1 1], 0.5, 2);
%! assert (p.bandwidth(1), sqrt (5 * (0.25 / 5 + 0.25)), 1e-12);
%! assert (q.bandwidth(1), sqrt ((2 * 0.25 + 0.25) / 2), 1e-12);

%!test
%! # A full covariance: the kernel N(0, S), against a brute-force sum.
%! x = randn (2, 50);  w = ones (1, 50) / 50;  S = [0.3 0.1; 0.1 0.2];  y = randn (2, 7);
%! p = densityBuild (x, w, S, 'full');
%! f = zeros (1, 7);
%! for j = 1:50
%!   r = y - x(:, j);  f += w(j) * exp (-0.5 * sum (r .* (S \ r), 1)) / (2 * pi * sqrt (det (S)));
%! end
%! assert (densityEvaluate (p, y, 0), f, 1e-12 * max (f));
%! assert (p.covariance, S);  assert (p.cholesky * p.cholesky', S, 1e-15);

%!test
%! # A kernel by name is its number; a scalar bandwidth is the same in every
%! # dimension.
%! x = randn (2, 40);  w = ones (1, 40) / 40;
%! assert (isequal (densityBuild (x, w, [0.2; 0.2], 'Epanechnikov'), densityBuild (x, w, [0.2; 0.2], 1)));
%! assert (isequal (densityBuild (x, w, 0.2, 'laplacian'), densityBuild (x, w, [0.2; 0.2], 2)));

%!warning <weights \(argument 2\) sum to 3, not 1> p = densityBuild ([1 2 3], [1 1 1], 0.1);
%!warning <the points look transposed> p = densityBuild (rand (3, 2), [0.5 0.5 0], ones (3, 1));
%!error <Takes 3-4 input arguments> densityBuild (1, 1)
%!error <is not positive definite> p = densityBuild (rand (2, 4), ones (1, 4) / 4, [1 2; 2 4], 'full');
%!error <bandwidths \(argument 3\) must be a real 2 x 1 or 2 x 4 double array> p = densityBuild (rand (2, 4), ones (1, 4), [1 2 3]);
%!error <or a kernel's name in any letter case: 'gaussian', 'epanechnikov' or 'laplacian'> p = densityBuild (rand (2, 4), ones (1, 4) / 4, 1, 'normal');

%!demo
%! # A density's node summaries: the root is one Gaussian for the whole mixture.
%! p = densityBuild ([-1 3], [0.5 0.5], 0.25);
%! printf ('root mean %.4f, root variance %.4f (0.25 + 16/4)\n', p.means(1), p.bandwidth(1));
