% GIBBSPRODUCTMULTISCALE2  Samples a product of Gaussian mixtures by multiscale Gibbs sampling.
%   [points, labels] = gibbsProductMultiscale2(densities, Np, Niter)
%
%   Draws Np samples from the product p(x) ~ p_1(x) p_2(x) ... p_Ndens(x) of
%   Gaussian kernel density estimates by Gibbs sampling over the mixture
%   labels (one kernel of each density per sample), then draws the point from
%   the product of the selected Gaussians.
%   Each sample descends the density trees from their roots (each density a
%   single moment-matched Gaussian) to their leaves, one level at a time: the
%   first point comes from the product of the roots, and at every level Niter
%   iterations redraw all labels given the point and the point given the
%   labels. With Niter = 0 no label is ever redrawn.
%   Every sample starts afresh, so the samples are independent of one another.
%
%   Inputs, outputs, the variates and threads: as gibbsProduct1 (help
%   gibbsProduct1): DENSITIES a cell row of Gaussian densities of one
%   dimension, Np samples, Niter Gibbs iterations per level and sample (use at
%   least 1); POINTS D x Np, and the optional LABELS Ndens x Np uint32 (the
%   kernel of each density each sample used, counted from 1 in the order the
%   points were given).
%
%   Example
%     p1 = densityBuild([-1 0 1], [0.3 0.4 0.3], 0.5);
%     p2 = densityBuild([0.5 2], [0.5 0.5], 0.8);
%     [x, labels] = gibbsProductMultiscale2({p1, p2}, 1000, 5);
%     hist(x, 40);
%
%   See also gibbsProductMultiscale1, gibbsProduct1, gibbsProduct2, densityBuild.

%!test
%! # The sample mean against the exact product of two 1-D mixtures (a
%! # mixture of one Gaussian per pair of kernels, written out here).
%! rand ('seed', 4);  randn ('seed', 4);
%! m1 = [-1 0 1];  w1 = [0.3 0.4 0.3];  v1 = 0.5;  m2 = [0.5 2];  w2 = [0.5 0.5];  v2 = 0.8;
%! [a, b] = ndgrid (1:3, 1:2);
%! mass = w1(a(:)) .* w2(b(:)) .* exp (-(m1(a(:)) - m2(b(:))) .^ 2 / (2 * (v1 + v2)));
%! means = (m1(a(:)) / v1 + m2(b(:)) / v2) / (1 / v1 + 1 / v2);
%! exact = sum (mass .* means) / sum (mass);
%! [x, labels] = gibbsProductMultiscale2 ({densityBuild(m1, w1, v1), densityBuild(m2, w2, v2)}, 20000, 3);
%! assert (size (x), [1 20000]);  assert (isa (labels, 'uint32') && isequal (size (labels), [2 20000]));
%! assert (all (labels(1, :) >= 1 & labels(1, :) <= 3) && all (labels(2, :) >= 1 & labels(2, :) <= 2));
%! assert (mean (x), exact, 0.03);

%!error <Takes 3-5 input arguments> gibbsProductMultiscale2 ({}, 1)
%!error <Sorry -- only Gaussian kernels supported> [x, l] = gibbsProductMultiscale2 ({densityBuild([0 1], [1 1], 0.5, 2)}, 10, 2);

%!demo
%! # The product of two mixtures: samples against the exact product density.
%! p1 = densityBuild ([-1 0 1], [0.3 0.4 0.3], 0.5);
%! p2 = densityBuild ([0.5 2], [0.5 0.5], 0.8);
%! [x, labels] = gibbsProductMultiscale2 ({p1, p2}, 20000, 3);
%! t = linspace (-3, 4, 400);
%! f = (0.3 * exp (-(t + 1) .^ 2) + 0.4 * exp (-t .^ 2) + 0.3 * exp (-(t - 1) .^ 2)) ...
%!     .* (exp (-(t - 0.5) .^ 2 / 1.6) + exp (-(t - 2) .^ 2 / 1.6));
%! [counts, centres] = hist (x, 60);
%! bar (centres, counts / (20000 * (centres(2) - centres(1))), 1);
%! hold on;  plot (t, f / trapz (t, f), 'r', 'linewidth', 2);  hold off;
%! xlabel ('x');  ylabel ('density');  legend ('samples', 'exact product');
%! title ('gibbsProductMultiscale2: 20000 samples of a product of two mixtures');
