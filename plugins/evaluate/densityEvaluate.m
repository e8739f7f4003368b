% DENSITYEVALUATE  Values of a kernel density estimate at many locations.
%   p = densityEvaluate(density, locations, tol)
%   p = densityEvaluate(density, tol)               (leave-one-out)
%   p = densityEvaluate(..., 'Method', m, 'AbsTol', a, 'Log', true)
%   [p, info] = densityEvaluate(..., 'Method', m, ...)   (with the statistics)
%
%   Evaluates the density at every point of LOCATIONS, each value within a
%   relative error tol of the exact sum; without locations, at its own points,
%   each leaving its own kernel out: entry i is the sum over the other points,
%   divided by (1 - w_i). With 'Log', true the values are log-densities.
%
%   For speed, choose 'Method', 'auto': the grid method where it applies and
%   pays (a Gaussian kernel with a shared bandwidth in 1 to 3 dimensions,
%   where the grid costs less: not at bandwidths narrow for the data, nor at
%   a few hundred points in 3-D), else 'series'. Both keep the
%   guarantee for non-negative weights (each value within tol x the exact
%   value, + AbsTol), many times sooner than the default on large data.
%   Measured through these modules, one thread, AVX-512: three Gaussian
%   blobs, 10^5 points at 10^5 locations, Silverman's bandwidth, tol 1e-3
%   (in brackets, times faster than an exact vectorised loop over every pair
%   in the same run, 0.7 ns a pair):
%                  1-D              2-D              3-D
%     'grid'       0.012 s (550x)   0.018 s (400x)   0.077 s (96x)
%     'series'     0.022 s (300x)   0.12 s (58x)     0.59 s (12x)
%     'bounds'     16 s (0.43x)     8.6 s (0.82x)    11 s (0.68x)  (the default)
%   'auto' ran the grid in all three, in the grid's time. In 3-D at 10^6
%   points and locations: 'grid' 0.64 s (1270x), 'series' 13.6 s (59x). On 15
%   threads at 10^5: 'grid' 0.012, 0.017 and 0.030 s, 'series' 0.019, 0.034
%   and 0.076 s. [p, info] = densityEvaluate(..., 'Method', 'auto') says which
%   method ran and why the grid did not (info.method, info.reason).
%
%   Inputs
%     density    a density from densityBuild (any kernel, at least one point;
%                diagonal bandwidths or a full covariance)
%     locations  a real D x M double matrix, one location per column, or a
%                ball tree from ballTreeBuild (worth building once for
%                locations used again; a density serves as well, and passed
%                again as LOCATIONS it is a separate set, so each point's own
%                kernel counts)
%     tol        relative error allowed at each location; tol <= 0 gives the
%                exact sum
%
%   Options (names in any letter case, in any order)
%     'Method'   'bounds' (default), 'series' (faster on large data, see below),
%                'grid' (Gaussian, shared bandwidth, 1-3 dimensions) or 'auto'
%                (the grid where it pays, else 'series')
%     'AbsTol'   a value may in addition miss by this much (default 0)
%     'Log'      true: log p, each within tol of the exact log-density (absolute
%                in the log, the same as relative in the density), also far
%                from every point, where p itself underflows to 0 (-Inf only
%                where the density is exactly 0: outside every Epanechnikov
%                support); for non-negative weights, with 'AbsTol' 0
%
%   Outputs
%     p          1 x M row: p(k) is the value at location k, in the order given
%     info       (only when an option is given) what the call did, a struct:
%                  method       the method that ran: 'bounds', 'series' or
%                               'grid' ('grid' and 'auto' run 'series' where
%                               the grid does not serve the call)
%                  requested    the method asked for
%                  reason       why the grid did not run, where 'grid' or
%                               'auto' considered it ('' otherwise): "the
%                               kernel is not Gaussian", "the density has
%                               per-point bandwidths", "the dimension is
%                               above 3", "the tolerance is below the grid's
%                               range (1e-7)", "the grid would pass its
%                               memory cap", "the series method costs less
%                               for this call" ('auto')
%                  certified    locations whose grid value its error bound
%                               certified (0 unless the grid ran)
%                  uncertified  locations the grid handed on, each summed
%                               directly or by 'series'
%                  gridNodes, spacing, order
%                               the grid's nodes, their spacing in
%                               bandwidths and its Lagrange order
%
%   Example
%     x = [randn(2, 500), 4 + randn(2, 500)];  w = ones(1, 1000) / 1000;
%     density = densityBuild(x, w, [0.2; 0.2]);
%     [g1, g2] = meshgrid(linspace(-3, 7, 40));
%     p = densityEvaluate(density, [g1(:)'; g2(:)'], 1e-3);   % 1 x 1600
%     contour(g1, g2, reshape(p, size(g1)));
%     loo = densityEvaluate(density, 1e-3);                   % leave-one-out
%     score = mean(densityEvaluate(density, [0 20; 0 20], 1e-3, 'Log', true))
%
%   Values are normalised densities: the Gaussian kernel with variance v is
%   exp(-x^2/(2v)) / sqrt(2*pi*v), the Epanechnikov kernel with half-width h
%   is (1 - (x/h)^2) * 3/(4h) inside |x| < h, the Laplacian kernel with scale
%   h is exp(-|x|/h) / (2h), a D-dimensional kernel is the product over
%   dimensions, and a full covariance S gives the kernel N(0, S). The weights
%   are used as given: weights that sum to W give W times the density of the
%   normalised weights (densityBuild warns about them). A matrix of locations
%   gives the same values, bit for bit, as ballTreeBuild(locations, ones(1, M)).
%
%   The methods
%     'bounds'   a dual-tree recursion that settles node pairs from their
%                kernel bounds: every value within tol * (exact value) of the
%                exact sum for non-negative weights of any sum. 'AbsTol' lets
%                more pairs be settled; with 'AbsTol' 0 it is the default.
%     'series'   the same error, guaranteed for non-negative weights of any
%                sum, every kernel, shared and per-point bandwidths,
%                leave-one-out and separate locations: every value within
%                tol * (exact value) + AbsTol, far tails included (values below
%                1e-300 lose relative precision as floating point underflows;
%                'Log', true does not). With weights of both signs:
%                |value - exact| <= tol * sum_j |w_j| K_j + AbsTol. Much faster
%                than 'bounds' on large data: on three Gaussian blobs with
%                Silverman's bandwidth, one thread, tol 1e-3, N = M = 10^5, it
%                takes 0.04 s in 1-D, 0.17 s in 2-D, 0.9 s in 3-D and 1.8 s
%                in 5-D (AVX-512), about 270, 59, 11 and 7 times faster than
%                an exact vectorised sum over every pair ('bounds' takes 12 s
%                in 1-D). How it works: doc/evaluate.md.
%     'grid'     the guarantee of 'series' for the Gaussian kernel with a shared
%                bandwidth in 1 to 3 dimensions: the sums on a grid (Lagrange
%                spreading and interpolation, one pass a dimension), each value
%                with a rigorous error bound; values the bound cannot certify,
%                and calls the grid does not serve (other kernels, per-point
%                bandwidths, more dimensions, tol below 1e-7, grids of more
%                than 1 GB), are computed by 'series'.
%     'auto'     'grid' where the grid serves the call and its cost model
%                says it costs less than 'series', else 'series': the model
%                weighs the grid's fixed cost, its cost per point and per grid
%                node against the series method's cost per point, which grows
%                with the density's size. Its constants were measured on an
%                AVX-512 machine by bench/autoBench.cpp, where 'auto' took at
%                most 1.7 times the faster of the two over sizes 300 to 10^5,
%                bandwidths 0.03 to 3 times Silverman's, and few locations
%                against many points or the reverse. Where the grid would
%                need more nodes than the difference pays for, the grid is not
%                built.
%     'Log', true costs little more than the values (doc/evaluate.md): the
%                values are computed at a tolerance whose log is tol, and
%                where a sum is too small for double precision, its log is
%                computed afresh from the tree, relative to its largest term.
%
%   Repeated calls: 'series' keeps what it derives from a density (the
%   points laid out for its sums, per-node weights, spreads, radii and the
%   expansions' moments) between calls, so a later call on a density with the
%   same contents (the same structure, a copy, or one saved and loaded) skips
%   that work: at 10^3 locations in 3-D a second call takes 0.08 s on one
%   thread and 0.013 s on 15 at 10^6 points (the first 0.57 s and 0.22 s),
%   0.34 s and 0.05 s at 10^7 (the first 5.3 s and 1.7 s); a structure
%   checked before is known by its contents' key and not checked again
%   (hashing it takes 7 ms at 10^6 points). Results are the same bits either way,
%   and a density that differs in any point, weight, bandwidth or tree link
%   gets its own. It keeps the last four densities at most, using at most a quarter of
%   the machine's memory (and only what fits in half the memory free at the
%   time); `clear densityEvaluate` frees it. densityGradient and
%   squaredDifferenceIntegral keep theirs alike (`clear densityGradient`).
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
%     perm, means, bandwidth, type, and with a full covariance covariance and
%     cholesky; locations: the first ten of these.
%
%   Threads
%     Large evaluations share the work among the machine's cores, with the
%     same values, bit for bit, on any number of threads: the hardware
%     concurrency, capped by the environment variable DENSITYTREES_THREADS
%     when it holds a positive integer (set before starting MATLAB or
%     Octave). Small calls run on one thread.
%
%   Errors: "Takes 2-3 input arguments" (fewer than two inputs), "Outputs 1
%   results" (two outputs without options; with options, "Outputs 2 results
%   at most" for three or more), and errors with identifier densitytrees:badInput for malformed
%   input, a missing tolerance ("the tolerance is missing: densityEvaluate(
%   density, locations, tol, ...)"), an unknown option name, a name without a
%   value or a bad value, and leaving out a point of weight 1 or more.
%
%   See also DENSITYBUILD, BALLTREEBUILD, DENSITYGRADIENT.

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
%! # 'grid' within the tolerance at locations, far ones included, and leaving
%! # one out; a Laplacian density is summed by 'series'.
%! p = densityBuild (x, w, v);
%! y = [6 * rand(2, 80) - 1.5, [30; -30]];
%! f = gaussSum (x, w, v, y);
%! assert (abs (densityEvaluate (p, y, 1e-3, 'Method', 'grid') - f) <= 1e-3 * f);
%! loo = densityEvaluate (p, 1e-3, 'method', 'GRID');
%! for n = [1 77 300]
%!   keep = [1:n - 1, n + 1:300];
%!   want = gaussSum (x(:, keep), w(keep), v, x(:, n)) / (1 - w(n));
%!   assert (abs (loo(n) - want) <= 1e-3 * want);
%! end
%! q = densityBuild (x, w, v, 'laplacian');
%! assert (densityEvaluate (q, y, 1e-3, 'Method', 'grid'), densityEvaluate (q, y, 1e-3, 'Method', 'series'));

