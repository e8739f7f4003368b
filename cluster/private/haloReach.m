function reach = haloReach(bandwidthLow, bandwidthHigh, type, share)
% HALOREACH  For each dimension d, the distance r_d beyond which the kernels
%   of points of total weight 1 (bandwidths between BANDWIDTHLOW and
%   BANDWIDTHHIGH, D x 1) are bounded by SHARE at any location, by the bound
%   haloBound charges for the points beyond a halo: the largest kernel value
%   at gap r_d in dimension d times the largest value at 0 in the others.
%   Found by bisection (the bound falls with the gap). A D x 1 column.
  D = numel(bandwidthLow);
  region = struct('lower', zeros(D, 1), 'upper', zeros(D, 1), 'bandwidthLow', bandwidthLow(:), ...
                  'bandwidthHigh', bandwidthHigh(:), 'type', type, 'weight', 1);
  target = log(share);
  reach = zeros(D, 1);
  for d = 1:D
    bound = @(r) logKernelBound(region, unit(D, d, r), unit(D, d, r));
    high = sqrt(bandwidthHigh(d));
    if type ~= 0
      high = bandwidthHigh(d);
    end
    high = max(high, realmin);
    while bound(high) > target && high < realmax / 4
      high = 2 * high;
    end
    low = 0;
    for k = 1:60
      middle = (low + high) / 2;
      if bound(middle) > target
        low = middle;
      else
        high = middle;
      end
    end
    reach(d) = high;
  end
end

function g = unit(D, d, r)
  g = zeros(D, 1);
  g(d) = r;
end
