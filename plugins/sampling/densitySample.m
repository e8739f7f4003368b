% DENSITYSAMPLE  Independent draws from a kernel density estimate.
%   [x, ind] = densitySample(density, n)
%
%   Inputs
%     density  a density from densityBuild (kernel type 0, 1 or 2, or a full
%              covariance; at least one point; finite non-negative weights of
%              positive sum, which need not sum to 1)
%     n        number of draws: a finite, non-negative real scalar, truncated
%              toward zero, below 2^32
%
%   Outputs
%     x        D x n double, one draw per column, in random order
%     ind      1 x n double: the 1-based column (in the order the points were
%              given to densityBuild) of the point each draw came from
%
%   Example
%     p = densityBuild([0 4], [0.25 0.75], 0.5);      % Gaussian, variance 0.5
%     [x, ind] = densitySample(p, 10000);
%     mean(ind == 2)                                  % about 0.75
%     mean(x), var(x)                                 % about 3 and 0.5 + 3
%
%   Each draw is a point chosen with probability proportional to its weight,
%   then a draw from that point's kernel (its own bandwidths when they are
%   per point). All three kernels: Gaussian (bandwidth the variance),
%   Epanechnikov (the half-width; the draw is h * 2 sin(asin(2u - 1) / 3), the
%   inverse of the kernel's distribution function) and Laplacian (the scale;
%   the inverse of its distribution function), each dimension on its own. A
%   full covariance S = L * L' draws from N(0, S): L times a Gaussian draw of
%   the whitened density.
%
%   Random numbers come from the host: rand(1, n) chooses the points, then
%   randn(D, n) (Gaussian) or rand(D, n) (Epanechnikov, Laplacian) gives the
%   kernels' draws, so setting rand's and randn's state repeats the draws.
%   Large calls share the draws among the machine's cores (see
%   DENSITYTREES_THREADS in help densityEvaluate); the result is the same,
%   bit for bit, on any number of threads.
%
%   Errors: "Takes 2 input arguments", "Outputs 2 results", and errors with
%   identifier densitytrees:badInput for a malformed density structure, a
%   kernel type other than 0, 1, 2, a density without points, a negative,
%   non-finite or zero-sum weight, and a negative or non-finite n.
%
%   See also densityBuild, productSampleExact, gibbsProduct1.

%!shared centres, w, bw
%! centres = [0 3 1; 0 1 -2];  w = [0.2 0.5 0.3];  bw = [0.3 0.5 0.2; 0.4 0.1 0.6];

%!test
%! # Mean and covariance against the mixture's, for every kernel: a kernel
%! # with bandwidth h has variance h (Gaussian), h^2/5, 2 h^2.
%! rand ('seed', 2);  randn ('seed', 2);
%! n = 200000;
%! for kernel = 0:2
%!   p = densityBuild (centres, w, bw, kernel);
%!   x = densitySample (p, n);
%!   v = {bw, bw .^ 2 / 5, 2 * bw .^ 2}{kernel + 1};
%!   m = centres * w';
%!   C = (centres - m) .* w * (centres - m)' + diag (v * w');
%!   assert (mean (x, 2), m, 0.02);
%!   assert (cov (x'), C, 0.03);
%! end

%!test
%! # Seeding the host's generators repeats the draws; ind names the points.
%! p = densityBuild (centres, w, bw, 2);
%! rand ('seed', 9);  [a, ia] = densitySample (p, 50);
%! rand ('seed', 9);  [b, ib] = densitySample (p, 50);
%! assert (isequal (a, b) && isequal (ia, ib));
%! assert (all (ismember (ia, 1:3)) && isa (ia, 'double'));

%!error <Takes 2 input arguments> densitySample (1)
%!error <weights sum to 0> densitySample (densityBuild ([1 2], [0 0], 0.1), 5)

%!demo
%! # Draws from a two-bump Laplacian density against the density itself.
%! p = densityBuild ([-1 2], [0.4 0.6], 0.5, 2);
%! x = densitySample (p, 20000);
%! t = linspace (-5, 6, 400);
%! f = 0.4 * exp (-abs (t + 1) / 0.5) / 1 + 0.6 * exp (-abs (t - 2) / 0.5) / 1;
%! [counts, centres] = hist (x, 80);
%! bar (centres, counts / (numel (x) * (centres(2) - centres(1))), 1);
%! hold on;  plot (t, f, 'r', 'linewidth', 2);  hold off;
%! xlabel ('x');  ylabel ('density');  legend ('densitySample', 'the density');
%! title ('20000 draws from a Laplacian density of two points');
