% DENSITYTREES  Kernel density estimates on trees, for MATLAB and GNU Octave.
%
%   A density is a weighted set of N points in D dimensions (points as the
%   columns of a D x N matrix), each the centre of a Gaussian, Epanechnikov
%   or Laplacian kernel; densityBuild builds it into a tree once, and every
%   other function reads that structure. Weights are used as given: for a
%   probability density they sum to 1.
%
%   Building trees and densities
%     ballTreeBuild              a ball tree over weighted points
%     densityBuild               a density tree: points, weights, bandwidths
%                                (diagonal, per point, or a full covariance)
%     densityBandwidth           bandwidths by Scott's or Silverman's rule or
%                                the leave-one-out likelihood (or 'full')
%
%   Evaluation
%     densityEvaluate            the density (or its log) at many locations,
%                                within a tolerance, or leaving each point out
%
%   Sampling
%     densitySample              independent draws from a density
%     gibbsProduct1, gibbsProduct2
%                                samples from a product of Gaussian mixtures
%                                by Gibbs sampling over all leaves
%     gibbsProductMultiscale1, gibbsProductMultiscale2
%                                the same, descending the trees level by level
%     productSampleEpsilon       samples from a product of Gaussian densities
%                                within a tolerance
%     productSampleExact         the same, exactly, enumerating every tuple
%
%   Comparison and thinning
%     squaredDifferenceIntegral  the integrated squared difference of two
%                                Gaussian densities
%     densityReduce              a density thinned to m kernels in one call,
%                                with its integrated squared difference
%     reducedSetWeights          the simplex weights minimising 1/2 w'Qw - b'w
%     entropyDirection, vesk     entropy directions of a Gaussian density
%
%   Neighbours and gradients
%     ballTreeNearest            the k nearest points of a tree to each query
%     densityGradient            the gradient of a log-likelihood with respect
%                                to positions, variances or weights
%
%   Beyond one machine (cluster/)
%     dtShardBuild, dtShardEvaluate, dtSpatialChunks
%
%   The tour: densitytreesTour (examples/). Every function has its own help
%   (help densityEvaluate), with tests and a demo in Octave (test
%   densityEvaluate, demo densityEvaluate); each family has a page in doc/
%   (doc/evaluate.md, doc/gibbs.md, ...), which the help texts name: in the
%   source tree its doc/ folder; with the package installed the folder that
%   holds its examples,
%     type(fullfile(fileparts(which('densitytreesTour')), 'doc', 'evaluate.md'))
%
%   Example
%     x = [randn(2, 500), 3 + randn(2, 500)];  w = ones(1, 1000) / 1000;
%     p = densityBuild(x, w, densityBandwidth(x, w, 'scott'));
%     f = densityEvaluate(p, [0 3; 0 3], 1e-3)          % two values
%     score = mean(densityEvaluate(p, 1e-3, 'Log', true))   % leave-one-out
