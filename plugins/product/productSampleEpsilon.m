% PRODUCTSAMPLEEPSILON  Samples from the product of Gaussian densities, within a tolerance.
%   [samples, indices] = productSampleEpsilon(densities, Nsamp, tolerance)
%
%   Draws Nsamp samples from the normalised product of the Gaussian kernel
%   density estimates in the cell array densities. A multi-tree recursion
%   over the densities' trees runs twice: the first pass finds the product
%   mass, the second draws a sample each time the running mass passes one of
%   Nsamp sorted uniform thresholds. A tuple of tree nodes is accepted when
%   the gap of its bounds is at most (lower bound + mass so far) * 2 *
%   tolerance, the masses counted in weights relative to each density's
%   total (weights that sum to 1 as they are), so that the distribution drawn
%   does not depend on the weights' scale; within an accepted tuple one point per density is chosen by
%   weight and the product of the chosen kernels is sampled exactly. With
%   tolerance 0 the draw is exact.
%
%   Inputs
%     densities  cell array of density structures (densityBuild, Gaussian
%                kernels with diagonal bandwidths, same dimension D, at least
%                one point each). The
%                densities are the cells 1 .. number of columns, in linear
%                order: a 1 x n cell array gives n densities, an n x 1 cell
%                array gives one (its first cell).
%     Nsamp      number of samples: a finite, non-negative real scalar,
%                truncated toward zero, below 2^32 - 1.
%     tolerance  real scalar, the relative tolerance of the product mass.
%
%   Outputs
%     samples    D x Nsamp double, one sample per column.
%     indices    n x Nsamp uint32: for sample s and density k, the 1-based
%                index (in the order the density's points were given) of the
%                point chosen in density k.
%   The samples come grouped by tuple, not in random order: columns are in
%   traversal order, grouped by accepted tuple of nodes. Reorder them
%   (x(:, randperm(Nsamp))), or take a random subset (keep =
%   randperm(Nsamp, 100); x(:, keep)), before using a part of them or their
%   order.
%
%   Example
%     p = densityBuild(randn(1, 300), ones(1, 300) / 300, 0.2);
%     q = densityBuild(randn(1, 200) + 1, ones(1, 200) / 200, 0.2);
%     [x, idx] = productSampleEpsilon({p, q}, 1000, 1e-3);
%     hist(x, 40);
%
%   Random numbers come from rand (Nsamp + 1 uniforms, sorted; n x Nsamp
%   uniforms) and randn (D x Nsamp), so rand('seed', ...) / randn(...)
%   settings make the draw reproducible.
%
%   Errors
%     "Takes 3 input arguments", "Outputs 2 results",
%     "Sorry -- only Gaussian kernels supported" (after every density is
%     read); densitytrees:badInput for an empty cell array, a malformed
%     structure, densities of different dimension, a density with no points
%     or whose weights do not have a positive, finite sum, variances
%     outside 3e-154 to 3e153 (the products multiply them pairwise),
%     a negative or non-finite Nsamp, sizes beyond 2^32 - 1, or a product
%     whose mass is zero (densities that do not overlap within double
%     precision).
%
%   See also productSampleExact, squaredDifferenceIntegral, densityBuild.

%!test
%! # Mean and variance against the exact product of two Gaussian mixtures.
%! rand ('seed', 6);  randn ('seed', 6);
%! m1 = [0 1 2];  w1 = [1 1 1] / 3;  m2 = [1 3];  w2 = [0.5 0.5];  v = 0.5;
%! [a, b] = ndgrid (1:3, 1:2);
%! mass = w1(a(:)) .* w2(b(:)) .* exp (-(m1(a(:)) - m2(b(:))) .^ 2 / (4 * v));
%! means = (m1(a(:)) + m2(b(:))) / 2;
%! mu = sum (mass .* means) / sum (mass);
%! variance = v / 2 + sum (mass .* (means - mu) .^ 2) / sum (mass);
%! [x, idx] = productSampleEpsilon ({densityBuild(m1, w1, v), densityBuild(m2, w2, v)}, 20000, 1e-3);
%! assert (size (x), [1 20000]);  assert (isa (idx, 'uint32') && isequal (size (idx), [2 20000]));
%! assert (mean (x), mu, 0.02);  assert (var (x), variance, 0.03);

%!test
%! # The samples come grouped by tuple: indices change only a few times.
%! p = densityBuild ([0 1 2], [1 1 1] / 3, 0.5);  q = densityBuild ([1 3], [0.5 0.5], 0.5);
%! [x, idx] = productSampleEpsilon ({p, q}, 500, 0);
%! assert (nnz (any (diff (double (idx), 1, 2), 1)) < 6);

%!error <Sorry -- only Gaussian kernels supported> productSampleEpsilon ({densityBuild([0 1], [1 1], 0.5, 1)}, 10, 1e-3)

%!demo
%! # Samples of the product of two densities against the product density.
%! a = densityBuild (randn (1, 200) * 1.5 - 1, ones (1, 200) / 200, 0.1);
%! b = densityBuild ([randn(1, 150) * 0.5 + 1, randn(1, 150) * 0.3 - 2], ones (1, 300) / 300, 0.05);
%! x = productSampleEpsilon ({a, b}, 5000, 1e-3);
%! x = x(randperm (numel (x)));    % grouped by tuple: shuffle before using a part
%! hist (x(1:2000), 50);
%! xlabel ('x');  ylabel ('count');  title ('productSampleEpsilon: 2000 of 5000 samples, taken at random');
