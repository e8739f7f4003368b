% DENSITYGRADIENT  Gradient of a density's log-likelihood at a set of points.
%   [gD, gL] = densityGradient(density, locations, tolEval, tolGrad, kind)
%   [gD, gL] = densityGradient(density, tolEval, tolGrad, kind)   (leave-one-out)
%   [gD, gL] = densityGradient(..., 'Method', m)
%
%   With the points y_i of LOCATIONS and their weights u_i, and the density
%   p(y) = sum_j w_j K(y, x_j), the log-likelihood is L = sum_i u_i log p(y_i);
%   gD holds its derivatives with respect to one kind of parameter of every
%   density point, gL the location-side sums.
%
%   For speed, choose 'Method', 'series' ('position' and 'bandwidth'): each
%   entry within tolGrad x the sum of its terms' absolute values. Measured
%   through these modules, one thread, AVX-512: three 3-D Gaussian blobs,
%   10^5 points at 10^5 locations, Silverman's bandwidth, 'position',
%   tolEval = tolGrad = 1e-3: 'series' 4.6 s, 'bounds' (the default) 36 s.
%
%   Inputs
%     density    a density from densityBuild (at least one point)
%     locations  a real D x M double matrix (each location of weight 1), or a
%                ball tree from ballTreeBuild (its weights are the u_i)
%     tolEval    relative error allowed in the densities p(y_i); 0 exact
%     tolGrad    absolute error allowed in the derivative terms (below); 0 exact
%     kind       'position', 'bandwidth' or 'weight' (any letter case)
%     'Method'   'bounds' (default) or 'series' (below)
%
%   Outputs, in the order the points were given (gL only when asked for)
%     'position'   gD  D x N: dL/dx_j;  gL  D x M: dL/dy_i
%     'bandwidth'  gD  D x N: dL/dv_j, each point's own variance (Gaussian
%                  kernel); with a shared bandwidth, sum(gD, 2) is the
%                  derivative with respect to it;  gL: minus location i's share
%     'weight'     gD  1 x N: dL/dw_j = sum_i u_i K(y_i, x_j) / p(y_i), the
%                  weights taken as free;  gL  1 x M: -sum_j w_j K(y_i, x_j) /
%                  p(y_i), which is -1 up to the tolerances
%
%   Example: a few steps uphill in log-likelihood, moving the points.
%     x = [randn(1, 200), 4 + randn(1, 200)];
%     y = [randn(1, 250), 4 + randn(1, 250)];
%     locs = ballTreeBuild(y, ones(1, 500) / 500);
%     for step = 1:5
%       dens = densityBuild(x, ones(1, 400) / 400, 0.3);
%       g = densityGradient(dens, locs, 1e-3, 1e-3, 'position');
%       x = x + 0.05 * g / max(abs(g));
%     end
%     gw = densityGradient(dens, 1e-3, 1e-3, 'weight');   % leave-one-out, 1 x 400
%
%   Without LOCATIONS the locations are the density's own points and each
%   point's own kernel is left out of the density at it (leave-one-out):
%   L = sum_i w_i log p_-i(x_i), every weight below 1. gD is then the
%   derivative with respect to the points as kernels and gL as locations; for
%   'position', gD + gL is the derivative of moving the points. A location
%   where the density is 0 (outside every Epanechnikov support) has no
%   gradient: its entries of gL and every entry of gD are NaN. Where the
%   density is positive but below what double precision holds (far from
%   every point), its terms are computed in the log domain and are finite.
%
%   Kernels: 'position' takes the Gaussian, Epanechnikov and Laplacian
%   kernels and a full covariance, 'bandwidth' the Gaussian with diagonal
%   bandwidths only, 'weight' the Gaussian (also with a full covariance) and
%   the Laplacian; other combinations are refused, since the terms computed
%   for them are not derivatives. With a full covariance S = L * L', the
%   terms are computed for the whitened points (densityBuild) and the
%   position gradients taken back to the coordinates of the points (L' \ g);
%   the tolerances apply to the whitened terms.
%
%   The tolerances: 'bounds' (the default) sums a group of point pairs from
%   the midpoint of its bounds once their half-widths have Euclidean norm at
%   most |tolGrad| (0 sums every pair whose bounds differ); an entry j of gD
%   is then within about w_j * sum(u) * |tolGrad| of the value at the
%   computed densities. 'series', for 'position' (every kernel) and
%   'bandwidth' (Gaussian): every entry within |tolGrad| x (the sum of the
%   absolute values of the terms that make up that entry) of the exact
%   gradient, for non-negative weights (tolEval is not used: the density at
%   each location comes from the series evaluation within tolGrad / 2). For
%   the Gaussian kernel with a shared bandwidth, groups of point pairs whose
%   terms are provably too small next to each entry's absolute-term sum are
%   left out and the rest summed from expansions of the kernel's derivatives
%   or directly (in single precision where its rounding fits): at 10^5
%   points and locations in 3-D, tolGrad 1e-3, one thread, 'position' is
%   about 5.6 and 'bandwidth' 2.8 times as fast as an exact vectorised
%   loop. The other kernels and per-point bandwidths sum the
%   derivative terms over every point pair, at about the cost of an exact
%   loop. 'weight' is refused with 'series'.
%
%   Threads
%     Large calls share both passes (the densities, then the derivative
%     terms) among the machine's cores, with the same results, bit for bit,
%     on any number of threads: the hardware concurrency, capped by the
%     environment variable DENSITYTREES_THREADS when it holds a positive
%     integer. Small calls run on one thread.
%
%   Errors: "Takes 4-5 input arguments", "Outputs 2 results", and errors with
%   identifier densitytrees:badInput for malformed input (a structure that is
%   not a built tree, an empty tree, a kernel type other than 0, 1, 2,
%   locations of another dimension, a kind other than the three, a kind the
%   kernel does not allow, coordinates beyond +-2.2e307 = 2^1021, the range
%   in which no separation of points overflows, or Epanechnikov half-widths
%   below 3e-151, whose squares underflow), tolerances that are missing ("the
%   tolerance tolGrad is missing: densityGradient(density, locations,
%   tolEval, tolGrad, kind, ...)"), and leaving out a point of weight 1 or
%   more. Kernels narrower than the spacing of doubles at the coordinates are
%   warned of as in densityEvaluate (densitytrees:belowResolution). Each term
%   multiplies a weight by a derivative: with weights beyond about 1e300 in
%   magnitude the terms overflow, and results may be Inf or NaN.
%
%   See also densityBuild, densityEvaluate, ballTreeBuild.

%!test
%! # Positions against central differences of L = sum_i u_i log p(y_i).
%! x = randn (2, 40);  w = ones (1, 40) / 40;  v = [0.3; 0.2];
%! y = randn (2, 25);  u = 0.5 + rand (1, 25);
%! L = @(x) sum (u .* log (sum (w .* prod (exp (-(reshape (y, 2, 1, []) - x) .^ 2 ./ (2 * v)) ...
%!                                         ./ sqrt (2 * pi * v), 1), 2)(:)'));
%! g = densityGradient (densityBuild (x, w, v), ballTreeBuild (y, u), 0, 0, 'position');
%! h = 1e-6;  fd = zeros (size (x));
%! for n = 1:numel (x)
%!   e = zeros (size (x));  e(n) = h;
%!   fd(n) = (L (x + e) - L (x - e)) / (2 * h);
%! end
%! assert (g, fd, 1e-6 * max (abs (fd(:))));

%!test
%! # Locations as a matrix count each with weight 1, as their tree does.
%! p = densityBuild (randn (2, 60), ones (1, 60) / 60, [0.2; 0.2]);
%! y = randn (2, 30);
%! [a, b] = densityGradient (p, y, 1e-3, 1e-3, 'weight');
%! [c, d] = densityGradient (p, ballTreeBuild (y, ones (1, 30)), 1e-3, 1e-3, 'weight');
%! assert (isequal (a, c) && isequal (b, d));

%!error <Takes 4-5 input arguments> densityGradient (1)
%!error <the kind is missing: densityGradient\(density, tolEval, tolGrad, kind, ...\)> densityGradient (densityBuild ([0 1], [1 1] / 2, 0.1), 1e-3, 1e-3)
%!error <kind \(argument 4\) must be "position", "bandwidth" or "weight"> densityGradient (densityBuild ([0 1], [1 1], 0.1), 0, 0, 'shape')

%!demo
%! # Kernels pulled towards observations: the gradient as arrows.
%! y = [0.15 * randn(2, 500) + [-0.5; 0], 0.25 * randn(2, 500) + [0.6; 0.4]];
%! x = 2 * rand (2, 40) - 1;
%! g = densityGradient (densityBuild (x, ones (1, 40) / 40, [0.02; 0.02]), y, 1e-3, 1e-3, 'position');
%! plot (y(1, :), y(2, :), '.', 'color', [0.7 0.7 0.7]);  hold on;
%! quiver (x(1, :), x(2, :), g(1, :), g(2, :), 'r');  hold off;
%! xlabel ('x_1');  ylabel ('x_2');  legend ('observations', 'dL/dx of each kernel');
%! title ('densityGradient: where each kernel should move');
