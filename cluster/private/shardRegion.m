function region = shardRegion(density)
% SHARDREGION  The part of space a density structure's points occupy and what
%   bounds its kernels there: the fields "lower" and "upper" (D x 1, the
%   points' bounding box), "bandwidthLow" and "bandwidthHigh" (D x 1, the
%   smallest and largest bandwidth of any point in each dimension), "type"
%   (the kernel), "weight" (the sum of the point weights) and "positive"
%   (true when no weight is negative). [] for a structure whose kernels are
%   not axis-aligned products (a full covariance) or that is not a density:
%   such a shard is evaluated at every location.
  region = [];
  if ~isstruct(density) || ~isscalar(density) || isfield(density, 'covariance') ...
     || ~all(isfield(density, {'N', 'means', 'bandwidth', 'weights', 'type'}))
    return;
  end
  N = double(density.N);
  leaves = N + 1:2 * N;
  if N < 1 || size(density.means, 2) < 2 * N || size(density.bandwidth, 2) < 2 * N ...
     || numel(density.weights) < 2 * N
    return;
  end
  points = density.means(:, leaves);
  bandwidths = density.bandwidth(:, leaves);
  weights = density.weights(leaves);
  region = struct('lower', min(points, [], 2), 'upper', max(points, [], 2), ...
                  'bandwidthLow', min(bandwidths, [], 2), 'bandwidthHigh', max(bandwidths, [], 2), ...
                  'type', double(density.type), 'weight', sum(weights), 'positive', all(weights >= 0));
end
