function sources = dtSpatialShards(points, weights, bandwidth, count, varargin)
% DTSPATIALSHARDS  A density's points cut into shards that each hold a
%   compact region of space, as sources for dtShardBuild.
%   sources = dtSpatialShards(points, weights, bandwidth, count) cuts the
%   D x N matrix POINTS (with their 1 x N WEIGHTS and D x 1 or D x N
%   BANDWIDTH, as densityBuild takes them) into COUNT regions by a k-d split
%   balanced by weight: the set is halved again and again across its most
%   spread coordinate, at the point where the weight on either side is in
%   proportion to the shards there. SOURCES is a 1 x COUNT cell array of
%   structures with the fields "points", "weights", "bandwidth", "type",
%   "name" ('region1', ...) and "cell" (D x 2: the region's lower and upper
%   limits, -Inf and Inf at the outside; a point x belongs to it when
%   lower <= x < upper in every coordinate), for
%     shards = dtShardBuild(sources, ...);
%   dtShardBuild records in each shard its points' bounding box, total
%   weight and range of bandwidths, which dtShardEvaluate uses to evaluate a
%   shard only at the chunks where it can matter: a location far from a
%   region then skips its shard (see doc/cluster.md).
%
%   sources = dtSpatialShards(sample, sampleWeights, [], count, 'Reader', reader,
%   'Parts', P) finds the cut from a sample of the points (weights [] for
%   equal ones) for data no single process holds: each source then reads
%   the data on its worker, part by part (READER(k), k = 1 .. P, returns a
%   structure with the fields "points", "weights" and "bandwidth" of part k;
%   a function file on the workers' path or an anonymous function of one),
%   and keeps the points of its region. A source of that kind has the fields
%   "reader", "parts", "cell", "type" and "name".
%
%   sources = dtSpatialShards(..., 'Halo', true) also gives each region a
%   halo: copies of the other regions' points inside its cell widened by a
%   reach r_d in each dimension, in the field "halo" ("box": the widened
%   cell, D x 2; "points", "weights", "bandwidth" of the copies; "outside":
%   the "weight", "bandwidthLow", "bandwidthHigh" and "positive" of the
%   points beyond the box). The reach is where the kernels of the whole
%   weight, at that gap in one dimension and at none in the others, fall
%   below tol/8 of a density level (the bound dtShardEvaluate charges for
%   the points beyond a halo): 1/100 of the region's mean density over the
%   box of its points, on the scale of the whole's total weight, or the level
%   given as 'Halo', level. dtShardBuild then builds a second structure of
%   each region with its halo, and dtShardEvaluate evaluates a location
%   against that one structure wherever the bound of the points beyond it
%   allows (see doc/cluster.md, Halos). With 'Reader' the workers find the
%   copies as they read, and BANDWIDTH must be the largest bandwidth (D x 1),
%   from which the reach is found.
%
%   Options (name-value pairs)
%     'Type'    the kernel: 0 Gaussian (default), 1 Epanechnikov, 2 Laplacian
%     'Reader', 'Parts'  as above
%     'Halo'    false (default), true, or a density level, as above
%     'HaloLimit'  at most this many copies per point of a region in its
%               halo (default Inf): the reach is scaled down to fit, so that
%               a worker holds at most 1 + HaloLimit times its region's
%               points (counted on the points given, or the sample), and more
%               locations near a region's face are routed over the shards
%     'Tol'     the tolerance the halos are made for (default 1e-3); a call
%               at another tolerance keeps its guarantee, only the share of
%               locations that the halos cover changes
%
%   Example
%     x = [randn(3, 2e4), 4 + randn(3, 2e4)];  w = ones(1, 4e4) / 4e4;
%     shards = dtShardBuild(dtSpatialShards(x, w, 0.01 * ones(3, 1), 4));
%     [chunks, columns] = dtSpatialChunks(x(:, 1:1000), 8);
%     values = dtShardEvaluate(shards, chunks, 1e-3);
%
%   See also DTSHARDBUILD, DTSHARDEVALUATE, DTSPATIALCHUNKS, DENSITYBUILD.
  if nargin < 4
    error('densitytrees:badInput', 'dtSpatialShards takes points, weights, bandwidth, count and options');
  end
  options = nameValues(varargin, struct('Type', 0, 'Reader', [], 'Parts', 1, 'Halo', false, 'Tol', 1e-3, ...
                                        'HaloLimit', Inf));
  fromReader = ~isempty(options.Reader);
  halo = options.Halo;
  if ~(islogical(halo) || isnumeric(halo)) || ~isscalar(halo) || ~isreal(halo) || isnan(halo) ...
     || (~islogical(halo) && halo ~= 0 && ~(halo > 0 && isfinite(halo)))
    error('densitytrees:badInput', 'Halo: must be true, false or a positive density level');
  end
  tolHalo = options.Tol;
  if ~isnumeric(tolHalo) || ~isscalar(tolHalo) || ~isreal(tolHalo) || ~(tolHalo > 0) || ~isfinite(tolHalo)
    error('densitytrees:badInput', 'Tol: must be a positive tolerance');
  end
  withHalo = ~isequal(halo, false) && ~isequal(halo, 0);
  limit = options.HaloLimit;
  if ~isnumeric(limit) || ~isscalar(limit) || ~isreal(limit) || ~(limit >= 0)
    error('densitytrees:badInput', 'HaloLimit: must be a non-negative number (copies per point of a region)');
  end
  if ~isnumeric(points) || ~isreal(points) || ndims(points) ~= 2 || size(points, 2) < 1 ...
     || any(~isfinite(points(:)))
    error('densitytrees:badInput', 'points (argument 1): must be a real, finite D x N matrix with N >= 1');
  end
  [D, N] = size(points);
  if fromReader && isempty(weights)
    weights = ones(1, N);
  end
  if ~isnumeric(weights) || ~isreal(weights) || ~isequal(size(weights), [1, N]) || any(~isfinite(weights))
    error('densitytrees:badInput', 'weights (argument 2): must be a real, finite 1 x %d row (got %s)', N, ...
          mat2str(size(weights)));
  end
  if ~fromReader && (~isnumeric(bandwidth) || ~isreal(bandwidth) || size(bandwidth, 1) ~= D ...
                     || ~any(size(bandwidth, 2) == [1, N]))
    error('densitytrees:badInput', 'bandwidth (argument 3): must be a real %d x 1 or %d x %d matrix (got %s)', ...
          D, D, N, mat2str(size(bandwidth)));
  end
  if fromReader && withHalo && (~isnumeric(bandwidth) || ~isreal(bandwidth) || ~isequal(size(bandwidth), [D, 1]) ...
                                || any(~(bandwidth > 0)) || any(~isfinite(bandwidth)))
    error('densitytrees:badInput', ['bandwidth (argument 3): a halo of data read in parts needs the largest ' ...
                                    'bandwidth, a positive %d x 1 column (got %s)'], D, mat2str(size(bandwidth)));
  end
  if ~isnumeric(count) || ~isscalar(count) || ~isreal(count) || ~isfinite(count) || count < 1 ...
     || count ~= fix(count)
    error('densitytrees:badInput', 'count (argument 4): must be a positive whole number, got %s', mat2str(count));
  end
  if count > N
    error('densitytrees:badInput', 'count (argument 4): %d shards asked for %d points', count, N);
  end
  type = options.Type;
  if ~isnumeric(type) || ~isscalar(type) || ~any(type == [0 1 2])
    error('densitytrees:badInput', 'Type: must be 0 (Gaussian), 1 (Epanechnikov) or 2 (Laplacian)');
  end
  if fromReader
    parts = options.Parts;
    if ~isa(options.Reader, 'function_handle')
      error('densitytrees:badInput', 'Reader: must be a function handle, reader(k) returning part k');
    end
    if ~isnumeric(parts) || ~isscalar(parts) || ~isreal(parts) || ~isfinite(parts) || parts < 1 ...
       || parts ~= fix(parts)
      error('densitytrees:badInput', 'Parts: must be a positive whole number of parts');
    end
  end

  cells = split(points, abs(weights), 1:N, count, -inf(D, 1), inf(D, 1));
  boxes = cell(1, count);
  if withHalo
    boxes = haloBoxes(points, abs(weights), bandwidth, double(type), cells, halo, tolHalo, limit);
  end
  sources = cell(1, count);
  for k = 1:count
    name = sprintf('region%d', k);
    box = [cells{k}.lower, cells{k}.upper];
    if fromReader
      sources{k} = struct('reader', options.Reader, 'parts', double(parts), 'cell', box, 'type', double(type), ...
                          'name', name);
      if withHalo
        sources{k}.halo = struct('box', boxes{k});   % its points found on the worker
      end
    else
      cols = cells{k}.columns;
      bw = bandwidth;
      if size(bandwidth, 2) == N && N > 1
        bw = bandwidth(:, cols);
      end
      sources{k} = struct('points', points(:, cols), 'weights', weights(cols), 'bandwidth', bw, ...
                          'type', double(type), 'name', name, 'cell', box);
      if withHalo
        sources{k}.halo = haloOf(points, weights, bandwidth, boxes{k}, cols);
      end
    end
  end
end

function boxes = haloBoxes(x, w, bandwidth, type, cells, level, tol, limit)
  % Each region's cell widened in every dimension by the reach beyond which
  % the kernels of the whole weight fall below tol/8 of the density level
  % (the part of the tolerance that dtShardEvaluate leaves for the points
  % beyond a halo), by the bound it charges for them. The level is given, or
  % (Halo true) 1/100 of the region's mean density over the box of its
  % points, on the scale of the whole's total weight. Where the box would
  % hold more than LIMIT copies per point of the region (counted on X), the
  % reach is scaled down until it holds no more.
  [D, N] = size(x);
  total = sum(w);
  low = min(bandwidth, [], 2);
  high = max(bandwidth, [], 2);
  width = high;
  if type == 0
    width = sqrt(high);
  end
  boxes = cell(1, numel(cells));
  for k = 1:numel(cells)
    cols = cells{k}.columns;
    if islogical(level)
      extent = max(max(x(:, cols), [], 2) - min(x(:, cols), [], 2), width);
      at = 0.01 * sum(w(cols)) / max(total, realmin) / prod(extent);
    else
      at = level;
    end
    reach = haloReach(low, high, type, tol / 8 * at);
    boxes{k} = [cells{k}.lower - reach, cells{k}.upper + reach];
    if isfinite(limit)
      boxes{k} = limited(x, cells{k}, reach, limit * numel(cols));
    end
  end
end

function box = limited(x, cell, reach, most)
  % The cell widened by the largest share t of REACH (to 1/1000 of it) whose
  % box holds at most MOST points outside the cell.
  near = x(:, all(x >= cell.lower - reach & x < cell.upper + reach, 1));
  inCell = all(near >= cell.lower & near < cell.upper, 1);
  copies = @(t) nnz(all(near >= cell.lower - t * reach & near < cell.upper + t * reach, 1) & ~inCell);
  low = 0;
  high = 1;
  if copies(1) > most
    while high - low > 1e-3
      middle = (low + high) / 2;
      if copies(middle) > most
        high = middle;
      else
        low = middle;
      end
    end
    high = low;
  end
  box = [cell.lower - high * reach, cell.upper + high * reach];
end

function halo = haloOf(x, w, bandwidth, box, own)
  % The copies of the other regions' points inside BOX, and what bounds the
  % points beyond it: their weight, range of bandwidths and signs.
  N = size(x, 2);
  inside = all(x >= box(:, 1) & x < box(:, 2), 1);
  outside = ~inside;
  inside(own) = false;
  bw = bandwidth;
  beyond = bandwidth;
  if size(bandwidth, 2) == N && N > 1
    bw = bandwidth(:, inside);
    beyond = bandwidth(:, outside);
  end
  if isempty(beyond)
    beyond = bandwidth(:, 1);
  end
  halo = struct('box', box, 'points', x(:, inside), 'weights', w(inside), 'bandwidth', bw, ...
                'outside', struct('weight', sum(w(outside)), 'bandwidthLow', min(beyond, [], 2), ...
                                  'bandwidthHigh', max(beyond, [], 2), 'positive', all(w >= 0)));
end

function cells = split(x, w, cols, count, lower, upper)
  % COUNT cells of the columns COLS, each with its columns and limits.
  if count == 1
    cells = {struct('columns', cols, 'lower', lower, 'upper', upper)};
    return;
  end
  left = floor(count / 2);
  sub = x(:, cols);
  [~, d] = max(max(sub, [], 2) - min(sub, [], 2));
  [sorted, order] = sort(sub(d, :));
  weight = cumsum(w(cols(order)));
  if weight(end) > 0
    cut = find(weight >= weight(end) * left / count, 1);
  else
    cut = round(numel(cols) * left / count);
  end
  % Each side keeps at least one point per shard.
  cut = min(max(cut, left), numel(cols) - (count - left));
  % The limit lies between two distinct coordinates, so that a point's side
  % follows from the limit alone (x < limit: the lower side).
  limit = (sorted(cut) + sorted(cut + 1)) / 2;
  lowerSide = order(1:cut);
  upperSide = order(cut + 1:end);
  if sorted(cut) == sorted(cut + 1)
    inside = sorted < sorted(cut);
    if nnz(inside) >= left && nnz(~inside) >= count - left
      limit = sorted(cut);
      lowerSide = order(inside);
      upperSide = order(~inside);
    end
  end
  upperOfLower = upper;
  upperOfLower(d) = limit;
  lowerOfUpper = lower;
  lowerOfUpper(d) = limit;
  cells = [split(x, w, cols(lowerSide), left, lower, upperOfLower), ...
           split(x, w, cols(upperSide), count - left, lowerOfUpper, upper)];
end

%!test
%! # Every point in exactly one region, in its cell, the weights balanced;
%! # the routed sum over the shards within tol of the brute-force sum.
%! x = [randn(2, 400), 5 + randn(2, 400)];  w = ones(1, 800) / 800;  v = [0.02; 0.03];
%! warning('off', 'densitytrees:weightsNotNormalised', 'local');
%! sources = dtSpatialShards(x, w, v, 4);
%! assert(sum(cellfun(@(s) columns(s.points), sources)), 800);
%! assert(cellfun(@(s) sum(s.weights), sources), 0.25 * ones(1, 4), 1e-12);
%! for k = 1:4
%!   assert(all(all(sources{k}.points >= sources{k}.cell(:, 1) & sources{k}.points < sources{k}.cell(:, 2))));
%! end
%! y = [randn(2, 50), 5 + randn(2, 50)];
%! f = zeros(1, 100);
%! for j = 1:800
%!   f += w(j) * prod(exp(-(y - x(:, j)) .^ 2 ./ (2 * v)) ./ sqrt(2 * pi * v), 1);
%! end
%! values = dtShardEvaluate(dtShardBuild(sources), {y}, 1e-3);
%! assert(all(abs(values{1} - f) <= 1e-3 * f));

%!demo
%! # Four regions of two clusters; each location is evaluated against the
%! # region that holds it and the neighbours near enough to matter.
%! x = [randn(2, 2000), 5 + randn(2, 2000)];  w = ones(1, 4000) / 4000;
%! warning('off', 'densitytrees:weightsNotNormalised', 'local');
%! shards = dtShardBuild(dtSpatialShards(x, w, [0.02; 0.02], 4));
%! [chunks, columns] = dtSpatialChunks([randn(2, 500), 5 + randn(2, 500)], 4);
%! [values, info] = dtShardEvaluate(shards, chunks, 1e-3);
%! info.evaluated
