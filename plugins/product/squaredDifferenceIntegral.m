% SQUAREDDIFFERENCEINTEGRAL  Integrated squared difference of two Gaussian densities.
%   r = squaredDifferenceIntegral(p1, p2, tolerance)
%   r = squaredDifferenceIntegral(p1, p2, tolerance, 'Method', m)
%
%   Estimates the integral over x of (p1(x) - p2(x))^2 as
%   int p1^2 + int p2^2 - 2 int p1*p2, each of the three product integrals
%   taken by a multi-tree recursion that accepts a tuple of tree nodes when
%   the gap between its upper and lower bound is at most
%   (lower bound + mass so far) * 2 * tolerance, the mass counted in weights
%   relative to each density's total (weights that sum to 1 as they are), so
%   that each term keeps its relative tolerance whatever the weights' scale.
%   With tolerance 0 the result is exact up to rounding. The three terms carry independent errors, so the
%   estimate can come out slightly negative when p1 and p2 are close.
%
%   Inputs
%     p1, p2     density structures built by densityBuild with Gaussian
%                kernels (type 0), of the same dimension, each with at least
%                one point; shared or per-point bandwidths (variances), not
%                a full covariance.
%     tolerance  relative tolerance of each product integral (real scalar).
%
%   Output
%     r          1 x 1 double.
%
%   Example
%     p = densityBuild(randn(2, 500), ones(1, 500) / 500, [0.1; 0.1]);
%     q = densityBuild(randn(2, 400) + 0.5, ones(1, 400) / 400, [0.1; 0.1]);
%     r = squaredDifferenceIntegral(p, q, 1e-3)
%
%   'Method', 'bounds' (the default) is that recursion. 'Method', 'series'
%   (densities with shared bandwidths) takes each product integral as
%   sum_i u_i q(y_i) over the points y_i and weights u_i of one density, q
%   being the other with the two variances summed, evaluated by the series
%   method of densityEvaluate: for non-negative weights each of the three
%   integrals is then within relative tolerance of its exact value, so the
%   result is within tolerance * (int p1^2 + int p2^2 + 2 int p1 p2).
%
%   Errors
%     "Takes 3 input arguments" (fewer than three inputs), "Outputs 1 results",
%     "Sorry -- only Gaussian kernels supported" (either input not Gaussian);
%     densitytrees:badInput for a malformed structure, densities of
%     different dimension, a density with no points, variances outside
%     3e-154 to 3e153 (the products of Gaussians multiply them pairwise), a
%     tolerance that is
%     not a real scalar, an unknown option, or 'series' with per-point
%     bandwidths.
%
%   See also productSampleEpsilon, productSampleExact, densityBuild.

%!test
%! # Against the closed form sum_ij w_i w_j N(x_i; y_j, v_i + u_j) over the
%! # three pairings, written out here.
%! x = randn (2, 120);  y = randn (2, 90) + 0.5;  v = [0.1; 0.2];  u = [0.3; 0.1];
%! pair = @(a, s, b, t) mean (mean (prod (exp (-(reshape (a, 2, [], 1) - reshape (b, 2, 1, [])) .^ 2 ...
%!                                        ./ (2 * (s + t))) ./ sqrt (2 * pi * (s + t)), 1)));
%! exact = pair (x, v, x, v) + pair (y, u, y, u) - 2 * pair (x, v, y, u);
%! p = densityBuild (x, ones (1, 120) / 120, v);  q = densityBuild (y, ones (1, 90) / 90, u);
%! assert (squaredDifferenceIntegral (p, q, 0), exact, 1e-12);
%! assert (squaredDifferenceIntegral (p, q, 1e-3), exact, 1e-2 * exact);

%!error <Takes 3 input arguments> squaredDifferenceIntegral (1, 2)
%!error <Sorry -- only Gaussian kernels supported> squaredDifferenceIntegral (densityBuild ([0 1], [1 1], 0.5, 2), densityBuild ([0 1], [1 1], 0.5), 0)

%!demo
%! # The difference of two densities shrinks as one moves onto the other.
%! x = randn (2, 1000);  p = densityBuild (x, ones (1, 1000) / 1000, [0.05; 0.05]);
%! shifts = linspace (0, 2, 9);
%! r = arrayfun (@(s) squaredDifferenceIntegral (p, densityBuild (x + [s; 0], ones (1, 1000) / 1000, ...
%!                                                              [0.05; 0.05]), 1e-3), shifts);
%! plot (shifts, r, 'o-');  xlabel ('shift');  ylabel ('integrated squared difference');
%! title ('squaredDifferenceIntegral of a density and its shifted copy');
