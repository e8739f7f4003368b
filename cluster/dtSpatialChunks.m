function [chunks, columns] = dtSpatialChunks(locations, count)
% DTSPATIALCHUNKS  Locations split into chunks that each cover a part of space.
%   [chunks, columns] = dtSpatialChunks(locations, count) splits the D x M
%   matrix LOCATIONS into COUNT chunks of about M / COUNT locations each, by
%   halving the set again and again at the median of its most spread
%   coordinate (in proportion to the chunks on either side), so that each
%   chunk is a compact region of the locations. CHUNKS is a 1 x COUNT cell
%   array of D x M_c matrices for dtShardEvaluate; COLUMNS{c} holds the
%   column numbers in LOCATIONS of chunk c's locations, in their order, so
%   that
%     values = dtShardEvaluate(shards, chunks, tol, ...);
%     v = zeros(1, M);
%     for c = 1:numel(chunks), v(columns{c}) = values{c}; end
%   puts the values back in the order of LOCATIONS.
%
%   Why: the tree methods share their work among nearby locations, so a
%   chunk of the whole's density of locations over a part of space costs
%   about its share of the whole's time, where a chunk of every k-th location
%   (the same space at a k-th of the density) costs more. The values are
%   those of any other split: each within tol of the exact value.
%
%   COUNT may not exceed M: every chunk holds at least one location.
%
%   Example
%     y = randn(2, 1000);
%     [chunks, columns] = dtSpatialChunks(y, 4);
%     isequal(sort([columns{:}]), 1:1000)     % every location once: 1
  if nargin ~= 2
    print_usage();
  end
  if ~isnumeric(locations) || ~isreal(locations) || ndims(locations) ~= 2
    error('densitytrees:badInput', 'dtSpatialChunks: locations must be a real D x M matrix');
  end
  if ~isnumeric(count) || ~isscalar(count) || ~isreal(count) || ~isfinite(count) || count < 1 ...
     || count ~= fix(count)
    error('densitytrees:badInput', 'dtSpatialChunks: count must be a positive whole number, got %s', ...
          mat2str(count));
  end
  if any(~isfinite(locations(:)))
    error('densitytrees:badInput', 'dtSpatialChunks: locations must be finite');
  end
  if count > size(locations, 2)
    error('densitytrees:badInput', 'dtSpatialChunks: %d chunks asked for %d locations', count, ...
          size(locations, 2));
  end
  columns = split(locations, 1:size(locations, 2), count);
  chunks = cellfun(@(cols) locations(:, cols), columns, 'UniformOutput', false);
end

function parts = split(x, cols, count)
  % count parts of cols, halved at the median of the most spread coordinate.
  if count == 1
    parts = {cols};
    return;
  end
  left = floor(count / 2);
  m = numel(cols);
  sub = x(:, cols);
  [~, d] = max(max(sub, [], 2) - min(sub, [], 2));
  [~, order] = sort(sub(d, :));
  % Each side keeps at least one location per chunk (m >= count here).
  cut = min(max(round(m * left / count), left), m - (count - left));
  parts = [split(x, cols(order(1:cut)), left), split(x, cols(order(cut + 1:end)), count - left)];
end

%!test
%! # Every location in exactly one chunk, chunks of about M / count, each
%! # chunk's columns those of its locations.
%! randn ('seed', 5);
%! y = randn (2, 1001);
%! [chunks, columns] = dtSpatialChunks (y, 4);
%! assert (sort ([columns{:}]), 1:1001);
%! assert (all (abs (cellfun (@numel, columns) - 1001 / 4) <= 1));
%! for c = 1:4
%!   assert (chunks{c}, y(:, columns{c}));
%! end
%!test
%! # Compact regions: on a line, each chunk is an interval of the sorted values.
%! y = rand (1, 400);
%! chunks = dtSpatialChunks (y, 5);
%! ranges = sortrows (cell2mat (cellfun (@(c) [min(c), max(c)], chunks', 'UniformOutput', false)));
%! assert (all (ranges(2:end, 1) > ranges(1:end - 1, 2)));
%!error <4 chunks asked for 3 locations> dtSpatialChunks (rand (2, 3), 4)
%!demo
%! # Four chunks of 2-D locations, each a compact part of the plane.
%! y = randn (2, 2000);
%! chunks = dtSpatialChunks (y, 4);
%! hold on;
%! for c = 1:4
%!   plot (chunks{c}(1, :), chunks{c}(2, :), '.');
%! end
%! hold off;  axis equal;  title ('dtSpatialChunks: 2000 locations in 4 chunks');
