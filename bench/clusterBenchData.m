function x = clusterBenchData(D, first, n, seed)
% CLUSTERBENCHDATA  Points first .. first + n - 1 (0-based) of a fixed stream
%   of D-dimensional points from four Gaussian clusters, for clusterBench.
%   The stream is drawn in blocks of a fixed size, block b with the seed
%   SEED + b + 1, so a worker draws only its own part and the parts put
%   together are the whole.
  B = 50000;
  x = zeros(D, n);
  for b = floor(first / B):floor((first + n - 1) / B)
    block = drawBlock(D, B, seed + b + 1);
    lo = max(first, b * B);
    hi = min(first + n, (b + 1) * B);
    x(:, lo - first + 1:hi - first) = block(:, lo - b * B + 1:hi - b * B);
  end
end

function x = drawBlock(D, n, seed)
  randn('state', seed); rand('state', seed);
  centres = [0 2 -1.5 1; 0 1.5 1 -2; 0 -1 1.5 0.5; zeros(max(0, D - 3), 4)];
  centres = centres(1:D, :);
  spreads = [0.3 0.5 0.2 0.8];
  k = min(4, 1 + floor(4 * rand(1, n)));
  x = centres(:, k) + spreads(k) .* randn(D, n);
end
