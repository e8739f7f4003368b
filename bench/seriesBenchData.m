function [x, y, h] = seriesBenchData(D, N, M)
% SERIESBENCHDATA  The series benchmarks' data: N points and M locations in D
%   dimensions from three Gaussian blobs (standard deviations 1, 0.5, 2, their
%   centres 6 apart in every dimension), as D x N and D x M arrays, and
%   Silverman's bandwidth of the points (D x 1, a standard deviation), the
%   random state seeded with D. Without inputs (as `make bench` runs every
%   file here) it returns empty arrays.
  if nargin < 3
    x = []; y = []; h = [];
    return;
  end
  randn('state', D); rand('state', D);
  spread = [1 0.5 2];
  blob = @(n) 6 * ((-1) .^ (0:D - 1))' * mod(0:n - 1, 3) + randn(D, n) .* spread(mod(0:n - 1, 3) + 1);
  x = blob(N); y = blob(M);
  h = std(x, 0, 2) * (4 / ((D + 2) * N)) ^ (1 / (D + 4));
end
