function result = dtShardWorker(task)
% DTSHARDWORKER  Runs one task of dtShardBuild or dtShardEvaluate on a worker.
%   result = dtShardWorker(task) is what parcellfun, netcellfun or parfor call
%   on the workers; it must be on the workers' path together with the
%   plug-ins. It never raises: a failure comes back in the result (fields
%   "ok", "message", "identifier") so that the engine keeps running and the
%   caller can report it with the task's name. Users call dtShardBuild and
%   dtShardEvaluate instead.
%
%   A task is a structure with the fields "kind" ('build', 'evaluate',
%   'ownPoints' or 'leaveOneOut'), "name", "threads" and the fields of its kind; the result
%   has "value" (the built shard or the values), "weights" (leave-one-out:
%   the shard's point weights in input order), "seconds" (the time of the
%   task's own work), "memory" (the largest resident size of the worker's
%   process so far, in kB; NaN where unknown) and "host".
%
%   See also DTSHARDBUILD, DTSHARDEVALUATE, DTENGINE.
  result = struct('ok', false, 'message', '', 'identifier', '', 'name', '', 'value', [], ...
                  'weights', [], 'seconds', NaN, 'memory', NaN, 'host', '');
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
        shard = loadShard(task.shard);
        locations = locationSet(task.locations, shard.D);
        started = tic;
        result.value = densityEvaluate(shard, locations, task.tol, task.options{:});
        result.seconds = toc(started);
      case 'ownPoints'
        shard = loadShard(task.shard);
        started = tic;
        result.value = densityEvaluate(shard, task.tol, task.options{:});
        result.seconds = toc(started);
      case 'leaveOneOut'
        [result.value, result.weights, result.seconds] = leaveOneOutSum(task);
      otherwise
        error('densitytrees:badInput', 'unknown task kind');
    end
    clear restore;
    result.memory = peakMemory();
    result.ok = true;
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
                 'N', double(density.N), 'weight', density.weights(1), 'scale', 1, 'checksum', '');
  if ~isempty(task.folder)
    shard.file = fullfile(task.folder, [task.shardName '.mat']);
    shard.checksum = shardChecksum(density);
    if exist('OCTAVE_VERSION', 'builtin')
      save('-binary', shard.file, 'density');
    else
      save(shard.file, 'density', '-v7.3');
    end
    shard.density = [];   % the structure stays in the file, not in the caller's memory
  end
end

function [undivided, weights, seconds] = leaveOneOutSum(task)
  % The plug-in divides each point's leave-one-out sum by (1 - w_i); the sum
  % over shards needs it undivided, so the division is multiplied back here
  % (one rounding, far below any tolerance) and done once, on the total.
  shard = loadShard(task.shard);
  N = double(shard.N);
  weights = zeros(1, N);
  weights(double(shard.perm(N + 1:2 * N)) + 1) = shard.weights(N + 1:2 * N);
  full = find(1 - weights == 0, 1);
  if ~isempty(full)
    error('densitytrees:badInput', ...
          ['point %d has weight 1 in its shard structure, so its leave-one-out sum cannot be ' ...
           'separated from the division by 1 - w; build the shard with weights on the scale of the whole'], full);
  end
  started = tic;
  value = densityEvaluate(shard, task.tol, task.options{:});
  seconds = toc(started);
  undivided = value .* (1 - weights);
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
  if isfield(shard, 'checksum') && ~isempty(shard.checksum) && ~strcmp(shardChecksum(density), shard.checksum)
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

function locations = locationSet(given, D)
  % A chunk is a D x M matrix of locations, a ball-tree structure, a function
  % that returns one of these on the worker, or a shard (its own points).
  if isa(given, 'function_handle')
    given = given();
  end
  if isstruct(given) && isfield(given, 'scale') && isfield(given, 'file')
    locations = loadShard(given);
  elseif isstruct(given)
    locations = given;
  elseif isnumeric(given) && isreal(given) && ndims(given) == 2
    if size(given, 1) ~= D || size(given, 2) < 1
      error('densitytrees:badInput', 'locations: must be a %d x M matrix with M >= 1 (got %d x %d)', D, ...
            size(given, 1), size(given, 2));
    end
    locations = ballTreeBuild(double(given), ones(1, size(given, 2)));
  else
    error('densitytrees:badInput', 'locations: must be a D x M matrix, a ball-tree structure or a function returning one');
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
  % The machine's name and, in Octave, the process id: which worker ran a task.
  [status, text] = system('hostname');
  if status == 0
    name = strtrim(text);
  else
    name = 'unknown';
  end
  if exist('OCTAVE_VERSION', 'builtin')
    name = sprintf('%s:%d', name, getpid());
  end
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
