% DENSITYBANDWIDTH  Bandwidths for densityBuild chosen from the points.
%   bw = densityBandwidth(points, weights, rule)
%   bw = densityBandwidth(points, weights, rule, kernelType)
%   S  = densityBandwidth(points, weights, rule, 'full')
%   ... = densityBandwidth(..., 'Verbose', true)
%
%   Gaussian bandwidths are variances: for a standard deviation sigma (as
%   scikit-learn's bandwidth) pass bw = sigma^2.
%
%   Inputs
%     points      D x N double matrix, one column per point, finite.
%     weights     double array; its first N values are the point weights
%                 (finite, non-negative, of positive sum); only their ratios
%                 matter here, but a probability density needs them to sum to
%                 1 (a warning says when they do not).
%     rule        'scott', 'silverman' or 'likelihood' (any letter case).
%     kernelType  0 or 'gaussian' (default), 1 or 'epanechnikov', 2 or
%                 'laplacian', as for densityBuild; or 'full' for a full
%                 covariance.
%
%   Option (a name-value pair at the end, the name in any letter case)
%     'Verbose'   true: the likelihood search prints one line per
%                 leave-one-out evaluation as it ends, the factor c, the
%                 bandwidth there (or c^2 for 'full'), the log-likelihood
%                 and the bound on its error; false (default): nothing. The
%                 rules of thumb print nothing.
%
%   Output
%     bw          D x 1 double, for densityBuild(points, weights, bw, kernelType)
%     S           D x D double, for densityBuild(points, weights, S, 'full')
%
%   Example
%     x = [randn(1, 300), 5 + randn(1, 300)];  w = ones(1, 600) / 600;
%     bw = densityBandwidth(x, w, 'scott')        % a variance, about 0.55
%     bl = densityBandwidth(x, w, 'likelihood')   % about 0.1: it sees two clusters
%     p = densityBuild(x, w, bl);
%     y = randn(2, 500);  y(2, :) += y(1, :);  u = ones(1, 500) / 500;   % correlated
%     q = densityBuild(y, u, densityBandwidth(y, u, 'scott', 'full'), 'full');
%
%   Diagonal bandwidths: each rule chooses for each dimension d the standard
%   deviation h_d of the kernel and returns it in the kernel type's units:
%   the Gaussian's variance h_d^2, the Epanechnikov's half-width sqrt(5) h_d,
%   the Laplacian's scale h_d/sqrt(2). With s_d the weighted standard
%   deviation of coordinate d (weights normalised to sum 1, divisor 1, that
%   is n for equal weights) and n = sum(w)^2 / sum(w.^2) the effective sample
%   size (N for equal weights):
%
%     'scott'       h_d = s_d n^(-1/(D+4))
%     'silverman'   h_d = s_d (4 / ((D+2) n))^(1/(D+4))  (the same as Scott's
%                   in two dimensions)
%     'likelihood'  h_d = c (Scott's h_d), with c > 0 maximising the
%                   leave-one-out log-likelihood sum_i w_i log p_-i(x_i) of
%                   the points (p_-i: the density without point i, as
%                   densityEvaluate(density, tol) gives it), found by a
%                   bracketing search on log c between 1/1000 and 1000
%                   (doubling steps, then Brent's golden sections and
%                   parabolic steps) until the maximum lies within 0.05% of
%                   the c chosen, each density value within a relative 1e-8
%                   (the series method's leave-one-out sums). The search
%                   starts at c = 1 and climbs: where the likelihood has
%                   several maxima it finds one uphill from Scott's.
%
%   A full covariance ('full'), as scipy's gaussian_kde chooses it: the
%   points' weighted covariance C = sum_i W_i (x_i - m)(x_i - m)' /
%   (1 - sum_i W_i^2), W the weights normalised to sum 1 (an unbiased
%   estimate: divisor n - 1 for equal weights, as gaussian_kde and cov
%   divide), times the square of the rule's factor: Scott's n^(-1/(D+4)),
%   Silverman's (n (D+2) / 4)^(-1/(D+4)) (gaussian_kde's silverman_factor;
%   unlike the diagonal rule, it differs from Scott's in two dimensions);
%   'likelihood' multiplies Scott's covariance by the c^2 that maximises the
%   leave-one-out likelihood, searched as above. Points that lie in a
%   lower-dimensional subspace have no full covariance.
%
%   Any finite points and weights are handled: the sums are taken on
%   weights and coordinates scaled by powers of two (exactly), so weights of
%   1e300 or 1e-310 and coordinates near the largest double give the right
%   spread, and the likelihood is searched on scaled coordinates when the
%   points lie beyond 2^400 or spread less than 2^-400. A bandwidth that
%   double precision cannot hold (a Gaussian variance of a standard
%   deviation above about 1.3e154 or below about 2e-162) is refused.
%   Ctrl-C stops every rule (densitytrees:interrupted).
%
%   The rules of thumb suit one bump; for data of several clusters they
%   oversmooth, and 'likelihood' narrows them. Cost: the rules of thumb one
%   pass over the points; the likelihood a tree build and 9 to 17
%   leave-one-out evaluations of the density (counted on clustered data in
%   1 to 5 dimensions). From 4096 points on, the evaluations far from the
%   maximum are taken to a relative 1e-3 (about a third of the cost of the
%   final 1e-8), and a value is taken again at 1e-8 only where two are too
%   close to tell apart: for 10^5 points of three blobs in 3-D, 15
%   evaluations, 9 of them coarse, 27.5 s on one thread of an AVX-512
%   machine at load 1.4, where one final evaluation took 3.2 s and a coarse
%   one 1.0 s (44.7 s with every value at 1e-8). 'Verbose', true shows them
%   as they go.
%
%   Warning: densitytrees:weightsNotNormalised when the weights do not sum to
%   1 (the bandwidths are those of w / sum(w) all the same).
%
%   Errors: "Takes 3-4 input arguments, then 'Verbose' and its value",
%   "Outputs 1 result", and errors with identifier densitytrees:badInput for
%   an option other than 'Verbose', a 'Verbose' without a value or with one
%   other than true or false, fewer than two distinct points of
%   positive weight, a coordinate that has the same value at every such point,
%   non-finite points or weights, negative weights, an unknown rule or kernel
%   type, points of singular covariance with 'full', a likelihood without a
%   maximum in the range searched (every point duplicated makes it grow as
%   the bandwidth shrinks), and a bandwidth beyond the range of double
%   precision.
%
%   See also densityBuild, densityEvaluate.

%!shared x, w
%! randn ('seed', 3);
%! x = [randn(3, 200), 4 + randn(3, 200)];
%! w = 0.5 + rand (1, 400);  w = w / sum (w);

%!test
%! # Both rules against their formulas, in each kernel's units.
%! W = w / sum (w);  n = 1 / sum (W .^ 2);
%! s = sqrt (sum (W .* (x - sum (W .* x, 2)) .^ 2, 2));
%! scott = s * n ^ (-1 / 7);  silverman = s * (4 / (5 * n)) ^ (1 / 7);
%! assert (densityBandwidth (x, w, 'scott'), scott .^ 2, 1e-12 * max (scott .^ 2));
%! assert (densityBandwidth (x, w, 'silverman', 1), sqrt (5) * silverman, 1e-12);
%! assert (densityBandwidth (x, w, 'Scott', 2), scott / sqrt (2), 1e-12);

%!function L = loo (y, W, h)
%!  # sum_i W_i log p_-i(y_i), Gaussian kernels of standard deviation h.
%!  K = exp (-(y' - y) .^ 2 / (2 * h ^ 2)) / sqrt (2 * pi * h ^ 2);
%!  K(1:numel (y) + 1:end) = 0;
%!  L = sum (W .* log ((W * K) ./ (1 - W)));
%!endfunction

%!test
%! # The likelihood's factor maximises a brute-force leave-one-out sum over
%! # a grid of factors around it.
%! y = x(1, :);  W = w / sum (w);
%! scott = sqrt (densityBandwidth (y, w, 'scott'));
%! c = sqrt (densityBandwidth (y, w, 'likelihood')) / scott;
%! factors = exp (linspace (log (c) - 0.3, log (c) + 0.3, 61));
%! scores = arrayfun (@(f) loo (y, W, f * scott), factors);
%! [~, best] = max (scores);
%! assert (abs (log (factors(best) / c)) <= 0.01);
%! assert (loo (y, W, c * scott) >= max (scores) - 1e-6);

%!test
%! # 'full': gaussian_kde's covariance, the weighted covariance divided as an
%! # unbiased estimate, times the square of Scott's or Silverman's factor.
%! W = w / sum (w);  n = 1 / sum (W .^ 2);  m = x * W';
%! C = ((x - m) .* W) * (x - m)' / (1 - sum (W .^ 2));
%! assert (densityBandwidth (x, w, 'scott', 'full'), C * n ^ (-2 / 7), 1e-12 * max (C(:)));
%! assert (densityBandwidth (x, w, 'Silverman', 'full'), C * (n * 5 / 4) ^ (-2 / 7), 1e-12 * max (C(:)));
%! u = ones (1, 400) / 400;
%! assert (densityBandwidth (x, u, 'scott', 'full'), cov (x') * 400 ^ (-2 / 7), 1e-12 * max (C(:)));

%!test
%! # 'Verbose': one line per evaluation, the result unchanged by it.
%! y = x(1, :);
%! out = evalc ("bv = densityBandwidth (y, w, 'likelihood', 'Verbose', true);");
%! assert (bv, densityBandwidth (y, w, 'likelihood'));
%! lines = strsplit (strtrim (out), "\n");
%! assert (numel (lines) >= 5 && numel (lines) <= 30);
%! assert (all (strncmp (lines, 'densityBandwidth: evaluation ', 29)));

%!warning <weights \(argument 2\) sum to 3, not 1> densityBandwidth ([1 2 4], [1 1 1], 'scott');
%!error <Takes 3-4 input arguments> densityBandwidth (1, 1)
%!error <the weighted covariance of the points of positive weight is singular> densityBandwidth ([1 2 3; 2 4 6], [1 1 1] / 3, 'scott', 'full')
%!error <at least two distinct points> densityBandwidth ([1 1 1], [1 1 1], 'scott')
%!error <rule \(argument 3\) must be "scott"> densityBandwidth ([1 2 3], [1 1 1], 'normal')

%!demo
%! # Two clusters: the rules of thumb see one wide bump, the likelihood two.
%! randn ('seed', 1);
%! x = [randn(1, 300), 5 + randn(1, 300)];  w = ones (1, 600) / 600;
%! for rule = {'scott', 'silverman', 'likelihood'}
%!   bw = densityBandwidth (x, w, rule{1});
%!   p = densityBuild (x, w, bw);
%!   printf ('%-10s  standard deviation %.3f, leave-one-out log-likelihood %.4f\n', rule{1}, ...
%!           sqrt (bw), mean (log (densityEvaluate (p, 1e-6))));
%! end