%!test
%! # Leave-one-out: the sum over the other points, divided by 1 - w_i.
%! p = densityBuild (x, w, v);
%! loo = densityEvaluate (p, 0);
%! for n = [1 77 300]
%!   keep = [1:n - 1, n + 1:300];
%!   assert (loo(n), gaussSum (x(:, keep), w(keep), v, x(:, n)) / (1 - w(n)), 1e-12);
%! end

%!test
%! # Log values against a log-sum-exp, at a location whose density
%! # underflows double precision; leave-one-out in the log.
%! p = densityBuild (x, w, v);
%! y = [6 * rand(2, 20) - 1.5, [60; -60]];
%! want = zeros (1, 21);
%! for k = 1:21
%!   a = log (w) + sum (-(y(:, k) - x) .^ 2 ./ (2 * v) - 0.5 * log (2 * pi * v), 1);
%!   want(k) = max (a) + log (sum (exp (a - max (a))));
%! end
%! assert (densityEvaluate (p, y(:, 21), 0), 0);
%! for m = {'bounds', 'series', 'grid'}
%!   assert (densityEvaluate (p, y, 1e-6, 'Log', true, 'Method', m{1}), want, 1e-6);
%! end
%! assert (densityEvaluate (p, 1e-9, 'Log', true), log (densityEvaluate (p, 0)), 1e-9);

