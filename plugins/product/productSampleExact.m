% PRODUCTSAMPLEEXACT  Exact samples from the product of Gaussian densities.
%   [samples, indices] = productSampleExact(densities, Nsamp)
%
%   Draws Nsamp samples from the normalised product of the Gaussian kernel
%   density estimates in the cell array densities. The product of Gaussian
%   mixtures is a Gaussian mixture with one component per tuple of points
%   (one point of each density); every tuple is enumerated, the first
%   density's point turning fastest, and a sample is drawn from a component
%   each time the running component weight passes one of Nsamp sorted
%   uniform thresholds. The cost grows as the product of the densities'
%   point counts: four densities of 150 points make 150^4 = 506 million
%   tuples, about half a minute at the 56 ns a tuple measured for 1-D
%   densities on one core of a 2020s server (ten times as long for every
%   further density of 10 points). productSampleEpsilon is the fast
%   alternative.
%
%   Inputs
%     densities  cell array of density structures (densityBuild, Gaussian
%                kernels with diagonal bandwidths, same dimension D, at least
%                one point each); the
%                densities are the cells 1 .. number of columns, in linear
%                order (an n x 1 cell array gives one density).
%     Nsamp      number of samples: a finite, non-negative real scalar,
%                truncated toward zero, below 2^32 - 1.
%
%   Outputs
%     samples    D x Nsamp double, one sample per column.
%     indices    n x Nsamp uint32: for sample s and density k, the 1-based
%                index (in the order the density's points were given) of the
%                point of density k in the sample's component.
%   The samples come grouped by tuple, not in random order: samples of one
%   component are in consecutive columns, components in enumeration order.
%   Reorder them (x(:, randperm(Nsamp))), or take a random subset
%   (keep = randperm(Nsamp, 100); x(:, keep)), before using a part of them
%   or their order.
%
%   Example
%     p = densityBuild([0 1 2], [1 1 1] / 3, 0.5);
%     q = densityBuild([1 3], [0.5 0.5], 0.5);
%     [x, idx] = productSampleExact({p, q}, 500);
%     accumarray(double(idx'), 1)   % counts per pair of points
%
%   Random numbers come from rand (Nsamp + 1 uniforms, sorted) and randn
%   (D x Nsamp).
%
%   Errors
%     "Takes 2 input arguments", "Outputs 2 results",
%     "Sorry -- only Gaussian kernels supported" (after every density is
%     read); densitytrees:badInput for an empty cell array, a malformed
%     structure, densities of different dimension, a density with no points
%     or whose weights do not have a positive, finite sum, variances
%     outside 3e-154 to 3e153 (the products multiply them pairwise),
%     a negative or non-finite Nsamp, sizes beyond 2^32 - 1, or a product
%     whose mass is zero.
%
%   See also productSampleEpsilon, squaredDifferenceIntegral, densityBuild.

%!test
%! # Mean and variance against the exact product of two Gaussian mixtures.
%! rand ('seed', 6);  randn ('seed', 6);
%! m1 = [0 1 2];  w1 = [1 1 1] / 3;  m2 = [1 3];  w2 = [0.5 0.5];  v = 0.5;
%! [a, b] = ndgrid (1:3, 1:2);
%! mass = w1(a(:)) .* w2(b(:)) .* exp (-(m1(a(:)) - m2(b(:))) .^ 2 / (4 * v));
%! means = (m1(a(:)) + m2(b(:))) / 2;
%! mu = sum (mass .* means) / sum (mass);
%! variance = v / 2 + sum (mass .* (means - mu) .^ 2) / sum (mass);
%! [x, idx] = productSampleExact ({densityBuild(m1, w1, v), densityBuild(m2, w2, v)}, 20000);
%! assert (size (x), [1 20000]);  assert (isa (idx, 'uint32') && isequal (size (idx), [2 20000]));
%! assert (mean (x), mu, 0.02);  assert (var (x), variance, 0.03);

%!test
%! # The samples come grouped by tuple: indices change only a few times.
%! p = densityBuild ([0 1 2], [1 1 1] / 3, 0.5);  q = densityBuild ([1 3], [0.5 0.5], 0.5);
%! [x, idx] = productSampleExact ({p, q}, 500);
%! assert (nnz (any (diff (double (idx), 1, 2), 1)) < 6);

%!error <Sorry -- only Gaussian kernels supported> productSampleExact ({densityBuild([0 1], [1 1], 0.5, 1)}, 10)

%!demo
%! # Samples of the product of two densities against the product density.
%! a = densityBuild (randn (1, 200) * 1.5 - 1, ones (1, 200) / 200, 0.1);
%! b = densityBuild ([randn(1, 150) * 0.5 + 1, randn(1, 150) * 0.3 - 2], ones (1, 300) / 300, 0.05);
%! x = productSampleExact ({a, b}, 5000);
%! x = x(randperm (numel (x)));    % grouped by tuple: shuffle before using a part
%! hist (x(1:2000), 50);
%! xlabel ('x');  ylabel ('count');  title ('productSampleExact: 2000 of 5000 samples, taken at random');
