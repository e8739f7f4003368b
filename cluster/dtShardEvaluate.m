function [values, info] = dtShardEvaluate(shards, varargin)
% DTSHARDEVALUATE  A density split into shards, evaluated at locations split
%   into chunks, on the workers of an engine.
%   values = dtShardEvaluate(shards, chunks, tol) evaluates every shard at
%   every chunk with densityEvaluate, one task per (shard, chunk) pair, and
%   sums the values of each chunk over the shards. VALUES is a cell row with
%   one 1 x M_c row per chunk, in the chunk's order of locations.
%   values = dtShardEvaluate(shards, tol) is the leave-one-out form over the
%   shards: VALUES{s} holds, for each point of shard s in its input order,
%   the sum of every other point's kernel (of every shard) divided once by
%   (1 - w_i), w_i the point's weight on the scale of the whole.
%   [values, info] = dtShardEvaluate(...) also returns the figures of the
%   tasks: info.seconds(s, c) the time of densityEvaluate for shard s at chunk
%   c (leave-one-out: at shard c's points), info.memory(s, c) the largest
%   resident size of the worker process so far in kB (parcellfun keeps its
%   processes between calls), info.host{s, c} the worker (host:pid),
%   info.wall the time of the whole call.
%
%   Inputs
%     shards   what dtShardBuild returns, or a cell array of density
%              structures (each over a part of the points, weights on the
%              scale of the whole: the shards' weights sum to the whole's
%              total). A shard's values are multiplied by its field "scale".
%     chunks   a cell array of location sets, each a D x M matrix of
%              locations (one per column), a ball-tree structure, or a
%              function handle returning one of these, called on the worker
%              (for locations read there). One location set may be given
%              without the cell.
%     tol      relative tolerance, passed to densityEvaluate.
%
%   Options (name-value pairs after tol)
%     'Engine'           an engine from dtEngine (default: dtEngine('serial'))
%     'EvaluateOptions'  a cell array of further arguments for densityEvaluate,
%                        passed after the tolerance in every task
%
%   Accuracy: with non-negative weights every shard's value lies within
%   tol x (its exact value), so their sum lies within tol x (the exact sum):
%   |sum_s v_s - sum_s e_s| <= sum_s |v_s - e_s| <= tol * sum_s e_s. With one
%   shard of scale 1 and one chunk, the values are those of densityEvaluate,
%   bit for bit. See doc/cluster.md.
%
%   Errors: a task that fails on a worker ends the call with an error of
%   identifier densitytrees:workerFailed that names the shard and the chunk
%   and carries the worker's message (densitytrees:badInput when every
%   failure is one of input, such as a shard file that does not match the
%   identity its record keeps); no task is dropped silently. Ctrl-C ends
%   the call at the first interrupted task with densitytrees:interrupted,
%   ending the local engine's processes (see doc/cluster.md, Stopping).
%
%   Example
%     x = randn(3, 20000);  w = ones(1, 20000) / 20000;
%     shards = {densityBuild(x(:, 1:10000), w(1:10000), 0.01 * ones(3, 1)), ...
%               densityBuild(x(:, 10001:end), w(10001:end), 0.01 * ones(3, 1))};
%     chunks = {randn(3, 5000), randn(3, 5000)};
%     values = dtShardEvaluate(shards, chunks, 1e-3);            % this process
%     pkg load parallel
%     values = dtShardEvaluate(shards, chunks, 1e-3, 'Engine', dtEngine('local', 4));
%     loo = dtShardEvaluate(shards, 1e-3);                      % leave-one-out
%
%   See also DTSHARDBUILD, DTENGINE, DENSITYEVALUATE.
  started = tic;
  if nargin < 2
    error('densitytrees:badInput', 'dtShardEvaluate takes shards, [chunks,] tol and options');
  end
  shards = shardList(shards, 1);
  leaveOneOut = isnumeric(varargin{1}) && isscalar(varargin{1}) && ...
                (numel(varargin) == 1 || ischar(varargin{2}));
  if leaveOneOut
    tol = varargin{1};
    rest = varargin(2:end);
    tolArgument = 2;
  else
    if numel(varargin) < 2
      error('densitytrees:badInput', 'tol (argument 3): missing');
    end
    chunks = chunkList(varargin{1}, shards(1).D);
    tol = varargin{2};
    rest = varargin(3:end);
    tolArgument = 3;
  end
  if ~isnumeric(tol) || ~isscalar(tol) || ~isreal(tol) || isnan(tol)
    error('densitytrees:badInput', 'tol (argument %d): must be a real scalar', tolArgument);
  end
  options = nameValues(rest, struct('Engine', dtEngine('serial'), 'EvaluateOptions', {{}}));
  if ~iscell(options.EvaluateOptions)
    error('densitytrees:badInput', 'EvaluateOptions: must be a cell array of arguments for densityEvaluate');
  end
  S = numel(shards);

  if leaveOneOut
    if S == 1 && shards(1).scale == 1
      % One shard is the whole density: the plug-in's own leave-one-out.
      task = newTask('ownPoints', shards(1), [], tol, options, ...
                     sprintf('shard "%s" at its own points', shards(1).name));
      [results, info] = collect({task}, 1, 1, options.Engine);
      values = {results{1}.value};
      info.wall = toc(started);
      return;
    end
    % Pair (s, s): the shard's own leave-one-out sum, undivided; pair (t, s):
    % shard t at shard s's points.
    tasks = cell(S, S);
    for s = 1:S
      for t = 1:S
        if t == s
          tasks{t, s} = newTask('leaveOneOut', shards(s), [], tol, options, ...
                                sprintf('shard "%s" at its own points', shards(s).name));
        else
          tasks{t, s} = newTask('evaluate', shards(t), shards(s), tol, options, ...
                                sprintf('shard "%s" at the points of shard "%s"', shards(t).name, shards(s).name));
        end
      end
    end
    [results, info] = collect(tasks(:)', S, S, options.Engine);
    values = cell(1, S);
    for s = 1:S
      total = shards(s).scale * results{s, s}.value;
      for t = [1:s - 1, s + 1:S]
        total = total + scaled(shards(t).scale, results{t, s}.value);
      end
      values{s} = total ./ (1 - shards(s).scale * results{s, s}.weights);
    end
  else
    C = numel(chunks);
    tasks = cell(S, C);
    for c = 1:C
      for s = 1:S
        tasks{s, c} = newTask('evaluate', shards(s), chunks{c}, tol, options, ...
                              sprintf('shard "%s" at chunk %d', shards(s).name, c));
      end
    end
    [results, info] = collect(tasks(:)', S, C, options.Engine);
    values = cell(1, C);
    for c = 1:C
      % Summed in shard order, so the result does not depend on the engine.
      total = scaled(shards(1).scale, results{1, c}.value);
      for s = 2:S
        total = total + scaled(shards(s).scale, results{s, c}.value);
      end
      values{c} = total;
    end
  end
  info.wall = toc(started);
end

function v = scaled(scale, v)
  % A scale of 1 leaves the bits alone, so one whole shard gives the plug-in's values.
  if scale ~= 1
    v = scale * v;
  end
end

function task = newTask(kind, shard, locations, tol, options, name)
  task = struct('kind', kind, 'name', name, 'threads', options.Engine.threads, 'shard', shard, ...
                'locations', locations, 'tol', tol, 'options', {options.EvaluateOptions});
end

function [results, info] = collect(tasks, rows, cols, engine)
  flat = runTasks(engine, tasks);
  results = reshape(flat, rows, cols);
  info = struct('seconds', zeros(rows, cols), 'memory', zeros(rows, cols), 'host', {cell(rows, cols)}, ...
                'wall', NaN);
  for k = 1:numel(flat)
    info.seconds(k) = flat{k}.seconds;
    info.memory(k) = flat{k}.memory;
    info.host{k} = flat{k}.host;
  end
end

function chunks = chunkList(given, D)
  prefix = 'chunks (argument 2)';
  if ~iscell(given)
    given = {given};
  end
  if isempty(given)
    error('densitytrees:badInput', '%s: must hold at least one location set', prefix);
  end
  chunks = reshape(given, 1, []);
  for c = 1:numel(chunks)
    x = chunks{c};
    if isa(x, 'function_handle')
      continue;   % read on the worker, checked there
    elseif isnumeric(x)
      if ~isreal(x) || ndims(x) ~= 2 || size(x, 1) ~= D || size(x, 2) < 1
        error('densitytrees:badInput', '%s: chunk %d must be a real %d x M matrix with M >= 1 (got %s %s)', ...
              prefix, c, D, mat2str(size(x)), class(x));
      end
    elseif isstruct(x) && isscalar(x) && all(isfield(x, {'D', 'N', 'centers', 'perm'}))
      if ~isnumeric(x.D) || ~isscalar(x.D) || double(x.D) ~= D
        error('densitytrees:badInput', '%s: chunk %d has dimension %s, the shards have %d', prefix, c, ...
              mat2str(x.D), D);
      end
    else
      error('densitytrees:badInput', ...
            '%s: chunk %d must be a D x M matrix, a ball-tree structure or a function handle (got %s)', ...
            prefix, c, class(x));
    end
  end
end

%!shared x, w, bw, shards, exact
%! # A Gaussian density of 300 points in two shards, and its exact values at
%! # the points (every kernel) by a brute-force sum.
%! randn ('seed', 7);
%! x = randn (2, 300);  w = ones (1, 300) / 300;  bw = [0.1; 0.2];
%! sources = {struct('points', x(:, 1:120), 'weights', w(1:120), 'bandwidth', bw), ...
%!            struct('points', x(:, 121:end), 'weights', w(121:end), 'bandwidth', bw)};
%! shards = dtShardBuild (sources);
%! K = exp (-0.5 * ((x(1, :)' - x(1, :)).^2 / bw(1) + (x(2, :)' - x(2, :)).^2 / bw(2))) / (2 * pi * sqrt (prod (bw)));
%! exact = w * K;
%!test
%! # Values at two chunks of locations: the sum over the shards, within tol.
%! v = dtShardEvaluate (shards, {x(:, 1:100), x(:, 101:end)}, 1e-6);
%! assert ([v{:}], exact, 1e-6 * max (exact));
%!test
%! # Leave-one-out over the shards: each point's value without its own kernel,
%! # divided by 1 - w_i.
%! v = dtShardEvaluate (shards, 1e-6);
%! loo = (exact - w / (2 * pi * sqrt (prod (bw)))) ./ (1 - w);
%! assert ([v{:}], loo, 1e-6 * max (loo));
%!demo
%! # Two shards evaluated at four spatial chunks on the serial engine, the
%! # values put back in the locations' order.
%! x = randn (2, 4000);  w = ones (1, 4000) / 4000;
%! shards = dtShardBuild ({struct('points', x(:, 1:2000), 'weights', w(1:2000), 'bandwidth', [0.1; 0.1]), ...
%!                        struct('points', x(:, 2001:end), 'weights', w(2001:end), 'bandwidth', [0.1; 0.1])});
%! y = randn (2, 1000);
%! [chunks, columns] = dtSpatialChunks (y, 4);
%! [values, info] = dtShardEvaluate (shards, chunks, 1e-3);
%! f = zeros (1, 1000);
%! for c = 1:4, f(columns{c}) = values{c}; end
%! printf ('8 tasks in %.3f s; mean density at the locations %.4f\n', info.wall, mean (f));