%!test
%! # 'auto' and the statistics: the series method for a small call, the grid
%! # for a large one (leaving one out), each within the tolerance; 'grid'
%! # says why it ran 'series' for a Laplacian density.
%! p = densityBuild (x, w, v);
%! y = 6 * rand (2, 80) - 1.5;
%! f = gaussSum (x, w, v, y);
%! [got, info] = densityEvaluate (p, y, 1e-3, 'Method', 'auto');
%! assert (abs (got - f) <= 1e-3 * f);
%! assert ({info.method, info.requested, info.reason}, {'series', 'auto', 'the series method costs less for this call'});
%! assert ([info.certified, info.uncertified, info.gridNodes], [0 0 0]);
%! z = randn (1, 40000);
%! [loo, info] = densityEvaluate (densityBuild (z, ones (1, 40000) / 40000, 0.01), 1e-3, 'Method', 'auto');
%! assert ({info.method, info.reason}, {'grid', ''});
%! assert (info.certified + info.uncertified, 40000);
%! assert ([info.order, info.spacing], [8 0.25]);
%! for n = [1 20000 40000]
%!   d = z - z(n);  d(n) = [];
%!   want = sum (exp (-d .^ 2 / 0.02)) / 40000 / sqrt (2 * pi * 0.01) / (1 - 1 / 40000);
%!   assert (abs (loo(n) - want) <= 1e-3 * want);
%! end
%! [~, info] = densityEvaluate (densityBuild (x, w, v, 'laplacian'), y, 1e-3, 'Method', 'grid');
%! assert ({info.method, info.requested, info.reason}, {'series', 'grid', 'the kernel is not Gaussian'});

