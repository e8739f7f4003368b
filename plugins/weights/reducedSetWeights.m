% REDUCEDSETWEIGHTS  Weights on the probability simplex minimising a quadratic.
%   w = reducedSetWeights(Q, b)
%   w = reducedSetWeights(Q, b, method)
%
%   Solves  minimise 1/2 w'Qw - b'w  subject to  w >= 0, sum(w) = 1,
%   the weights of a reduced mixture: with Q_ij the integral of the product of
%   kernels i and j and b_i that of kernel i with a target density, the
%   objective is half the integrated squared difference between the weighted
%   kernels and the target, less a constant. Both solvers start from
%   b / sum(b) and stop when an iteration (method 3) or a sweep over the
%   indices (method 2) changes the objective by less than 1e-5, an absolute
%   tolerance. Weights that fall below 1e-6 are set to, or stay at, zero.
%
%   Inputs
%     Q       real N x N double matrix, symmetric; for method 3 with positive
%             entries (a kernel matrix)
%     b       real double array of at least N values (the first N are used)
%     method  2 (default): pairwise solver, moving weight between the index
%               of largest weight and the index whose gradient differs most;
%             3: multiplicative update;
%             1: not available ("Sorry -- standard QP not implemented in MEX yet.");
%             any other value: no solver runs and w is all zeros.
%             Taken as a whole number (2.7 is 2); negative, NaN or 2^32 and
%             above are refused.
%
%   Output
%     w       1 x N double row of weights.
%
%   Example: keep 20 of 200 Gaussian kernels (variance v) and weight them to
%   be closest, in integrated squared difference, to the full density (the
%   differences are of order 1e-5, so the problem is handed over scaled):
%     x = sort(randn(1, 200));  v = 0.1;
%     K = exp(-(x' - x) .^ 2 / (4 * v)) / sqrt(4 * pi * v);  % N(x_i; x_j, 2v)
%     kept = 5:10:200;  Q = K(kept, kept);  b = mean(K(kept, :), 2);
%     w = reducedSetWeights(1e4 * Q, 1e4 * b);
%     isd = w * Q * w' - 2 * b' * w' + mean(K(:))   % int (full - reduced)^2
%
%   The result therefore depends on the scale of Q and b. Multiplying both
%   by s leaves the minimiser where it is but multiplies the objective, and
%   so every change the solvers compare with 1e-5, by s: a small scale stops
%   them early, near the starting point, and a large one runs them longer
%   and closer to the minimum (multiplying Q and b by different factors is
%   another problem, with another minimiser). Kernel integrals of a mixture
%   are of order 1e-2 to 1, and the differences between good weightings of
%   order 1e-5 or less, so hand them over scaled: for one draw of the
%   example above (20 of 200 kernels), the integrated squared difference reached is
%   2.27e-4 with s = 1, 1.91e-4 with s = 1e4 and 1.895e-4 with s = 1e6
%   (method 2; Octave's qp reaches 1.894e-4), the time growing from 0.2 ms
%   to 16 ms.
%
%   This plug-in uses none of the tree structures. densityReduce does all of
%   this in one call for a Gaussian density: it picks the kernels to keep,
%   builds Q and b at a scale that suits the solver, solves, and returns the
%   reduced density with its integrated squared difference.
%
%   Errors: "Takes 2-3 input arguments", "Outputs one result" (exactly one
%   output is required); with identifier densitytrees:badInput, a Q that is
%   not a real N x N double matrix, not finite or not symmetric (entries
%   may differ by a relative 1e-12 of the largest), a b with fewer than N
%   values, not real double, not finite or negative, a bad method, and a
%   solver that cannot go on: a sum(b) of zero
%   (no starting point), an objective that becomes NaN or infinite (an entry
%   of Q*w that is zero, as a zero row of Q gives, in method 3), or no
%   settling within 100000 iterations.
%
%   The result is never worse than the start: where a solver ends at an
%   objective above that of b / sum(b) (it cannot improve on a Q that is not
%   a kernel matrix, such as one with negative entries in method 3), the
%   start b / sum(b) is returned with a warning (densitytrees:notImproved).
%
%   See also densityReduce, squaredDifferenceIntegral.

%!test
%! # Both solvers against Octave's qp on a kernel matrix, scaled as advised.
%! x = sort (randn (1, 120));  v = 0.1;
%! K = exp (-(x' - x) .^ 2 / (4 * v)) / sqrt (4 * pi * v);
%! kept = 3:6:120;  Q = K(kept, kept);  b = mean (K(kept, :), 2);
%! M = numel (kept);
%! wqp = qp (ones (M, 1) / M, Q, -b, ones (1, M), 1, zeros (M, 1), [], optimset ('MaxIter', 1e4))';
%! f = @(w) 0.5 * w * Q * w' - b' * w';
%! for method = [2 3]
%!   w = reducedSetWeights (1e6 * Q, 1e6 * b, method);
%!   assert (size (w), [1 M]);  assert (all (w >= 0));  assert (sum (w), 1, 1e-12);
%!   assert (f (w) - f (wqp) <= 2e-5 * abs (f (wqp)));
%! end

%!error <Takes 2-3 input arguments> reducedSetWeights (1)
%!error <Sorry -- standard QP not implemented in MEX yet.> w = reducedSetWeights (eye (2), [1 1], 1);

%!demo
%! # Thin 200 kernels to 20: the reduced density against the full one.
%! x = sort (randn (1, 200));  v = 0.1;
%! K = exp (-(x' - x) .^ 2 / (4 * v)) / sqrt (4 * pi * v);
%! kept = 5:10:200;  w = reducedSetWeights (1e4 * K(kept, kept), 1e4 * mean (K(kept, :), 2));
%! t = linspace (-4, 4, 400);  G = exp (-(t' - x) .^ 2 / (2 * v)) / sqrt (2 * pi * v);
%! plot (t, G * ones (200, 1) / 200, 'k', t, G(:, kept) * w', 'b--');
%! xlabel ('x');  ylabel ('density');  legend ('200 kernels', '20 kernels, reducedSetWeights');
%! title ('reducedSetWeights: a thinned mixture');
