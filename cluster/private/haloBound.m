function value = haloBound(outside, locations)
% HALOBOUND  The log of an upper bound, at each location (D x M), of the sum
%   of the kernels of the points beyond a shard's halo: the points of the
%   whole density outside the halo's box OUTSIDE.box (D x 2, lower <= x <
%   upper), of total weight OUTSIDE.weight and bandwidths between
%   OUTSIDE.bandwidthLow and OUTSIDE.bandwidthHigh. Such a point lies beyond
%   the box in at least one dimension d, at least the gap g_d from the
%   location to that side of the box (0 where the location itself is outside
%   the box there), and at any distance in the others; so its kernel is at
%   most the largest value at g_d in dimension d times the largest value at 0
%   in the others (the bound of logKernelBound), and the sum at most the
%   weight times the largest of these over d. A 1 x M row.
  [D, M] = size(locations);
  box = outside.box;
  gaps = max(0, min(locations - box(:, 1), box(:, 2) - locations));
  gaps(isnan(gaps)) = 0;
  region = struct('lower', zeros(D, 1), 'upper', zeros(D, 1), 'bandwidthLow', outside.bandwidthLow, ...
                  'bandwidthHigh', outside.bandwidthHigh, 'type', outside.type, 'weight', outside.weight);
  value = -inf(1, M);
  for d = 1:D
    at = zeros(D, M);
    at(d, :) = gaps(d, :);
    value = max(value, logKernelBound(region, at, at));
  end
end
