% PRODUCTSAMPLEEXACT  Exact samples from the product of Gaussian densities.
%   [samples, indices] = productSampleExact(densities, Nsamp)
%
%   Draws Nsamp samples from the normalised product of the Gaussian kernel
%   density estimates in the cell array densities. The product of Gaussian
%   mixtures is a Gaussian mixture with one component per tuple of points
%   (one point of each density); every tuple is enumerated, the first
%   density's point turning fastest, and a sample is drawn from a component
%   each time the running component weight passes one of Nsamp sorted
%   uniform thresholds. The cost is the product of the densities' point
%   counts; productSampleEpsilon is the fast alternative.
%
%   Inputs
%     densities  cell array of density structures (densityBuild, Gaussian
%                kernels, same dimension D, at least one point each); the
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
%   Samples of one component are in consecutive columns, components in
%   enumeration order.
%
%   Random numbers come from rand (Nsamp + 1 uniforms, sorted) and randn
%   (D x Nsamp).
%
%   Errors
%     "Takes 2 input arguments", "Outputs 2 results",
%     "Sorry -- only Gaussian kernels supported" (after every density is
%     read); densitytrees:badInput for an empty cell array, a malformed
%     structure, densities of different dimension, a density with no points,
%     a negative or non-finite Nsamp, sizes beyond 2^32 - 1, or a product
%     whose mass is zero.
%
%   Example
%     p = densityBuild([0 1 2], [1 1 1] / 3, 0.5);
%     q = densityBuild([1 3], [0.5 0.5], 0.5);
%     [x, idx] = productSampleExact({p, q}, 500);
%     accumarray(double(idx'), 1)   % counts per pair of points
%
%   See also productSampleEpsilon, squaredDifferenceIntegral, densityBuild.
