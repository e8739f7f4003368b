% ENTROPYDIRECTION  Entropy direction of every point of a Gaussian density.
%   dirs = entropyDirection(p)
%
%   For each point of the density p, the direction in which moving the point
%   lowers an integrated-squared-error criterion between p (every point
%   counted 1/N, whatever its weight) and the uniform density on the cube
%   [-1, 1]^D, up to a positive factor per entry. Each direction is the sum of
%   a pairwise term, pointing away from the point's neighbours (closer
%   neighbours weigh more), and a boundary term that pulls the point back
%   from the faces of the cube.
%
%   Input
%     p     a density object of class "vesk" with a Gaussian kernel (type 0):
%           vesk(density) makes one from a density structure of
%           densityBuild (bandwidths are variances, shared or per point;
%           not a full covariance), and struct(p) gives the structure back.
%           A plain structure is refused.
%
%   Output
%     dirs  D x N double; column n belongs to point n of the density, in the
%           order its points were given to densityBuild.
%
%   Example
%     x = rand(2, 100) * 2 - 1;
%     p = vesk(densityBuild(x, ones(1, 100) / 100, [0.01; 0.01]));
%     dirs = entropyDirection(p);   % 2 x 100, column n for point x(:, n)
%     x = x + 0.01 * dirs;          % one step spreading the points over the cube
%
%   For point n with coordinates x and variances v (its own, or the shared
%   ones), dirs(k, n) = A(k, n) * prod(sqrt(v)) * v(k) / c0 - B(k, n), with
%     B(k, n) = 1/N sum_m exp(sum_l -(x_m(l) - x(l))^2 / (4 v_m(l))) (x_m(k) - x(k)),
%     A(k, n) = -(1/2^D) / sqrt(2 pi v(k)) *
%               (exp(-(x(k) - 1)^2 / (2 v(k))) - exp(-(x(k) + 1)^2 / (2 v(k)))),
%     c0 = 1 / (pi^(D/2) 2^(D+1)).
%   The cost is N^2 kernel evaluations.
%
%   Threads
%     Large calls share the points among the machine's cores; the result is
%     the same, bit for bit, on any number of threads. The number of threads
%     is the hardware concurrency, capped by the environment variable
%     DENSITYTREES_THREADS when it holds a positive integer; set it before
%     starting MATLAB or Octave (for example DENSITYTREES_THREADS=1 for one
%     thread). Small calls run on one thread.
%
%   Errors: "Takes 1 input arguments", "Outputs 1 results", "Takes one TOLV
%   class variable" (p is not a "vesk" object), "Sorry -- only Gaussian
%   kernels supported"; a malformed density gets an error with identifier
%   densitytrees:badInput.
%
%   Octave hands no object of such a class to a compiled module, so the vesk
%   class has its own entropyDirection method, which passes the object's
%   structure to the module veskEntropyDirection: entropyDirection(vesk(s))
%   works the same in Octave and MATLAB, with the same results and messages.
%
%   See also vesk, densityBuild.

%!test
%! # Through the vesk class, against the formulas above written out here.
%! x = rand (2, 25) * 2.4 - 1.2;  v = 0.02 + 0.1 * rand (2, 25);  N = 25;
%! d = entropyDirection (vesk (densityBuild (x, ones (1, N) / N, v)));
%! c0 = 1 / (pi * 2 ^ 3);
%! for n = [1 13 25]
%!   B = sum (exp (sum (-(x - x(:, n)) .^ 2 ./ (4 * v), 1)) .* (x - x(:, n)), 2) / N;
%!   A = -(1 / 4) ./ sqrt (2 * pi * v(:, n)) .* (exp (-(x(:, n) - 1) .^ 2 ./ (2 * v(:, n))) ...
%!                                            - exp (-(x(:, n) + 1) .^ 2 ./ (2 * v(:, n))));
%!   assert (d(:, n), A * prod (sqrt (v(:, n))) .* v(:, n) / c0 - B, 1e-9 * max (abs (d(:))));
%! end

%!error <Takes one TOLV class variable> entropyDirection (densityBuild ([0 0.5], [1 1], 0.1))
%!error <Sorry -- only Gaussian kernels supported> entropyDirection (vesk (densityBuild ([0 0.5], [1 1], 0.1, 1)))
%!error <Outputs 1 results> [a, b] = entropyDirection (vesk (densityBuild ([0 0.5], [1 1], 0.1)));

%!demo
%! # Points spread over the square by steps along their entropy directions.
%! x = 0.3 * randn (2, 200);
%! start = x;
%! for step = 1:30
%!   d = entropyDirection (vesk (densityBuild (x, ones (1, 200) / 200, [0.01; 0.01])));
%!   x = x + 0.02 * d / max (abs (d(:)));
%! end
%! plot (start(1, :), start(2, :), 'b.', x(1, :), x(2, :), 'r.');
%! axis ([-1 1 -1 1] * 1.2);  xlabel ('x_1');  ylabel ('x_2');
%! legend ('start', 'after 30 steps');  title ('entropyDirection: points spread over [-1, 1]^2');
