function value = logKernelBound(region, lower, upper)
% LOGKERNELBOUND  The log of an upper bound of a shard's value anywhere in the
%   box [LOWER, UPPER] (D x 1 each; D x M for M boxes, a location being a
%   box of its own, giving a 1 x M row): its total weight times the largest value
%   any of its kernels takes at the box-to-box distance between the shard's
%   region and the box. Per dimension the distance d is the gap between the
%   two intervals (0 where they overlap), and the kernel's largest value over
%   the bandwidths h between the region's smallest and largest is taken where
%   its derivative in h vanishes, clamped to that range: the Gaussian
%   exp(-d^2/(2h))/sqrt(2 pi h) at h = d^2, the Epanechnikov
%   (1 - (d/h)^2) 3/(4h) at h = sqrt(3) d (0 where d reaches the widest
%   support), the Laplacian exp(-d/h)/(2h) at h = d. The product over
%   dimensions of these bounds every kernel of the shard, so the sum is at
%   most its weight times that product. Computed in the log so that far
%   bounds do not underflow.
  d = max(0, max(region.lower - upper, lower - region.upper));
  low = region.bandwidthLow;
  high = region.bandwidthHigh;
  switch region.type
    case 0
      h = min(max(d .^ 2, low), high);
      perDimension = -d .^ 2 ./ (2 * h) - 0.5 * log(2 * pi * h);
    case 1
      h = min(max(sqrt(3) * d, low), high);
      perDimension = log(3 ./ (4 * h)) + log1p(-(d ./ h) .^ 2);
      perDimension(d >= high) = -Inf;
    otherwise
      h = min(max(d, low), high);
      perDimension = -d ./ h - log(2 * h);
  end
  value = log(region.weight) + sum(perDimension, 1);
end
