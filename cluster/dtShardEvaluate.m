function [values, info] = dtShardEvaluate(shards, varargin)
% DTSHARDEVALUATE  A density split into shards, evaluated at locations split
%   into chunks, on the workers of an engine.
%   values = dtShardEvaluate(shards, chunks, tol) evaluates the shards at
%   the chunks with densityEvaluate on the workers (a task is one shard at a
%   run of chunks, so that a worker loads the shard and keeps its set-up
%   once for them) and sums the values of each chunk over the shards. VALUES is a cell row with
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
%   info.evaluated(s, c) the share of chunk c's locations (leave-one-out:
%   of shard c's points) at which shard s was evaluated (1 everywhere
%   without routing; 0 where the shard was skipped), info.wall the time of
%   the whole call; with halos also info.routed (see Halos).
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
%                        passed after the tolerance in every task. The shards
%                        are evaluated with 'Method', 'series' unless these
%                        name a 'Method' (the same guarantee as 'bounds',
%                        within tol x the exact value, in far less time). With
%                        'Log', true the values are log-densities, the
%                        shards' values summed in the log domain (log-sum-exp);
%                        an 'AbsTol' is shared out equally among the shards.
%     'Route'            true (default): a shard whose value at a location is
%                        bounded below what the tolerance allows is not
%                        evaluated there (see Routing); false: every shard at
%                        every location.
%
%   Routing: a shard that knows its region (dtShardBuild records it; shards
%   given as density structures have it computed) is evaluated only where it
%   can matter. The bound of shard s at a location y is its weight times its
%   kernel's largest value at the distance from y to the box of its points
%   (for leave-one-out, from the box of the points' own shard; chunks read
%   on the workers are not routed). With tol' = 7/8 tol: first every
%   location is evaluated at tol' against the shard of largest bound there
%   (leave-one-out: each point against its own shard) and the shards whose
%   bound exceeds tol/8 x the sum of all bounds there (they could never be
%   skipped); the value found, divided by (1 + tol'), is a lower bound L(y)
%   of the exact value. Then the other shards, smallest bound first, are
%   skipped at y while their bounds add up to at most tol/16 x L(y); the
%   rest are evaluated there at tol' with an 'AbsTol' of 1/(S - 1) of the
%   smallest tol/16 x L(y) among those locations. So every value stays
%   within tol x (exact value) + AbsTol. Routing needs non-negative weights
%   in every shard and tol > 0 (in the log the skipped bounds take the whole
%   tol/8); otherwise, and at a chunk where no shard can be skipped at 9 in
%   10 of its locations, every shard is evaluated everywhere at tol, as with
%   'Route', false.
%
%   Halos: where every shard has a halo (dtSpatialShards, 'Halo'; all the
%   regions of one cut, so that each halo's weight and the weight beyond it
%   add up to the shards' total) and the routing applies, each location is evaluated at tol' against the one
%   halo structure (the shard's points and the copies of its neighbours'
%   near it) whose points beyond are bounded least there, in one task per
%   shard with its locations of every chunk (the only pass where the halos
%   cover every location). The points beyond the halo's box are bounded by their weight
%   times the kernel's largest value at the gap from the location to the
%   box in one dimension and at none in the others (and at most by the
%   other shards' bounds); where that bound is at most (tol - tol') x the
%   lower bound L(y) the value gives, the location is done. The others (far
%   tails, locations near the edge of a halo) are routed over the shards'
%   own structures as above, evaluated anew there at tol' (one task per
%   shard; a shard asked at fewer locations than a thousandth of its points
%   by the bounds method, which builds no set-up, unless the options name a
%   method). info.routed(c)
%   is the share of chunk c's locations that were, info.passes the wall
%   times of the two passes (the second 0 where none was needed). Leave-one-out and chunks
%   read on the workers use the shards' own structures, without halos.
%
%   Accuracy: with non-negative weights every shard's value lies within
%   tol x (its exact value), so their sum lies within tol x (the exact sum):
%   |sum_s v_s - sum_s e_s| <= sum_s |v_s - e_s| <= tol * sum_s e_s. With one
%   shard of scale 1 and one chunk, the values are those of densityEvaluate
%   with the same options ('Method', 'series' unless another is named), bit
%   for bit. See doc/cluster.md.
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
%   See also DTSHARDBUILD, DTSPATIALSHARDS, DTSPATIALCHUNKS, DTENGINE, DENSITYEVALUATE.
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
  options = nameValues(rest, struct('Engine', dtEngine('serial'), 'EvaluateOptions', {{}}, 'Route', true));
  if ~iscell(options.EvaluateOptions)
    error('densitytrees:badInput', 'EvaluateOptions: must be a cell array of arguments for densityEvaluate');
  end
  if ~(islogical(options.Route) || isnumeric(options.Route)) || ~isscalar(options.Route)
    error('densitytrees:badInput', 'Route: must be true or false');
  end
  S = numel(shards);
  plan = struct('engine', options.Engine, 'options', {options.EvaluateOptions}, 'log', false, 'tol', tol, ...
                'perShard', false, 'fewBounds', false);
  evaluation = evaluateOptions(options.EvaluateOptions);
  plan.log = evaluation.log;
  if S > 1 && evaluation.absTol > 0
    % Each shard's error may reach its AbsTol: S shares add up to the one asked.
    plan.options = [evaluation.rest, {'AbsTol', evaluation.absTol / S}];
  end
  plan.defaultMethod = ~evaluation.method;
  if plan.defaultMethod
    % The series method by default: the same guarantee as the bounds
    % method's, much sooner on large shards.
    plan.options = [{'Method', 'series'}, plan.options];
  end

  if leaveOneOut && S == 1 && shards(1).scale == 1
    % One shard is the whole density: the plug-in's own leave-one-out.
    item = newItem('ownPoints', [], [], tol, sprintf('shard "%s" at its own points', shards(1).name));
    [results, info] = runItems(plan, shards, {item}, 1, 1);
    values = {results{1, 1}.value};
    info.evaluated = 1;
    info.wall = toc(started);
    return;
  end

  % The targets: the chunks, or (leave-one-out) the shards' own points.
  if leaveOneOut
    T = S;
    targets = num2cell(shards);
  else
    T = numel(chunks);
    targets = chunks;
  end
  route = options.Route && S > 1 && tol > 0 ...
          && all(arrayfun(@(sh) ~isempty(sh.region) && sh.region.positive, shards));
  evaluationTol = tol * 7 / 8;   % the rest, tol / 8, is charged by the shards skipped
  if route && ~leaveOneOut && haloed(shards) && ~any(cellfun(@(c) isempty(chunkPoints(c)), targets))
    [values, info] = haloEvaluate(plan, shards, targets, tol, evaluationTol);
    info.wall = toc(started);
    return;
  end
  [first, bounds] = firstPass(shards, targets, route, leaveOneOut, tol - evaluationTol);
  tolAt = repmat(evaluationTol, 1, T);
  tolAt(cellfun(@isempty, bounds)) = tol;   % targets where nothing is routed

  % First pass: each location against the shard of largest bound there (its
  % own shard for leave-one-out) and the shards that cannot be skipped;
  % without routing every shard everywhere.
  items = cell(S, T);
  for t = 1:T
    for s = 1:S
      if ~isequal(first{s, t}, false)
        items{s, t} = pairItem(shards, targets, s, t, first{s, t}, tolAt(t), leaveOneOut);
      end
    end
  end
  [results, info] = runItems(plan, shards, items, S, T);
  values = cell(1, T);
  divisors = cell(1, T);
  done = cell(1, T);
  for t = 1:T
    for s = find(~cellfun(@isempty, items(:, t)))'
      values{t} = addShard(values{t}, shards(s).scale, results{s, t}.value, first{s, t}, plan.log);
      if leaveOneOut && s == t
        divisors{t} = 1 - shards(t).scale * results{s, t}.weights;
      end
    end
    done{t} = false(S, numel(values{t}));
    for s = find(~cellfun(@isempty, items(:, t)))'
      if isempty(first{s, t})
        done{t}(s, :) = true;
      else
        done{t}(s, :) = first{s, t};
      end
    end
  end
  info.evaluated = cellfun(@(d) mean(d, 2), done, 'UniformOutput', false);
  info.evaluated = [info.evaluated{:}];

  % Second pass: at each location the shards left, in order of their bounds
  % there, smallest first, are skipped while the skipped bounds add up to at
  % most tol/16 x (a lower bound of the value found); the others are evaluated.
  items = cell(S, T);
  masks = cell(S, T);
  for t = find(~cellfun(@isempty, bounds))
    bound = bounds{t};
    M = numel(values{t});
    if size(bound, 2) == 1
      bound = repmat(bound, 1, M);
    end
    bound(done{t}) = Inf;   % evaluated already: never among the skipped
    if plan.log
      lowerBound = values{t} - evaluationTol;
    else
      lowerBound = log(values{t}) - log1p(evaluationTol);
    end
    % What may be left out at each location: (tol - the evaluation's) x the
    % lower bound. Of it, the skipped bounds take half, and the shards
    % evaluated there share the other half as an absolute error (in the log
    % the plug-in takes no 'AbsTol': the skipped bounds take it all).
    budget = log(tol - evaluationTol) + lowerBound;
    if ~plan.log
      budget = budget + log(0.5);
    end
    needed = unskipped(bound, budget) & ~done{t};
    for s = find(any(needed, 2))'
      masks{s, t} = needed(s, :);
      items{s, t} = pairItem(shards, targets, s, t, masks{s, t}, evaluationTol, leaveOneOut);
      if ~plan.log
        items{s, t}.absTol = exp(min(budget(masks{s, t}))) / (S - 1);
      end
      info.evaluated(s, t) = info.evaluated(s, t) + mean(masks{s, t});
    end
  end
  [values, info] = secondPass(plan, shards, items, masks, values, info);
  if leaveOneOut
    for t = 1:T
      if plan.log
        values{t} = values{t} - log(divisors{t});
      else
        values{t} = values{t} ./ divisors{t};
      end
    end
  end
  info.wall = toc(started);
end

function yes = haloed(shards)
  % Every shard has a halo of non-negative weights, and each halo is one of
  % these shards': its weight and the weight beyond it add up to the shards'
  % total, on one scale (a subset of the regions, or shards of another cut,
  % would have a halo of points that are not theirs: they are routed over
  % their own structures instead).
  yes = all(arrayfun(@(sh) ~isempty(sh.halo) && isfield(sh.halo, 'weight') && sh.halo.outside.positive, shards)) ...
        && all([shards.scale] == shards(1).scale);
  if yes
    total = sum([shards.weight]);
    whole = arrayfun(@(sh) sh.halo.weight + sh.halo.outside.weight, shards);
    yes = all(abs(whole - total) <= 1e-9 * total);
  end
end

function [values, info] = haloEvaluate(plan, shards, chunks, tol, evaluationTol)
  % Shards with halos: each location is evaluated at tol' against the one
  % shard whose halo leaves the least beyond it there, in one task per shard
  % (its locations of every chunk together), so that a worker loads each
  % shard and builds its set-up once. The points beyond that halo are
  % bounded by its weight times the kernel at the gap to the halo's box
  % (haloBound; at most also the other shards' bounds at their boxes, which
  % hold them); where that bound fits (tol - tol') x the lower bound the
  % value gives, the location is done. Elsewhere (far tails, locations near
  % a halo's edge) it is routed over the shards themselves, without their
  % halos, as without halos: the shards whose bounds do not fit tol/16 x the
  % lower bound evaluated at tol' with an 'AbsTol' of 1/S of it (in the log
  % the bounds take the whole tol/8).
  S = numel(shards);
  T = numel(chunks);
  points = cellfun(@chunkPoints, chunks, 'UniformOutput', false);
  owner = cell(1, T);
  beyond = cell(1, T);
  boxBounds = cell(1, T);
  for t = 1:T
    y = points{t};
    M = size(y, 2);
    box = zeros(S, M);
    for s = 1:S
      box(s, :) = log(shards(s).scale) + logKernelBound(shards(s).region, y, y);
    end
    others = othersSum(box);
    missed = zeros(S, M);
    for s = 1:S
      missed(s, :) = min(log(shards(s).scale) + haloBound(shards(s).halo.outside, y), others(s, :));
    end
    [beyond{t}, owner{t}] = min(missed, [], 1);
    boxBounds{t} = box;
  end

  % One pass: every location against its owner's halo structure.
  items = cell(S, 1);
  gathered = cell(S, 1);
  views = shards;
  for s = 1:S
    views(s).density = shards(s).halo.density;
    views(s).file = shards(s).halo.file;
    views(s).checksum = shards(s).halo.checksum;
    views(s).N = shards(s).halo.N;
    at = arrayfun(@(t) find(owner{t} == s), 1:T, 'UniformOutput', false);
    present = find(~cellfun(@isempty, at));
    if isempty(present)
      continue;
    end
    gathered{s} = struct('chunks', present, 'columns', {at(present)});
    locations = cell2mat(arrayfun(@(t) points{t}(:, at{t}), present, 'UniformOutput', false));
    items{s} = newItem('at', locations, [], evaluationTol, sprintf('shard "%s" with its halo at chunk%s %s', ...
                       shards(s).name, plural(numel(present)), strjoin(arrayfun(@num2str, present, ...
                       'UniformOutput', false), ', ')));
  end
  passStarted = tic;
  [results, first] = runItems(plan, views, items, S, 1);
  values = cell(1, T);
  info = struct('seconds', zeros(S, T), 'memory', zeros(S, T), 'host', {cell(S, T)}, 'wall', NaN, ...
                'evaluated', zeros(S, T), 'routed', zeros(1, T), 'passes', [toc(passStarted), 0]);
  for t = 1:T
    values{t} = zeros(1, size(points{t}, 2));
  end
  for s = find(~cellfun(@isempty, items))'
    v = results{s, 1}.value;
    at = 0;
    total = sum(cellfun(@numel, gathered{s}.columns));
    for k = 1:numel(gathered{s}.chunks)
      t = gathered{s}.chunks(k);
      cols = gathered{s}.columns{k};
      part = v(at + 1:at + numel(cols));
      at = at + numel(cols);
      if plan.log
        values{t}(cols) = part + log(shards(s).scale);
      else
        values{t}(cols) = shards(s).scale * part;
      end
      info.seconds(s, t) = first.seconds(s, 1) * numel(cols) / total;
      info.memory(s, t) = first.memory(s, 1);
      info.host{s, t} = first.host{s, 1};
      info.evaluated(s, t) = numel(cols) / numel(values{t});
    end
  end

  % Where the halo's bound does not fit, the routing over the shards.
  items = cell(S, T);
  masks = cell(S, T);
  for t = 1:T
    if plan.log
      lowerBound = values{t} - evaluationTol;
    else
      lowerBound = log(values{t}) - log1p(evaluationTol);
    end
    routed = beyond{t} > log(tol - evaluationTol) + lowerBound;
    info.routed(t) = mean(routed);
    if ~any(routed)
      continue;
    end
    where = find(routed);
    budget = log(tol - evaluationTol) + lowerBound(where);
    if ~plan.log
      budget = budget + log(0.5);
    end
    needed = unskipped(boxBounds{t}(:, where), budget);
    for s = find(any(needed, 2))'
      masks{s, t} = false(1, numel(values{t}));
      masks{s, t}(where(needed(s, :))) = true;
      items{s, t} = pairItem(shards, chunks, s, t, masks{s, t}, evaluationTol, false);
      if ~plan.log
        items{s, t}.absTol = exp(min(budget(needed(s, :)))) / S;
      end
      info.evaluated(s, t) = info.evaluated(s, t) + mean(masks{s, t});
    end
    if plan.log
      values{t}(routed) = -Inf;
    else
      values{t}(routed) = 0;
    end
  end
  passStarted = tic;
  % One task per shard here too (a worker loads each shard it is given
  % once), and a shard asked at few locations (the far tails) is evaluated
  % by the bounds method, which builds no set-up over its points first.
  second = plan;
  second.perShard = true;
  second.fewBounds = plan.defaultMethod;
  [values, info] = secondPass(second, shards, items, masks, values, info);
  info.passes(2) = toc(passStarted);
end

function [values, info] = secondPass(plan, shards, items, masks, values, info)
  % The items of a second pass run, and their values added to the targets'
  % at their masks; their times added to the first pass's.
  if ~any(~cellfun(@isempty, items(:)))
    return;
  end
  [S, T] = size(items);
  [second, secondInfo] = runItems(plan, shards, items, S, T);
  for t = 1:T
    for s = find(~cellfun(@isempty, items(:, t)))'
      values{t} = addShard(values{t}, shards(s).scale, second{s, t}.value, masks{s, t}, plan.log);
    end
  end
  info.seconds = info.seconds + secondInfo.seconds;
  info.memory = max(info.memory, secondInfo.memory);
  for k = find(~cellfun(@isempty, secondInfo.host(:)))'
    info.host{k} = secondInfo.host{k};
  end
end

function others = othersSum(bound)
  % others(s, y): an upper bound of the log of the sum over the rows other
  % than s of exp(bound(:, y)), from one sum of all rows: the row's own term
  % taken away, plus 4 eps of the whole for the rounding of that difference,
  % so that it never falls below the exact sum; -Inf where every term is.
  largest = max(bound, [], 1);
  finite = isfinite(largest);
  terms = zeros(size(bound));
  terms(:, finite) = exp(bound(:, finite) - largest(finite));
  total = sum(terms, 1);
  rest = max(total - terms, 0) + 4 * eps * total;
  others = log(rest) + largest;
  others(:, ~finite) = -Inf;
end

function s = plural(n)
  s = '';
  if n > 1
    s = 's';
  end
end

function needed = unskipped(bound, allowed)
  % needed(s, y): shard s must be evaluated at location y. BOUND (S x M) holds
  % the log of each shard's bound at each location, ALLOWED (1 x M) the log
  % of what may be skipped there; at each location the shards are skipped in
  % order of bound, smallest first, while their bounds' sum fits.
  [S, M] = size(bound);
  [sorted, order] = sort(bound, 1);
  total = sorted(1, :);
  skipped = zeros(1, M);
  fits = total <= allowed;
  skipped(fits) = 1;
  for j = 2:S
    largest = max(total, sorted(j, :));
    finite = isfinite(largest);
    next = largest;
    next(finite) = largest(finite) + log(exp(total(finite) - largest(finite)) + exp(sorted(j, finite) - largest(finite)));
    total = next;
    fits = fits & total <= allowed;
    skipped(fits) = j;
  end
  needed = false(S, M);
  for j = 1:S
    needed(sub2ind([S, M], order(j, :), 1:M)) = j > skipped;
  end
end

function [first, bounds] = firstPass(shards, targets, route, leaveOneOut, share)
  % first{s, t}: where shard s is evaluated at target t in the first pass
  % ([] at every location, false nowhere, else a logical mask of the
  % locations): at each location the shard of largest bound (leave-one-out:
  % the points' own shard) and those that cannot be skipped; bounds{t}: the
  % log of each shard's bound at target t, S x M (one per location) where
  % the caller knows the locations, S x 1 (at the target's box) for a
  % shard's own points, [] where nothing is routed (and the first pass is
  % every shard everywhere).
  S = numel(shards);
  T = numel(targets);
  first = repmat({[]}, S, T);
  bounds = cell(1, T);
  if ~route
    return;
  end
  for t = 1:T
    if leaveOneOut
      % Every point against its own shard first; the others by their bound
      % at the shard's box.
      box = [shards(t).region.lower, shards(t).region.upper];
      bound = zeros(S, 1);
      for s = 1:S
        bound(s) = log(shards(s).scale) + logKernelBound(shards(s).region, box(:, 1), box(:, 2));
      end
      owner = t;
    else
      locations = chunkPoints(targets{t});
      if isempty(locations)
        continue;   % read on the worker: every shard at every location
      end
      bound = zeros(S, size(locations, 2));
      for s = 1:S
        bound(s, :) = log(shards(s).scale) + logKernelBound(shards(s).region, locations, locations);
      end
      [~, owner] = max(bound, [], 1);
    end
    % The exact value is at most the sum of the bounds, and what a second
    % pass may skip at most SHARE times it: a shard whose bound exceeds that
    % is needed there whatever the first pass finds, so it goes in the
    % first pass.
    largest = max(bound, [], 1);
    total = largest + log(sum(exp(bound - largest), 1));
    certain = bound > log(share) + total;
    certain(sub2ind(size(bound), owner, 1:numel(owner))) = true;
    if mean(all(certain, 1)) >= 0.9
      continue;   % nothing to gain: every shard everywhere, at tol
    end
    for s = 1:S
      if all(certain(s, :))
        first{s, t} = [];
      elseif any(certain(s, :))
        first{s, t} = certain(s, :);
      else
        first{s, t} = false;
      end
    end
    bounds{t} = bound;
  end
end

function item = pairItem(shards, targets, s, t, mask, tol, leaveOneOut)
  if leaveOneOut && s == t
    item = newItem('leaveOneOut', [], [], tol, sprintf('shard "%s" at its own points', shards(s).name));
  elseif leaveOneOut
    item = newItem('at', targets{t}, mask, tol, ...
                   sprintf('shard "%s" at the points of shard "%s"', shards(s).name, shards(t).name));
  else
    item = newItem('at', targets{t}, mask, tol, sprintf('shard "%s" at chunk %d', shards(s).name, t));
  end
end

function item = newItem(kind, locations, mask, tol, name)
  item = struct('kind', kind, 'name', name, 'locations', [], 'mask', mask, 'tol', tol, 'absTol', 0);
  item.locations = locations;   % a structure or a cell would otherwise make an array
end

function total = addShard(total, scale, value, mask, logMode)
  % One shard's values added to a target's total, at the locations of MASK
  % (all where empty): as values, or in the log domain by log-sum-exp. A
  % scale of 1 leaves the bits alone, so one whole shard gives the plug-in's
  % values.
  if scale ~= 1
    if logMode
      value = value + log(scale);
    else
      value = scale * value;
    end
  end
  if isempty(total)
    if isempty(mask)
      total = value;
      return;
    end
    total = zeros(size(mask));
    if logMode
      total(:) = -Inf;
    end
  end
  if isempty(mask)
    mask = true(size(total));
  end
  if logMode
    a = total(mask);
    largest = max(a, value);
    finite = isfinite(largest);
    sum_ = largest;
    sum_(finite) = largest(finite) + log(exp(a(finite) - largest(finite)) + exp(value(finite) - largest(finite)));
    total(mask) = sum_;
  else
    total(mask) = total(mask) + value;
  end
end

function points = chunkPoints(chunk)
  % A chunk's locations (D x M, in its order); [] for one read on the worker.
  points = [];
  if isnumeric(chunk)
    points = chunk;
  elseif isstruct(chunk) && all(isfield(chunk, {'N', 'centers', 'perm'})) && ~isfield(chunk, 'covariance')
    N = double(chunk.N);
    points = zeros(size(chunk.centers, 1), N);
    points(:, double(chunk.perm(N + 1:2 * N)) + 1) = chunk.centers(:, N + 1:2 * N);
  end
end

function [results, info] = runItems(plan, shards, items, rows, cols)
  % The items (a rows x cols cell, empty where no pair is evaluated) handed
  % out as tasks of one shard each: a shard's items in order of their
  % targets, cut into runs so that there are about two tasks per worker, so
  % that a worker loads a shard and keeps its set-up once for a run of
  % targets. RESULTS{s, t} holds the pair's value (and weights).
  workers = max(1, plan.engine.workers);
  present = find(~cellfun(@isempty, items(:)))';
  per = max(1, ceil(numel(present) / (2 * workers)));
  tasks = {};
  where = {};
  for s = 1:rows
    mine = find(~cellfun(@isempty, items(s, :)));
    if plan.perShard
      per = max(1, numel(mine));
    end
    for first = 1:per:numel(mine)
      run = mine(first:min(first + per - 1, numel(mine)));
      list = [items{s, run}];
      options = plan.options;
      if plan.fewBounds && 1000 * sum(arrayfun(@(item) nnz(item.mask), list)) < shards(s).N
        options = [{'Method', 'bounds'}, plan.options(3:end)];   % in place of the default 'series'
      end
      task = struct('kind', 'evaluate', 'name', taskName(shards(s), list), 'threads', plan.engine.threads, ...
                    'shard', shards(s), 'items', list, 'options', {options}, ...
                    'keepOne', ~strcmp(plan.engine.kind, 'serial'));
      tasks{end + 1} = task;  %#ok<AGROW>
      where{end + 1} = sub2ind([rows, cols], repmat(s, 1, numel(run)), run);  %#ok<AGROW>
    end
  end
  flat = runTasks(plan.engine, tasks);
  results = cell(rows, cols);
  info = struct('seconds', zeros(rows, cols), 'memory', zeros(rows, cols), 'host', {cell(rows, cols)}, ...
                'wall', NaN);
  for k = 1:numel(flat)
    r = flat{k};
    for i = 1:numel(where{k})
      results{where{k}(i)} = struct('value', r.value{i}, 'weights', r.weights{i});
      info.seconds(where{k}(i)) = r.seconds(i);
      info.memory(where{k}(i)) = r.memory;
      info.host{where{k}(i)} = r.host;
    end
  end
end

function name = taskName(shard, items)
  % The shard and what it is evaluated at, as the items name it.
  if numel(items) == 1
    name = items(1).name;
    return;
  end
  prefix = sprintf('shard "%s" at ', shard.name);
  parts = cellfun(@(n) n(numel(prefix) + 1:end), {items.name}, 'UniformOutput', false);
  name = [prefix strjoin(parts, ', ')];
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
