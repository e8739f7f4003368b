% DENSITYGRADIENT  Gradient of a density's log-likelihood at a set of points.
%
%   [gD, gL] = densityGradient(density, locations, tolEval, tolGrad, kind)
%   [gD, gL] = densityGradient(density, tolEval, tolGrad, kind)
%
%   With the points y_i of LOCATIONS and their weights u_i, and the density
%   p(y) = sum_j w_j K(y, x_j) (points x_j, weights w_j), the log-likelihood
%   is L = sum_i u_i log p(y_i). densityGradient returns its partial
%   derivatives with respect to one kind of parameter of every density point:
%
%     kind 'position'   gD  D x N: dL/dx_j, the positions of the points
%                       gL  D x M: dL/dy_i, the positions of the locations
%     kind 'bandwidth'  gD  D x N: dL/dv_j, each point's own variance in each
%                       dimension (Gaussian kernel only); with a bandwidth
%                       shared by all points, sum(gD, 2) is the derivative
%                       with respect to the shared variance
%                       gL  D x M: minus location i's share of that sum
%     kind 'weight'     gD  1 x N: dL/dw_j = sum_i u_i K(y_i, x_j) / p(y_i),
%                       the weights taken as free (not renormalised)
%                       gL  1 x M: -sum_j w_j K(y_i, x_j) / p(y_i), which is
%                       -1 up to the tolerances
%
%   Without LOCATIONS the locations are the density's own points and each
%   point's own kernel is left out of the density at it (leave-one-out):
%   L = sum_i w_i log p_-i(x_i). gD is then the derivative with respect to
%   the points as kernels and gL as locations; for 'position', gD + gL is the
%   derivative of moving the points.
%
%   Inputs
%     density    a density structure from densityBuild (at least one point).
%                Kernels: 'position' takes the Gaussian, Epanechnikov and
%                Laplacian kernels, 'bandwidth' the Gaussian only, 'weight'
%                the Gaussian and Laplacian; other combinations are refused,
%                since the terms computed for them are not derivatives.
%     locations  a ball-tree structure (or a density structure, then a
%                separate set of locations) of the density's dimension, at
%                least one point; its weights are the u_i.
%     tolEval    relative error allowed in the density values p(y_i) that the
%                derivatives are divided by (as in densityEvaluate); 0 exact.
%     tolGrad    absolute error allowed in the derivative terms of a group of
%                point pairs: a group is summed from the midpoint of its bounds
%                once their half-widths have Euclidean norm at most |tolGrad|;
%                0 sums every pair whose bounds differ. An entry j of gD is
%                then within about w_j * sum(u) * |tolGrad| of the value at
%                the computed densities.
%     kind       'position', 'bandwidth' or 'weight' (any letter case).
%
%   Outputs, in the order the points were given; gL is computed only when
%   asked for. A location where the density is 0 (log-likelihood -Inf, e.g.
%   outside every Epanechnikov support) makes the results NaN.
%
%   Threads
%     Large calls share both passes (the densities, then the derivative
%     terms) among the machine's cores; the results are the same, bit for
%     bit, on any number of threads. The number of threads is the hardware
%     concurrency, capped by the environment variable DENSITYTREES_THREADS
%     when it holds a positive integer (for example DENSITYTREES_THREADS=1
%     for one thread). Small calls run on one thread.
%
%   Errors: "Takes 4-5 input arguments", "Outputs 2 results", and errors with
%   identifier densitytrees:badInput for malformed input (a structure that is
%   not a built tree, an empty tree, a kernel type other than 0, 1, 2,
%   locations of another dimension, a kind other than the three, or a kind
%   the kernel does not allow).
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
%   See also densityBuild, densityEvaluate, ballTreeBuild.
