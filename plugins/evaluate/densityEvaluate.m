% DENSITYEVALUATE  Values of a kernel density estimate at many locations.
%   p = densityEvaluate(density, locations, tol) evaluates the density at every
%   point of the ball tree LOCATIONS.
%   p = densityEvaluate(density, tol) evaluates it at its own points, leaving
%   each point's own kernel out: entry i is the sum over the other points,
%   divided by (1 - w_i) (leave-one-out).
%
%   Inputs
%     density    a density structure from densityBuild (Gaussian, Epanechnikov
%                or Laplacian kernel, at least one point)
%     locations  a ball-tree structure from ballTreeBuild with the density's
%                dimension and at least one point (a density structure serves
%                as well; passed again as LOCATIONS it is a separate set of
%                locations, so each point's own kernel counts)
%     tol        relative error allowed at each location: when the weights are
%                non-negative and sum to 1, every value lies within
%                tol * (exact value) of the exact sum; tol <= 0 gives the
%                exact sum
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
%     grid = ballTreeBuild([g1(:)'; g2(:)'], ones(1, numel(g1)));
%     p = densityEvaluate(density, grid, 1e-3);       % 1 x 1600
%     loo = densityEvaluate(density, 1e-3);           % 1 x 1000, leave-one-out
%
%   See also DENSITYBUILD, BALLTREEBUILD.
