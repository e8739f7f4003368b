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
%   in the others (the per-dimension bounds of logKernelBound), and the sum
%   at most the weight times the largest of these over d. A 1 x M row.
  [D, M] = size(locations);
  box = outside.box;
  gaps = max(0, min(locations - box(:, 1), box(:, 2) - locations));
  gaps(isnan(gaps)) = 0;
  atGap = zeros(D, M);
  atZero = zeros(D, 1);
  for d = 1:D
    % One dimension's bound of a kernel of weight 1, at the gaps and at 0.
    region = struct('lower', 0, 'upper', 0, 'bandwidthLow', outside.bandwidthLow(d), ...
                    'bandwidthHigh', outside.bandwidthHigh(d), 'type', outside.type, 'weight', 1);
    atGap(d, :) = logKernelBound(region, gaps(d, :), gaps(d, :));
    atZero(d) = logKernelBound(region, 0, 0);
  end
  value = log(outside.weight) + sum(atZero) + max(atGap - atZero, [], 1);
end
