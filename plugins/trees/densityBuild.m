% DENSITYBUILD  Build a kernel density estimate as a density tree.
%
%   density = densityBuild(points, weights, bandwidths)
%   density = densityBuild(points, weights, bandwidths, kernelType)
%
%   points      D x N double matrix, one column per kernel centre.
%   weights     double array; its first N values are the kernel weights, in
%               column order of points (stored as given, not normalised).
%   bandwidths  D x 1 double (one bandwidth per dimension, shared by every
%               point) or D x N double (each point's own, in column order).
%               For the Gaussian kernel an entry is a variance; for the
%               Epanechnikov kernel the half-width of its support; for the
%               Laplacian kernel its scale.
%   kernelType  0 Gaussian (default), 1 Epanechnikov, 2 Laplacian; truncated
%               toward zero. Any other value is refused (densitytrees:badInput).
%
%   density     the fields of a ball tree (see ballTreeBuild), followed by
%                 means      D x 2N double: kernel means; for an internal node
%                            the weighted mean of the kernels below it
%                 bandwidth  D x 2N double (shared bandwidth) or D x 6N double
%                            (per-point: three D x 2N blocks holding each node's
%                            moment-matched bandwidth, then the largest and the
%                            smallest bandwidth below it)
%                 type       the kernel type (double scalar)
%               An internal node's mean and bandwidth describe the single kernel
%               of the same type whose mean and variance match the weighted
%               mixture of the kernels below it.
%
%   Errors: "Takes 3-4 input arguments", "Outputs one result (a structure)", and
%   errors with identifier densitytrees:badInput for malformed input (fewer
%   weights than points, bandwidths that are neither D x 1 nor D x N, a point
%   or weight that is NaN or infinite, a bandwidth that is not positive and
%   finite, a kernel type other than 0, 1 and 2, weights whose magnitudes sum
%   beyond the largest double, which the node weights could not hold).
%   Weights as small as the smallest subnormal double and coordinates up to
%   the largest double give exact node boxes and moments.
%
%   Example:
%     x = randn(2, 500);
%     p = densityBuild(x, ones(1, 500) / 500, [0.1; 0.1]);   % Gaussian
%     p.means(:, 1)                                          % about mean(x, 2)
%     q = densityBuild(x, ones(1, 500) / 500, 0.3 * ones(2, 500), 1);
%
%   See also ballTreeBuild.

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

%!error <Takes 3-4 input arguments> densityBuild (1, 1)
%!error <bandwidths \(argument 3\) must be a real 2 x 1 or 2 x 4 double array> p = densityBuild (rand (2, 4), ones (1, 4), [1 2 3]);

%!demo
%! # A density's node summaries: the root is one Gaussian for the whole mixture.
%! p = densityBuild ([-1 3], [0.5 0.5], 0.25);
%! printf ('root mean %.4f, root variance %.4f (0.25 + 16/4)\n', p.means(1), p.bandwidth(1));
