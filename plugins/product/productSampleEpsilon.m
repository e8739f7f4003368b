% PRODUCTSAMPLEEPSILON  Samples from the product of Gaussian densities, within a tolerance.
%   [samples, indices] = productSampleEpsilon(densities, Nsamp, tolerance)
%
%   Draws Nsamp samples from the normalised product of the Gaussian kernel
%   density estimates in the cell array densities. A multi-tree recursion
%   over the densities' trees runs twice: the first pass finds the product
%   mass, the second draws a sample each time the running mass passes one of
%   Nsamp sorted uniform thresholds. A tuple of tree nodes is accepted when
%   the gap of its bounds is at most (lower bound + mass so far) * 2 *
%   tolerance; within an accepted tuple one point per density is chosen by
%   weight and the product of the chosen kernels is sampled exactly. With
%   tolerance 0 the draw is exact.
%
%   Inputs
%     densities  cell array of density structures (densityBuild, Gaussian
%                kernels, same dimension D, at least one point each). The
%                densities are the cells 1 .. number of columns, in linear
%                order: a 1 x n cell array gives n densities, an n x 1 cell
%                array gives one (its first cell).
%     Nsamp      number of samples: a finite, non-negative real scalar,
%                truncated toward zero, below 2^32 - 1.
%     tolerance  real scalar, the relative tolerance of the product mass.
%
%   Outputs
%     samples    D x Nsamp double, one sample per column.
%     indices    n x Nsamp uint32: for sample s and density k, the 1-based
%                index (in the order the density's points were given) of the
%                point chosen in density k.
%   Columns are in traversal order, grouped by accepted tuple, not in random
%   order; shuffle them if the order matters.
%
%   Random numbers come from rand (Nsamp + 1 uniforms, sorted; n x Nsamp
%   uniforms) and randn (D x Nsamp), so rand('seed', ...) / randn(...)
%   settings make the draw reproducible.
%
%   Errors
%     "Takes 3 input arguments", "Outputs 2 results",
%     "Sorry -- only Gaussian kernels supported" (after every density is
%     read); densitytrees:badInput for an empty cell array, a malformed
%     structure, densities of different dimension, a density with no points,
%     a negative or non-finite Nsamp, sizes beyond 2^32 - 1, or a product
%     whose mass is zero (densities that do not overlap within double
%     precision).
%
%   Example
%     p = densityBuild(randn(1, 300), ones(1, 300) / 300, 0.2);
%     q = densityBuild(randn(1, 200) + 1, ones(1, 200) / 200, 0.2);
%     [x, idx] = productSampleEpsilon({p, q}, 1000, 1e-3);
%     hist(x, 40);
%
%   See also productSampleExact, squaredDifferenceIntegral, densityBuild.
