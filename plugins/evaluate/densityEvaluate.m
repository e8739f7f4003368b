% DENSITYEVALUATE  Values of a kernel density estimate at many locations.
%   p = densityEvaluate(density, locations, tol) evaluates the density at every
%   point of LOCATIONS, a ball tree or a plain D x M matrix of points.
%   p = densityEvaluate(density, tol) evaluates it at its own points, leaving
%   each point's own kernel out: entry i is the sum over the other points,
%   divided by (1 - w_i) (leave-one-out).
%   p = densityEvaluate(..., 'Method', m, 'AbsTol', a) chooses the method and
%   an absolute tolerance (names in any letter case, in any order).
%
%   Inputs
%     density    a density structure from densityBuild (Gaussian, Epanechnikov
%                or Laplacian kernel, at least one point)
%     locations  a real D x M double matrix (M >= 1, finite), one location
%                per column, D the density's dimension: the tree is built
%                inside the call, and the values are the same, bit for bit,
%                as with ballTreeBuild(locations, ones(1, M)); or a
%                ball-tree structure from ballTreeBuild with the density's
%                dimension and at least one point, worth building once for
%                locations used again (a density structure serves as well;
%                passed again as LOCATIONS it is a separate set of
%                locations, so each point's own kernel counts)
%     tol        relative error allowed at each location; tol <= 0 gives the
%                exact sum
%
%   Options
%     'Method'   'bounds' (the default): a dual-tree recursion that settles
%                node pairs from their kernel bounds; when the weights are
%                non-negative and sum to 1, every value lies within
%                tol * (exact value) of the exact sum.
%                'series': the same error, guaranteed for non-negative weights
%                of any sum, every kernel, shared and per-point bandwidths,
%                leave-one-out and separate locations: every value within
%                tol * (exact value) + AbsTol of the exact sum, far tails
%                included (values below 1e-300 lose relative precision as
%                floating point underflows). The error allowed at a location
%                is shared out over the density's points by weight, against a
%                guaranteed lower bound of the density there; node pairs are
%                settled from their bounds, by Hermite (far-field) or Taylor
%                (local) expansions of the Gaussian kernel with a shared
%                bandwidth, each with a rigorous truncation bound, summed
%                exactly from the density node's moments (Epanechnikov kernel,
%                shared bandwidth, pair inside every support), or summed
%                directly (Gaussian, shared bandwidth, tol >= 3.2e-4: in
%                single precision, its rounding held to tol / 16). With
%                weights of both signs the guarantee holds against the sum
%                with the weights' absolute values:
%                |value - exact| <= tol * sum_j |w_j| K_j + AbsTol. Much faster
%                than 'bounds' on large data: on three Gaussian blobs with
%                Silverman's bandwidth, one thread, tol 1e-3, N = M = 10^5, it
%                takes 0.03 s in 1-D, 0.25 s in 2-D and 1.2 s in 3-D, about
%                330, 47 and 9 times faster than an exact vectorised sum over
%                every pair ('bounds' takes 64 s in 1-D).
%     'AbsTol'   a non-negative scalar, default 0: every value may in addition
%                miss by this much (both methods). With 'bounds' it lets more
%                node pairs be settled; with AbsTol 0 'bounds' is exactly the
%                default evaluation.
%
%   Repeated calls: 'series' keeps what it derives from a density (the
%   points laid out for its sums, per-node weights, spreads, radii and the
%   expansions' moments) between calls, so a later call on a density with the
%   same contents (the same structure, a copy, or one saved and loaded) skips
%   that work; at 10^7 points a second call at 10^3 locations takes a fraction
%   of the first. Results are the same bits either way, and a density that
%   differs in any point, weight, bandwidth or tree link gets its own. It
%   keeps the last four densities at most, using at most a quarter of the
%   machine's memory (and only what fits in half the memory free at the
%   time); `clear densityEvaluate` frees it. densityGradient and
%   squaredDifferenceIntegral keep theirs alike (`clear densityGradient`).
%
%   Output
%     p          1 x M row, M the number of locations; p(k) is the value at
%                location point k in the order the points were given. Values
%                are normalised densities: the Gaussian kernel with variance v
%                is exp(-x^2/(2v)) / sqrt(2*pi*v), the Epanechnikov kernel with
%                half-width h is (1 - (x/h)^2) * 3/(4h) inside |x| < h, the
%                Laplacian kernel with scale h is exp(-|x|/h) / (2h), and a
%                D-dimensional kernel is the product over dimensions.
%
%   Extremes
%     Any finite coordinates are evaluated, up to the largest double: boxes
%     and separations are taken so that they cannot overflow, and a
%     separation beyond the range of doubles gives the kernel's 0. Kernels
%     narrower than the spacing of doubles at the coordinates (a bandwidth
%     of 1e-17 at 0.5, say) still give their peak where a location equals a
%     point, with both methods ('series' sums Epanechnikov half-widths below
%     3e-151, whose squares underflow, as 'bounds' does), and a warning
%     (densitytrees:belowResolution) says that values elsewhere depend on
%     the last bits of the coordinates. Values below the smallest normal
%     double (2.2e-308) lose digits and may come back as 0 (the kernels'
%     normalising constants then exceed the largest double).
%
%   Fields read
%     density: D, N, centers, ranges, weights, lower, upper, leftch, rightch,
%     perm, means, bandwidth, type; locations: the first ten of these.
%
%   Threads
%     Large evaluations share the recursion among the machine's cores; the
%     values are the same, bit for bit, on any number of threads. The number
%     of threads is the hardware concurrency, capped by the environment
%     variable DENSITYTREES_THREADS when it holds a positive integer; set it
%     before starting MATLAB or Octave (for example DENSITYTREES_THREADS=1 for
%     one thread). Small calls run on one thread.
%
%   Example
%     x = [randn(2, 500), 4 + randn(2, 500)];
%     density = densityBuild(x, ones(1, 1000) / 1000, [0.2; 0.2]);
%     [g1, g2] = meshgrid(linspace(-3, 7, 40));
%     p = densityEvaluate(density, [g1(:)'; g2(:)'], 1e-3);   % 1 x 1600
%     contour(g1, g2, reshape(p, size(g1)));
%     loo = densityEvaluate(density, 1e-3);         % 1 x 1000, leave-one-out
%     q = densityEvaluate(density, [g1(:)'; g2(:)'], 1e-3, 'Method', 'series');
%
%   Errors: "Takes 2-3 input arguments" (fewer than two inputs), "Outputs 1
%   results", and errors with identifier densitytrees:badInput for malformed
%   input, an unknown option name, a name without a value or a bad value.
%
%   See also DENSITYBUILD, BALLTREEBUILD.