%!error <Takes 2-3 input arguments> densityEvaluate (1)
%!error <Outputs 1 results> [a, b] = densityEvaluate (densityBuild (x, w, v), 1e-3)
%!error <Outputs 2 results at most> [a, b, c] = densityEvaluate (densityBuild (x, w, v), 1e-3, 'Method', 'auto')
%!error <the tolerance is missing: densityEvaluate\(density, locations, tol, ...\)> densityEvaluate (densityBuild (x, w, v), rand (2, 4))
%!error <locations \(argument 2\) must be a ball-tree structure or a real 2 x M double matrix> densityEvaluate (densityBuild (x, w, v), rand (3, 4), 1e-3)

%!demo
%! # Contours of a two-cluster density evaluated on a grid, with its points.
%! x = [randn(2, 500), [3; 1] + 0.6 * randn(2, 500)];
%! w = ones (1, 1000) / 1000;
%! p = densityBuild (x, w, densityBandwidth (x, w, 'scott'));
%! [g1, g2] = meshgrid (linspace (-3, 6, 60), linspace (-3, 4, 60));
%! f = densityEvaluate (p, [g1(:)'; g2(:)'], 1e-3);
%! contour (g1, g2, reshape (f, size (g1)), 10);  colorbar ();
%! hold on;  plot (x(1, :), x(2, :), 'k.', 'markersize', 2);  hold off;
%! xlabel ('x_1');  ylabel ('x_2');  title ('densityEvaluate on a 60 x 60 grid');
%! printf ('leave-one-out mean log-likelihood: %.4f\n', mean (log (densityEvaluate (p, 1e-3))));
