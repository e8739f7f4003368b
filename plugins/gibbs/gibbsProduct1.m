% GIBBSPRODUCT1  Samples a product of Gaussian mixtures by Gibbs sampling.
%   [points, labels] = gibbsProduct1(densities, Np, Niter)
%
%   Draws Np samples from the product p(x) ~ p_1(x) p_2(x) ... p_Ndens(x) of
%   Gaussian kernel density estimates by Gibbs sampling over the mixture
%   labels (one kernel of each density per sample), then draws the point from
%   the product of the selected Gaussians.
%   Each iteration redraws every density's label in turn from its exact
%   conditional given the other labels, with the point integrated out; the
%   point is drawn once, after the last iteration.
%   Every sample starts afresh, so the samples are independent of one another.
%
%   Inputs
%     densities  cell array of density structures (from densityBuild), all with
%                Gaussian kernels (type 0, diagonal bandwidths: a full
%                covariance is refused) and the same dimension D; the number
%                of densities Ndens is the number of columns of the cell array
%                (a column of cells counts as one density, its first cell);
%                each density's weights must have a positive, finite sum
%                (densitytrees:badInput otherwise, as in every sampler), and
%                its variances lie within 3e-154 to 3e153 (the products of
%                Gaussians multiply them pairwise)
%     Np         number of samples (truncated toward zero)
%     Niter      number of Gibbs iterations per sample (0: labels by weight alone)
%                (truncated toward zero)
%     A fourth and fifth argument are accepted and have no effect.
%
%   Outputs (the labels are optional)
%     points     D x Np double matrix, column s holding sample s
%     labels     Ndens x Np uint32 matrix: entry (j, s) is the index (from 1) of
%                the kernel of density j that sample s used, counted in the
%                order in which that density's points were given to densityBuild;
%                optional: points = gibbsProduct1(...) returns the samples alone
%
%   Example
%     p1 = densityBuild([-1 0 1], [0.3 0.4 0.3], 0.5);
%     p2 = densityBuild([0.5 2], [0.5 0.5], 0.8);
%     [x, labels] = gibbsProduct1({p1, p2}, 1000, 5);
%     hist(x, 40);
%
%   Random numbers come from the host's rand and randn, so results repeat
%   under the same rand/randn state.
%
%   Threads
%     Large calls share their samples among the machine's cores; the result is
%     the same, bit for bit, on any number of threads. The number of threads
%     is the hardware concurrency, capped by the environment variable
%     DENSITYTREES_THREADS when it holds a positive integer; set it before
%     starting MATLAB or Octave (for example DENSITYTREES_THREADS=1 for one
%     thread). Small calls run on one thread.
%
%   See also gibbsProduct2, gibbsProductMultiscale1, gibbsProductMultiscale2, densityBuild.

%!test
%! # The sample mean against the exact product of two 1-D mixtures (a
%! # mixture of one Gaussian per pair of kernels, written out here).
%! rand ('seed', 4);  randn ('seed', 4);
%! m1 = [-1 0 1];  w1 = [0.3 0.4 0.3];  v1 = 0.5;  m2 = [0.5 2];  w2 = [0.5 0.5];  v2 = 0.8;
%! [a, b] = ndgrid (1:3, 1:2);
%! mass = w1(a(:)) .* w2(b(:)) .* exp (-(m1(a(:)) - m2(b(:))) .^ 2 / (2 * (v1 + v2)));
%! means = (m1(a(:)) / v1 + m2(b(:)) / v2) / (1 / v1 + 1 / v2);
%! exact = sum (mass .* means) / sum (mass);
%! [x, labels] = gibbsProduct1 ({densityBuild(m1, w1, v1), densityBuild(m2, w2, v2)}, 20000, 5);
%! assert (size (x), [1 20000]);  assert (isa (labels, 'uint32') && isequal (size (labels), [2 20000]));
%! assert (all (labels(1, :) >= 1 & labels(1, :) <= 3) && all (labels(2, :) >= 1 & labels(2, :) <= 2));
%! assert (mean (x), exact, 0.03);

%!error <Takes 3-5 input arguments> gibbsProduct1 ({}, 1)
%!error <Sorry -- only Gaussian kernels supported> [x, l] = gibbsProduct1 ({densityBuild([0 1], [1 1], 0.5, 2)}, 10, 2);

%!demo
%! # The product of two mixtures: samples against the exact product density.
%! p1 = densityBuild ([-1 0 1], [0.3 0.4 0.3], 0.5);
%! p2 = densityBuild ([0.5 2], [0.5 0.5], 0.8);
%! [x, labels] = gibbsProduct1 ({p1, p2}, 20000, 5);
%! t = linspace (-3, 4, 400);
%! f = (0.3 * exp (-(t + 1) .^ 2) + 0.4 * exp (-t .^ 2) + 0.3 * exp (-(t - 1) .^ 2)) ...
%!     .* (exp (-(t - 0.5) .^ 2 / 1.6) + exp (-(t - 2) .^ 2 / 1.6));
%! [counts, centres] = hist (x, 60);
%! bar (centres, counts / (20000 * (centres(2) - centres(1))), 1);
%! hold on;  plot (t, f / trapz (t, f), 'r', 'linewidth', 2);  hold off;
%! xlabel ('x');  ylabel ('density');  legend ('samples', 'exact product');
%! title ('gibbsProduct1: 20000 samples of a product of two mixtures');