%!shared x, w, v
%! x = [randn(2, 150), 3 + randn(2, 150)];  w = rand (1, 300);  w = w / sum (w);  v = [0.2; 0.1];

%!function f = gaussSum (x, w, v, y)
%!  # sum_j w_j N(y; x_j, diag(v)) at every column of y.
%!  f = zeros (1, columns (y));
%!  for m = 1:columns (x)
%!    f += w(m) * prod (exp (-(y - x(:, m)) .^ 2 ./ (2 * v)) ./ sqrt (2 * pi * v), 1);
%!  end
%!endfunction

%!test
%! # Against the brute-force sum, within the tolerance; a matrix of
%! # locations gives the bits of its tree.
%! p = densityBuild (x, w, v);
%! y = 6 * rand (2, 80) - 1.5;
%! f = gaussSum (x, w, v, y);
%! got = densityEvaluate (p, y, 1e-3);
%! assert (abs (got - f) <= 1e-3 * f);
%! assert (isequal (got, densityEvaluate (p, ballTreeBuild (y, ones (1, 80)), 1e-3)));
%! assert (densityEvaluate (p, y, 0), f, 1e-12 * max (f));

%!test
%! # Leave-one-out: the sum over the other points, divided by 1 - w_i.
%! p = densityBuild (x, w, v);
%! loo = densityEvaluate (p, 0);
%! for n = [1 77 300]
%!   keep = [1:n - 1, n + 1:300];
%!   assert (loo(n), gaussSum (x(:, keep), w(keep), v, x(:, n)) / (1 - w(n)), 1e-12);
%! end

%!error <Takes 2-3 input arguments> densityEvaluate (1)
%!error <locations \(argument 2\) must be a ball-tree structure or a real 2 x M double matrix> densityEvaluate (densityBuild (x, w, v), rand (3, 4), 1e-3)

%!demo
%! # Contours of a two-cluster density evaluated on a grid, with its points.
%! x = [randn(2, 500), [3; 1] + 0.6 * randn(2, 500)];
%! p = densityBuild (x, ones (1, 1000) / 1000, densityBandwidth (x, ones (1, 1000), 'scott'));
%! [g1, g2] = meshgrid (linspace (-3, 6, 60), linspace (-3, 4, 60));
%! f = densityEvaluate (p, [g1(:)'; g2(:)'], 1e-3);
%! contour (g1, g2, reshape (f, size (g1)), 10);  colorbar ();
%! hold on;  plot (x(1, :), x(2, :), 'k.', 'markersize', 2);  hold off;
%! xlabel ('x_1');  ylabel ('x_2');  title ('densityEvaluate on a 60 x 60 grid');
%! printf ('leave-one-out mean log-likelihood: %.4f\n', mean (log (densityEvaluate (p, 1e-3))));
