function result = dtShardWorker(task)
% DTSHARDWORKER  Runs one task of dtShardBuild or dtShardEvaluate on a worker.
%   result = dtShardWorker(task) is what parcellfun, netcellfun or parfor call
%   on the workers; it must be on the workers' path together with the
%   plug-ins. It never raises: a failure comes back in the result (fields
%   "ok", "message", "identifier") so that the engine keeps running and the
%   caller can report it with the task's name. Users call dtShardBuild and
%   dtShardEvaluate instead.
%
%   A task is a structure with the fields "kind" ('build' or 'evaluate'),
%   "name", "threads" and the fields of its kind. An 'evaluate' task holds
%   one shard and a list of "items", each a location set ("kind" 'at', with
%   an optional logical "mask" of the locations to evaluate), the shard's
%   own points ('ownPoints', the plug-in's leave-one-out) or its undivided
%   leave-one-out sum ('leaveOneOut'), so that the worker loads the shard and
%   keeps its set-up once for all of them; a worker of another engine than
%   'serial' keeps only the shard at hand ("keepOne"): a new shard frees the
%   previous one and the plug-in's kept set-up. The result has "value" (the
%   built shard, or a cell of the items' values), "weights" (a cell: for
%   'leaveOneOut' items the shard's point weights in input order), "seconds"
%   (the time of the task's own work; per item for 'evaluate'), "memory" (the largest resident size
%   of the worker's process so far, in kB; NaN where unknown), "host" and
%   "failures" (the items that failed, each with its "name", "message" and
%   "identifier"; the other items are still evaluated). While it runs, the
%   task's "progressFile" (if any) exists, holding the worker's process id,
%   so that the caller can name the task a dying worker held.
%
%   See also DTSHARDBUILD, DTSHARDEVALUATE, DTENGINE.
  result = struct('ok', false, 'message', '', 'identifier', '', 'name', '', 'value', [], ...
                  'weights', [], 'seconds', NaN, 'memory', NaN, 'host', '', 'failures', {{}});
  progress = startProgress(task);  %#ok<NASGU> removes the task's progress file when cleared
  try
    result.name = task.name;
    result.host = hostName();
    if isfield(task, 'stopMarker') && ~isempty(task.stopMarker) && exist(task.stopMarker, 'file')
      error('densitytrees:interrupted', 'not run: the call was interrupted (Ctrl-C)');
    end
    restore = setThreads(task.threads);  %#ok<NASGU> restores the variable when cleared
    switch task.kind
      case 'build'
        [result.value, result.seconds] = buildShard(task);
      case 'evaluate'
        result = evaluateItems(task, result);
      otherwise
        error('densitytrees:badInput', 'unknown task kind');
    end
    clear restore;
    result.memory = peakMemory();
    result.ok = isempty(result.failures);
  catch err
    result.ok = false;
    result.value = [];
    result.message = err.message;
    result.identifier = err.identifier;
    result.memory = peakMemory();
    % An interrupted task leaves the call's stop marker, so that the caller
    % learns of it whatever the engine does with the result, and the tasks
    % still queued end at once.
    if strcmp(err.identifier, 'densitytrees:interrupted') && isfield(task, 'stopMarker') ...
       && ~isempty(task.stopMarker)
      fid = fopen(task.stopMarker, 'w');
      if fid >= 0
        fclose(fid);
      end
    end
  end
end

function [shard, seconds] = buildShard(task)
  source = task.source;
  if isa(source, 'function_handle')
    source = source();
  end
  if isstruct(source) && isscalar(source) && isfield(source, 'reader')
    source = regionPoints(source);
  end
  if ~isstruct(source) || ~isscalar(source) || ~all(isfield(source, {'points', 'weights', 'bandwidth'}))
    error('densitytrees:badInput', ...
          'source: must be a structure with the fields "points", "weights" and "bandwidth" (or a function returning one)');
  end
  type = 0;
  if isfield(source, 'type') && ~isempty(source.type)
    type = source.type;
  end
  points = source.points;
  if ~isnumeric(points) || ~isreal(points) || ndims(points) ~= 2 || size(points, 2) < 1
    error('densitytrees:badInput', 'source field "points": must be a real D x N matrix with at least one column');
  end
  % A shard holds its share of the weights, which sum to less than 1 by design.
  state = warning('off', 'densitytrees:weightsNotNormalised');
  restore = onCleanup(@() warning(state));
  started = tic;
  density = densityBuild(double(points), source.weights, source.bandwidth, type);
  seconds = toc(started);
  shard = struct('name', task.shardName, 'density', density, 'file', '', 'D', double(density.D), ...
                 'N', double(density.N), 'weight', density.weights(1), 'scale', 1, 'checksum', '', ...
                 'region', shardRegion(density), 'halo', []);
  [shard.density, shard.file, shard.checksum] = kept(density, task.folder, task.shardName);
  clear density;   % saved: only the file holds it now
  if isfield(source, 'halo') && ~isempty(source.halo)
    % The region's points and the copies of its neighbours' points near it,
    % as one structure: a location inside the halo's reach meets it alone.
    h = source.halo;
    n = size(points, 2);
    started = tic;
    density = densityBuild([double(points), double(h.points)], [source.weights, h.weights], ...
                           joinBandwidths({source.bandwidth, h.bandwidth}, [n, size(h.points, 2)]), type);
    seconds = seconds + toc(started);
    outside = h.outside;
    shard.halo = struct('density', [], 'file', '', 'checksum', '', 'N', double(density.N), ...
                        'weight', density.weights(1), 'box', h.box, ...
                        'outside', struct('box', h.box, 'weight', outside.weight, ...
                                          'bandwidthLow', outside.bandwidthLow, ...
                                          'bandwidthHigh', outside.bandwidthHigh, 'type', double(type), ...
                                          'positive', outside.positive && all(h.weights >= 0)));
    [shard.halo.density, shard.halo.file, shard.halo.checksum] = kept(density, task.folder, [task.shardName '.halo']);
  end
end

function [density, file, checksum] = kept(density, folder, name)
  % A built structure kept in the record, or saved to FOLDER/<name>.mat with
  % its checksum (the record then holds only the file's name).
  file = '';
  checksum = '';
  if isempty(folder)
    return;
  end
  file = fullfile(folder, [name '.mat']);
  checksum = shardChecksum(density);
  if exist('OCTAVE_VERSION', 'builtin')
    save('-binary', file, 'density');
  else
    save(file, 'density', '-v7.3');
  end
  density = [];   % the structure stays in the file, not in the caller's memory
end

function bandwidth = joinBandwidths(bandwidths, counts)
  % The bandwidths of sets of points put together: one column where every
  % set shares the same one, else one column per point.
  present = counts > 0;
  if ~any(present)
    bandwidth = bandwidths{1};
    return;
  end
  bandwidths = bandwidths(present);
  counts = counts(present);
  shared = cellfun(@(b) size(b, 2) == 1, bandwidths);
  if all(shared) && all(cellfun(@(b) isequal(b, bandwidths{1}), bandwidths))
    bandwidth = bandwidths{1};
    return;
  end
  for k = find(shared(:))'
    bandwidths{k} = repmat(bandwidths{k}, 1, counts(k));
  end
  bandwidth = [bandwidths{:}];
end

function source = regionPoints(region)
  % The points of a region of dtSpatialShards, read part by part with its
  % reader: only the region's points of each part are kept, and with a halo
  % the other points inside its box, with the weight, bandwidths and signs
  % of those beyond it.
  limits = region.cell;
  withHalo = isfield(region, 'halo') && ~isempty(region.halo);
  if withHalo
    box = region.halo.box;
    near = {};
    beyond = struct('weight', 0, 'bandwidthLow', inf(size(limits, 1), 1), 'bandwidthHigh', -inf(size(limits, 1), 1), ...
                    'positive', true);
  end
  kept = {};
  for k = 1:region.parts
    part = region.reader(k);
    if ~isstruct(part) || ~isscalar(part) || ~all(isfield(part, {'points', 'weights', 'bandwidth'}))
      error('densitytrees:badInput', ...
            'reader: part %d must be a structure with the fields "points", "weights" and "bandwidth"', k);
    end
    x = part.points;
    if ~isnumeric(x) || ~isreal(x) || ndims(x) ~= 2 || size(x, 1) ~= size(limits, 1) ...
       || numel(part.weights) ~= size(x, 2)
      error('densitytrees:badInput', ['reader: part %d must hold a real %d x n matrix of points and n ' ...
                                      'weights'], k, size(limits, 1));
    end
    inside = all(bsxfun(@ge, x, limits(:, 1)) & bsxfun(@lt, x, limits(:, 2)), 1);
    kept(end + 1, :) = pointsOf(part, inside);  %#ok<AGROW>
    if withHalo
      inBox = all(bsxfun(@ge, x, box(:, 1)) & bsxfun(@lt, x, box(:, 2)), 1);
      near(end + 1, :) = pointsOf(part, inBox & ~inside);  %#ok<AGROW>
      far = pointsOf(part, ~inBox);
      beyond.weight = beyond.weight + sum(far{2});
      if ~isempty(far{2})
        beyond.bandwidthLow = min(beyond.bandwidthLow, min(far{3}, [], 2));
        beyond.bandwidthHigh = max(beyond.bandwidthHigh, max(far{3}, [], 2));
      end
      beyond.positive = beyond.positive && all(part.weights(:) >= 0);
    end
  end
  counts = cellfun(@(x) size(x, 2), kept(:, 1));
  if sum(counts) == 0
    error('densitytrees:badInput', 'region "%s": no point of the data falls in it', region.name);
  end
  source = struct('points', [kept{:, 1}], 'weights', [kept{:, 2}], 'bandwidth', joinBandwidths(kept(:, 3)', counts'), ...
                  'type', region.type);
  if withHalo
    if beyond.weight == 0
      beyond.bandwidthLow = source.bandwidth(:, 1);   % nothing beyond: any range bounds it
      beyond.bandwidthHigh = source.bandwidth(:, 1);
    end
    counts = cellfun(@(x) size(x, 2), near(:, 1));
    source.halo = struct('box', box, 'points', [near{:, 1}], 'weights', [near{:, 2}], ...
                         'bandwidth', joinBandwidths(near(:, 3)', counts'), 'outside', beyond);
    if sum(counts) == 0
      source.halo.points = zeros(size(limits, 1), 0);
      source.halo.weights = zeros(1, 0);
      source.halo.bandwidth = source.bandwidth(:, 1);
    end
  end
end

function selected = pointsOf(part, mask)
  % The points, weights and bandwidths of a part at MASK.
  bw = part.bandwidth;
  if size(bw, 2) == size(part.points, 2) && size(part.points, 2) > 1
    bw = bw(:, mask);
  end
  selected = {part.points(:, mask), reshape(part.weights(mask), 1, []), bw};
end

function result = evaluateItems(task, result)
  % Every item of the task against its one shard; a failing item is recorded
  % and the others still run, so that the caller can name each failure.
  shard = evaluatedShard(task.shard, isfield(task, 'keepOne') && task.keepOne);
  given = evaluateOptions(task.options);
  logMode = given.log;
  n = numel(task.items);
  result.value = cell(1, n);
  result.weights = cell(1, n);
  result.seconds = zeros(1, n);
  for i = 1:n
    item = task.items(i);
    try
      switch item.kind
        case 'at'
          locations = locationSet(item.locations, shard.D, item.mask);
          options = task.options;
          if isfield(item, 'absTol') && item.absTol > 0
            % The item's share of what the caller's lower bound allows, added
            % to the share of the caller's own 'AbsTol'.
            options = [given.rest, {'AbsTol', given.absTol + item.absTol}];
          end
          started = tic;
          result.value{i} = densityEvaluate(shard, locations, item.tol, options{:});
        case 'ownPoints'
          started = tic;
          result.value{i} = densityEvaluate(shard, item.tol, task.options{:});
        case 'leaveOneOut'
          started = tic;
          [result.value{i}, result.weights{i}] = leaveOneOutSum(shard, item.tol, task.options, logMode);
        otherwise
          error('densitytrees:badInput', 'unknown item kind');
      end
      result.seconds(i) = toc(started);
    catch err
      if strcmp(err.identifier, 'densitytrees:interrupted') || strcmp(err.identifier, 'Octave:interrupt')
        rethrow(err);
      end
      result.failures{end + 1} = struct('name', item.name, 'message', err.message, 'identifier', err.identifier);
    end
  end
  if ~isempty(result.failures)
    result.message = result.failures{1}.message;
    result.identifier = result.failures{1}.identifier;
  end
end

function [undivided, weights] = leaveOneOutSum(shard, tol, options, logMode)
  % The plug-in divides each point's leave-one-out sum by (1 - w_i); the sum
  % over shards needs it undivided, so the division is multiplied back here
  % (one rounding, far below any tolerance; in the log, log(1 - w_i) added)
  % and done once, on the total.
  N = double(shard.N);
  weights = zeros(1, N);
  weights(double(shard.perm(N + 1:2 * N)) + 1) = shard.weights(N + 1:2 * N);
  full = find(1 - weights == 0, 1);
  if ~isempty(full)
    error('densitytrees:badInput', ...
          ['point %d has weight 1 in its shard structure, so its leave-one-out sum cannot be ' ...
           'separated from the division by 1 - w; build the shard with weights on the scale of the whole'], full);
  end
  value = densityEvaluate(shard, tol, options{:});
  if logMode
    undivided = value + log1p(-weights);
  else
    undivided = value .* (1 - weights);
  end
end

function density = evaluatedShard(shard, keepOne)
  % The task's shard. A worker that keeps one shard keeps the last one it
  % loaded (checked when it was loaded) for the next task of the same shard,
  % and on a new shard lets the previous one and the plug-in's kept set-up
  % go, so that it never holds more than the shard at hand.
  persistent key kept
  here = sprintf('%s|%s|%s|%d|%d', shard.name, shard.file, shard.checksum, shard.D, shard.N);
  if keepOne && ischar(key) && strcmp(key, here)
    if isempty(shard.density) && ~isempty(kept)
      density = kept;
      return;
    end
  elseif keepOne && ischar(key)
    kept = [];
    clear('densityEvaluate');
  end
  density = loadShard(shard);
  if keepOne
    key = here;
    if isempty(shard.density)
      kept = density;
    else
      kept = [];
    end
  end
end

function density = loadShard(shard)
  % The density of a shard, checked against the identity its record keeps:
  % its dimension and number of points, and for a file the checksum written
  % when it was saved, so that a replaced file or an edited record is
  % refused rather than used.
  if ~isempty(shard.density)
    density = shard.density;
    checkIdentity(shard, density, 'structure');
    return;
  end
  if ~exist(shard.file, 'file')
    error('densitytrees:badInput', 'shard file "%s" cannot be read on host %s', shard.file, hostName());
  end
  stored = struct();
  try
    stored = load(shard.file, 'density');
  catch
  end
  if ~isstruct(stored) || ~isfield(stored, 'density')
    error('densitytrees:badInput', 'shard "%s": file "%s" holds no variable "density"', shard.name, shard.file);
  end
  density = stored.density;
  checkIdentity(shard, density, sprintf('file "%s"', shard.file));
  if ~isfield(shard, 'checksum') || isempty(shard.checksum)
    error('densitytrees:badInput', ['shard "%s": its record has no "checksum", so the density in file "%s" ' ...
                                    'cannot be checked'], shard.name, shard.file);
  end
  if ~strcmp(shardChecksum(density), shard.checksum)
    error('densitytrees:badInput', ...
          ['shard "%s": the density in file "%s" is not the one saved for this shard (its checksum ' ...
           'differs); the file was replaced or changed'], shard.name, shard.file);
  end
end

function checkIdentity(shard, density, where)
  if ~isstruct(density) || ~isscalar(density) || ~all(isfield(density, {'D', 'N'})) ...
     || ~isnumeric(density.D) || ~isscalar(density.D) || ~isnumeric(density.N) || ~isscalar(density.N)
    error('densitytrees:badInput', 'shard "%s": the %s does not hold a density structure', shard.name, where);
  end
  if double(density.D) ~= shard.D || double(density.N) ~= shard.N
    error('densitytrees:badInput', ...
          ['shard "%s": the density in its %s has D = %d and N = %d, but the shard record says D = %g and ' ...
           'N = %g; the record was edited or the density replaced'], shard.name, where, double(density.D), ...
          double(density.N), shard.D, shard.N);
  end
end

function locations = locationSet(given, D, mask)
  % A chunk is a D x M matrix of locations, a ball-tree structure, a function
  % that returns one of these on the worker, or a shard (its own points).
  % MASK, where not empty, keeps the locations it marks (in the set's input
  % order), built into a tree of their own.
  if isa(given, 'function_handle')
    given = given();
  end
  if isstruct(given) && isfield(given, 'scale') && isfield(given, 'file')
    given = loadShard(given);
  end
  if isstruct(given)
    locations = given;
    if ~isempty(mask)
      if ~all(isfield(given, {'N', 'centers', 'perm'}))
        error('densitytrees:badInput', 'locations: must be a ball-tree structure');
      end
      N = double(given.N);
      points = zeros(size(given.centers, 1), N);
      points(:, double(given.perm(N + 1:2 * N)) + 1) = given.centers(:, N + 1:2 * N);
      given = points;
    end
  end
  if isnumeric(given) && isreal(given) && ndims(given) == 2
    if size(given, 1) ~= D || size(given, 2) < 1
      error('densitytrees:badInput', 'locations: must be a %d x M matrix with M >= 1 (got %d x %d)', D, ...
            size(given, 1), size(given, 2));
    end
    if ~isempty(mask)
      given = given(:, mask);
    end
    locations = ballTreeBuild(double(given), ones(1, size(given, 2)));
  elseif ~isstruct(given)
    error('densitytrees:badInput', 'locations: must be a D x M matrix, a ball-tree structure or a function returning one');
  end
end

function progress = startProgress(task)
  % The task's progress file exists while the task runs: a worker that dies
  % leaves it, and the caller names the task.
  progress = [];
  if isstruct(task) && isfield(task, 'progressFile') && ~isempty(task.progressFile)
    fid = fopen(task.progressFile, 'w');
    if fid >= 0
      % The worker's process id, so that the caller can tell a worker that
      % died in this task from one that died between tasks.
      fprintf(fid, '%d', getpid());
      fclose(fid);
      file = task.progressFile;
      progress = onCleanup(@() delete(file));
    end
  end
end

function restore = setThreads(threads)
  % The plug-ins read DENSITYTREES_THREADS at every call; the previous value
  % comes back when the returned object is cleared.
  restore = [];
  if isempty(threads)
    return;
  end
  previous = getenv('DENSITYTREES_THREADS');
  setenv('DENSITYTREES_THREADS', sprintf('%d', threads));
  restore = onCleanup(@() setenv('DENSITYTREES_THREADS', previous));
end

function kB = peakMemory()
  kB = NaN;
  fid = fopen('/proc/self/status', 'r');
  if fid < 0
    return;
  end
  text = fread(fid, Inf, 'char=>char')';
  fclose(fid);
  found = regexp(text, 'VmHWM:\s*(\d+)', 'tokens', 'once');
  if ~isempty(found)
    kB = str2double(found{1});
  end
end

function name = hostName()
  % The machine's name and, in Octave, the process id: which worker ran a task
  % (asked once per process: a shell per task costs more than a small task).
  persistent known
  if ischar(known)
    name = known;
    return;
  end
  [status, text] = system('hostname');
  if status == 0
    name = strtrim(text);
  else
    name = 'unknown';
  end
  if exist('OCTAVE_VERSION', 'builtin')
    name = sprintf('%s:%d', name, getpid());
  end
  known = name;
end

%!test
%! # A task that fails comes back as a result naming the failure; it never raises.
%! r = dtShardWorker (struct ('kind', 'nonsense', 'name', 'x', 'threads', 1));
%! assert (r.ok, false);
%! assert (r.identifier, 'densitytrees:badInput');
%! assert (r.name, 'x');
%!demo
%! # What a worker answers for a task it cannot run (users call dtShardBuild
%! # and dtShardEvaluate, which hand tasks to the workers).
%! result = dtShardWorker (struct ('kind', 'nonsense', 'name', 'example', 'threads', 1))
