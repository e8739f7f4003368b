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
%     p     a density object of class "vesk" with a Gaussian kernel (type 0),
%           holding the fields of a density structure as densityBuild returns
%           it: "D", "N", "centers", "ranges", "weights", "lower", "upper",
%           "leftch", "rightch", "perm", "means", "bandwidth" (variances,
%           shared or per point), "type". A plain structure is refused.
%
%   Output
%     dirs  D x N double; column n belongs to point n of the density, in the
%           order its points were given to densityBuild.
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
%   Octave hands no object of an old-style class to a MEX module, so there
%   the plug-in can only be reached from MATLAB. Example (MATLAB), where vesk
%   is the density class's own constructor, making a "vesk" object of a
%   density structure:
%     x = rand(2, 100) * 2 - 1;
%     p = vesk(densityBuild(x, ones(1, 100) / 100, [0.01; 0.01]));
%     dirs = entropyDirection(p);   % 2 x 100, column n for point x(:, n)
%     x = x + 0.01 * dirs;          % one step spreading the points over the cube
%
%   See also densityBuild.
