% DENSITYBUILD  Build a kernel density estimate as a density tree.
%
%   density = densityBuild(points, weights, bandwidths)
%   density = densityBuild(points, weights, bandwidths, kernelType)
%
%   points      D x N double matrix, one column per kernel centre.
%   weights     double array; its first N values are the kernel weights, in
%               column order of points (stored as given, not normalised).
%   bandwidths  D x 1 double (one bandwidth per dimension, shared by every
%               point) or D x N double (each point's own, in column order).
%               For the Gaussian kernel an entry is a variance; for the
%               Epanechnikov kernel the half-width of its support; for the
%               Laplacian kernel its scale.
%   kernelType  0 Gaussian (default), 1 Epanechnikov, 2 Laplacian; truncated
%               toward zero. Other values are stored, but such a density gets
%               no node summaries and the other plug-ins refuse it.
%
%   density     the fields of a ball tree (see ballTreeBuild), followed by
%                 means      D x 2N double: kernel means; for an internal node
%                            the weighted mean of the kernels below it
%                 bandwidth  D x 2N double (shared bandwidth) or D x 6N double
%                            (per-point: three D x 2N blocks holding each node's
%                            moment-matched bandwidth, then the largest and the
%                            smallest bandwidth below it)
%                 type       the kernel type (double scalar)
%               An internal node's mean and bandwidth describe the single kernel
%               of the same type whose mean and variance match the weighted
%               mixture of the kernels below it.
%
%   Errors: "Takes 3-4 input arguments", "Outputs one result (a structure)", and
%   errors with identifier densitytrees:badInput for malformed input (fewer
%   weights than points, bandwidths that are neither D x 1 nor D x N, a point
%   or weight that is NaN or infinite, a bandwidth that is not positive and
%   finite, a kernel type that is not a finite 32-bit value).
%
%   Example:
%     x = randn(2, 500);
%     p = densityBuild(x, ones(1, 500) / 500, [0.1; 0.1]);   % Gaussian
%     p.means(:, 1)                                          % about mean(x, 2)
%     q = densityBuild(x, ones(1, 500) / 500, 0.3 * ones(2, 500), 1);
%
%   See also ballTreeBuild.
