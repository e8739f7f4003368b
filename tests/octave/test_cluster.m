% TEST_CLUSTER  The sharded layer (dtShardBuild, dtShardEvaluate, dtEngine) on
% the serial loop, local parcellfun processes and parfor: values and
% leave-one-out against a brute-force sum, the one-structure evaluation bit for
% bit where shards and chunks are the whole, shards saved by the workers,
% failing workers and malformed input.
1;
pkg('load', 'parallel');   % installed by scripts/setup.sh; a missing package fails here
rand('seed', 5); randn('seed', 5);
tol = 1e-3;

function parts = splitColumns(n, k)
  % k contiguous, unequal parts of 1:n.
  edges = round(linspace(0, n, k + 1) .^ 1.1 / n ^ 0.1);
  parts = arrayfun(@(j) edges(j) + 1:edges(j + 1), 1:k, 'UniformOutput', false);
end

function shards = inMemoryShards(densities)
  % Records of in-memory shards, as dtShardBuild returns them.
  names = {'one', 'two', 'three'};
  shards = struct('name', {}, 'density', {}, 'file', {}, 'D', {}, 'N', {}, 'weight', {}, 'scale', {}, ...
                  'checksum', {});
  for s = 1:numel(densities)
    p = densities{s};
    shards(s) = struct('name', names{s}, 'density', p, 'file', '', 'D', double(p.D), 'N', double(p.N), ...
                       'weight', p.weights(1), 'scale', 1, 'checksum', '');
  end
end

function removeFolder(folder)
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end

engines = {dtEngine('serial'), dtEngine('local', 3), dtEngine('parfor')};

% Values and leave-one-out against the brute-force sum, and against the
% one-structure evaluation (both within tol of the exact sum, so within 2 tol
% of each other).
cases = {
  % type, D, per-point bandwidths, shards, chunks, engine
  0, 3, false, 3, 2, 2
  0, 2, true, 2, 3, 1
  1, 2, false, 4, 1, 2
  2, 1, true, 2, 2, 3
  2, 3, false, 1, 4, 2
};
for c = 1:rows(cases)
  [type, D, perPoint, S, C, e] = cases{c, :};
  engine = engines{e};
  N = 600; M = 250;
  x = [0.2 * randn(D, N / 2), 0.7 + 0.1 * randn(D, N / 2)];
  w = rand(1, N) + 0.5; w = w / sum(w);
  if perPoint
    bw = 0.05 * (0.5 + rand(D, N));
  else
    bw = 0.05 * (0.5 + rand(D, 1));
  end
  if type ~= 0
    bw = sqrt(bw) * 2;
  end
  y = 1.4 * rand(D, M) - 0.3;
  what = sprintf('case %d (%s engine)', c, engine.kind);

  shardCols = splitColumns(N, S);
  shards = cell(1, S);
  for s = 1:S
    cols = shardCols{s};
    shards{s} = densityBuild(x(:, cols), w(cols), bw(:, min(cols, columns(bw))), type);
  end
  chunkCols = splitColumns(M, C);
  chunks = cellfun(@(cols) y(:, cols), chunkCols, 'UniformOutput', false);

  [values, info] = dtShardEvaluate(shards, chunks, tol, 'Engine', engine);
  assert(iscell(values) && numel(values) == C, '%s: one row per chunk', what);
  assert(isequal(size(info.seconds), [S, C]) && all(info.seconds(:) >= 0), '%s: figures per pair', what);
  whole = densityBuild(x, w, bw, type);
  dt_check_close([values{:}], dt_brute_density(x, w, bw, type, y), tol, [what ' values']);
  dt_check_close([values{:}], densityEvaluate(whole, ballTreeBuild(y, ones(1, M)), tol), 2 * tol, ...
                 [what ' values against one structure']);

  loo = dtShardEvaluate(shards, tol, 'Engine', engine);
  assert(numel(loo) == S, '%s: one leave-one-out row per shard', what);
  dt_check_close([loo{:}], dt_brute_density(x, w, bw, type, x, true), tol, [what ' leave-one-out']);
  dt_check_close([loo{:}], densityEvaluate(whole, tol), 2 * tol, [what ' leave-one-out against one structure']);
end

% The whole density as one shard and the locations as one chunk: the values
% of densityEvaluate with the series method (the layer's default), bit for
% bit, on every engine; chunks given as a matrix, a ball tree or a function
% handle alike. A 'Method' the caller names wins.
x = [randn(2, 300), 2 + randn(2, 300)];
w = ones(1, 600) / 600;
bw = [0.1; 0.2];
whole = densityBuild(x, w, bw);
y = 4 * rand(2, 200) - 1;
locations = ballTreeBuild(y, ones(1, 200));
expected = densityEvaluate(whole, locations, tol, 'Method', 'series');
expectedLoo = densityEvaluate(whole, tol, 'Method', 'series');
for e = 1:numel(engines)
  for chunk = {y, locations, @() y}
    values = dtShardEvaluate({whole}, chunk, tol, 'Engine', engines{e});
    assert(isequal(values{1}, expected), 'one shard, one chunk (%s): not the bits of densityEvaluate', engines{e}.kind);
  end
  loo = dtShardEvaluate(whole, tol, 'Engine', engines{e});
  assert(isequal(loo{1}, expectedLoo), 'one shard leave-one-out (%s): not the bits of densityEvaluate', engines{e}.kind);
end
bounds = dtShardEvaluate({whole}, y, tol, 'EvaluateOptions', {'Method', 'bounds'});
assert(isequal(bounds{1}, densityEvaluate(whole, locations, tol)), 'the caller''s ''Method'' did not win');

% Shards built on the workers from function sources and saved there: the
% caller holds only file names, and the values are those of the same shards
% built here.
folder = tempname();
mkdir(folder);
cleanFolder = onCleanup(@() removeFolder(folder));
parts = {1:250, 251:600};
sources = cellfun(@(cols) @() struct('points', x(:, cols), 'weights', w(cols), 'bandwidth', bw), parts, ...
                  'UniformOutput', false);
[saved, info] = dtShardBuild(sources, 'Engine', engines{2}, 'Folder', folder, 'Names', {'left', 'right'});
assert(isequal({saved.name}, {'left', 'right'}) && isequal([saved.N], [250, 350]), 'saved shards: names and sizes');
assert(all(cellfun(@isempty, {saved.density})), 'saved shards came back with their structures');
assert(all(cellfun(@(f) exist(f, 'file') == 2, {saved.file})), 'saved shards: files missing');
assert(numel(info.seconds) == 2 && all(info.memory > 0), 'build figures');
inMemory = cellfun(@(cols) densityBuild(x(:, cols), w(cols), bw), parts, 'UniformOutput', false);
chunks = {y(:, 1:80), y(:, 81:end)};
assert(isequal(dtShardEvaluate(saved, chunks, tol, 'Engine', engines{2}), dtShardEvaluate(inMemory, chunks, tol)), ...
       'shards from files and in memory differ');
assert(isequal(dtShardEvaluate(saved, tol, 'Engine', engines{2}), dtShardEvaluate(inMemory, tol)), ...
       'leave-one-out from files and in memory differ');

% Normalize: each source's weights sum to one; the whole then weighs each
% point by its source weight over the number of shards.
sources = {struct('points', x(:, parts{1}), 'weights', ones(1, 250) / 250, 'bandwidth', bw), ...
           struct('points', x(:, parts{2}), 'weights', ones(1, 350) / 350, 'bandwidth', bw)};
normalized = dtShardBuild(sources, 'Normalize', true);
assert(all([normalized.scale] == 0.5), 'Normalize: scale');
wWhole = [ones(1, 250) / 500, ones(1, 350) / 700];
values = dtShardEvaluate(normalized, {y}, tol, 'Engine', engines{3});
dt_check_close(values{1}, dt_brute_density(x, wWhole, bw, 0, y), tol, 'normalized values');
loo = dtShardEvaluate(normalized, tol);
dt_check_close([loo{:}], dt_brute_density(x, wWhole, bw, 0, x, true), tol, 'normalized leave-one-out');

% The engine's thread setting reaches the workers' plug-in calls, and the
% caller's own setting is left as it was. The probe chunk is empty, and so
% fails on the worker, unless the worker sees DENSITYTREES_THREADS=3.
setenv('DENSITYTREES_THREADS', '5');
probe = @() y(:, 1:200 * strcmp(getenv('DENSITYTREES_THREADS'), '3'));
for e = {dtEngine('serial', 'Threads', 3), dtEngine('local', 2, 'Threads', 3)}
  values = dtShardEvaluate(inMemory, {probe}, tol, 'Engine', e{1});
  assert(numel(values{1}) == 200, 'thread probe');
end
assert(strcmp(getenv('DENSITYTREES_THREADS'), '5'), 'the caller''s DENSITYTREES_THREADS changed');
setenv('DENSITYTREES_THREADS', '');

% A worker that fails: the error reaches the caller with the shard's and the
% chunk's names and the worker's own message, counting every failed task.
for e = 1:numel(engines)
  failing = {y, @() error('dt:test', 'reader broke')};
  err = dt_expect_error(@() dtShardEvaluate(saved, failing, tol, 'Engine', engines{e}, 'Route', false), ...
                        'shard "left" at chunk 2', 1);
  assert(strcmp(err.identifier, 'densitytrees:workerFailed'), 'identifier %s', err.identifier);
  assert(~isempty(strfind(err.message, 'shard "right" at chunk 2')) && ~isempty(strfind(err.message, 'reader broke')) ...
         && ~isempty(strfind(err.message, '2 of 4 tasks failed')), 'failure report: %s', err.message);
end
% A worker process that dies: the engine's failure ends the call, nothing
% hangs, and the message names the pair the dead worker held.
err = dt_expect_error(@() dtShardEvaluate(saved, {y, @() kill(getpid(), 9)}, tol, 'Engine', engines{2}), ...
                      'engine ''local'' failed', 1);
assert(strcmp(err.identifier, 'densitytrees:engineFailed'), 'identifier %s', err.identifier);
assert(~isempty(regexp(err.message, 'no result came back from the worker running shard "(left|right)" at chunk 2', 'once')), ...
       'the dead worker''s pair is not named: %s', err.message);
err = dt_expect_error(@() dtShardBuild({sources{1}, @() error('dt:test', 'no data here')}, 'Engine', engines{2}, ...
                                       'Names', {'a', 'b'}), 'shard "b"', 1);
assert(~isempty(strfind(err.message, 'no data here')), 'build failure lost the worker''s message');
gone = saved;
gone(2).file = fullfile(folder, 'missing.mat');
dt_expect_error(@() dtShardEvaluate(gone, {y}, tol), 'cannot be read', 1);

% A shard's identity: its record keeps D, N and the checksum of the density
% written to its file. A file replaced by another valid density of the same
% size, a record with an edited N, or a file without the density is refused
% on the worker (densitytrees:badInput, naming the shard), on every engine.
assert(all(cellfun(@(c) ischar(c) && numel(c) == 32, {saved.checksum})), 'saved shards carry a checksum');
other = fullfile(folder, 'other.mat');
density = densityBuild(x(:, parts{2}) + 1, w(parts{2}), bw);   % the size of "right", other points
save('-binary', other, 'density');
replaced = saved;
replaced(2).file = other;
edited = saved;
edited(1).N = 249;
memoryEdited = inMemoryShards(inMemory);
memoryEdited(2).N = 7;
empty = fullfile(folder, 'empty.mat');
nothing = 1;
save('-binary', empty, 'nothing');
emptied = saved;
emptied(1).file = empty;
unchecked = replaced;
unchecked(2).checksum = '';
identity = {
  replaced, 'shard "right": the density in file "%s" is not the one saved for this shard', other
  edited, 'shard "left": the density in its file "%s" has D = 2 and N = 250, but the shard record says D = 2 and N = 249', saved(1).file
  memoryEdited, 'shard "two": the density in its structure has D = 2 and N = 350, but the shard record says D = 2 and N = 7', ''
  emptied, 'shard "left": file "%s" holds no variable "density"', empty
  unchecked, 'shard "right" is kept in file "%s" but its record has no "checksum"', other
};
for k = 1:rows(identity)
  for e = 1:2
    expected = sprintf(identity{k, 2}, identity{k, 3});
    err = dt_expect_error(@() dtShardEvaluate(identity{k, 1}, {y}, tol, 'Engine', engines{e}), expected, 1);
    assert(strcmp(err.identifier, 'densitytrees:badInput'), 'identity case %d: identifier %s', k, err.identifier);
  end
end
% A name whose file name would not fit the file system is refused at once.
long = repmat('a', 1, 300);
err = dt_expect_error(@() dtShardBuild({sources{1}}, 'Names', {long}, 'Folder', folder), ...
                      'the name of element 1 has 300 characters; at most 251 fit a file name', 1);
assert(strcmp(err.identifier, 'densitytrees:badInput'), 'long name: identifier %s', err.identifier);

% The local engine gives each process its share of the cores unless told.
assert(dtEngine('local', 2).threads == max(1, floor(nproc() / 2)), 'local engine: default threads');
assert(dtEngine('local', 4 * nproc()).threads == 1, 'local engine: at least one thread');
assert(dtEngine('local', 2, 'Threads', 3).threads == 3, 'local engine: Threads option');
dt_expect_error(@() dtShardEvaluate(inMemory, {y}, tol, 'EvaluateOptions', {'NoSuchOption', 1}), '" at chunk 1 on', 1);
% A point of weight 1 in its shard cannot have its division taken apart.
heavy = {densityBuild([0 1], [1 0], 0.1), densityBuild([0.5 2], [0.3 0.3], 0.1)};
dt_expect_error(@() dtShardEvaluate(heavy, tol), 'has weight 1 in its shard', 1);

% Malformed input: each error names the argument and the problem.
flat = densityBuild(randn(3, 20), ones(1, 20) / 20, 0.1 * ones(3, 1));
negative = saved;
negative(1).scale = -1;
bad = {
  @() dtShardEvaluate({}, {y}, tol), 'must hold at least one shard'
  @() dtShardEvaluate({whole, flat}, {y}, tol), 'has dimension 3'
  @() dtShardEvaluate({5}, {y}, tol), 'element 1 must be a density structure'
  @() dtShardEvaluate(rmfield(saved, 'N'), {y}, tol), 'shards lack the field "N"'
  @() dtShardEvaluate(negative, {y}, tol), 'shard "left" field "scale" must be a finite non-negative'
  @() dtShardEvaluate(whole, {y(1, :)}, tol), 'chunk 1 must be a real 2 x M matrix'
  @() dtShardEvaluate(whole, {}, tol), 'at least one location set'
  @() dtShardEvaluate(whole, {y, zeros(2, 0)}, tol), 'chunk 2 must be a real 2 x M matrix'
  @() dtShardEvaluate(whole, {ballTreeBuild(randn(3, 5), ones(1, 5))}, tol), 'chunk 1 has dimension 3'
  @() dtShardEvaluate(whole, {y}, 'a'), 'tol (argument 3): must be a real scalar'
  @() dtShardEvaluate(whole, {y}), 'tol (argument 3): missing'
  @() dtShardEvaluate(whole, {y}, tol, 'Bogus', 1), 'unknown option ''Bogus'''
  @() dtShardEvaluate(whole, {y}, tol, 'Engine'), 'expected name-value pairs'
  @() dtShardEvaluate(whole, {y}, tol, 'Engine', 5), 'Engine: must be an engine from dtEngine'
  @() dtShardEvaluate(whole, {y}, tol, 'EvaluateOptions', 5), 'EvaluateOptions: must be a cell array'
  @() dtEngine('bogus'), 'kind (argument 1)'
  @() dtEngine('local', 0), 'nproc (argument 2)'
  @() dtEngine('local', 2, 'Threads', -1), 'Threads: must be a positive whole number'
  @() dtEngine('cluster', 3), 'connections (argument 2)'
  @() dtShardBuild({}), 'sources (argument 1): must be a non-empty cell array'
  @() dtShardBuild({5}), 'element 1 must be a structure or a function handle'
  @() dtShardBuild({sources{1}}, 'Names', {'../up'}), 'must be letters, digits'
  @() dtShardBuild(sources, 'Names', {'same', 'same'}), 'names must differ'
  @() dtShardBuild(sources, 'Names', {'one'}), 'Names: must be a cell array of 2 names'
  @() dtShardBuild(sources, 'Folder', fullfile(folder, 'absent')), 'is not a folder'
  @() dtShardBuild({struct('points', x, 'weights', w)}), 'fields "points", "weights" and "bandwidth"'
  @() dtShardBuild({struct('points', zeros(2, 0), 'weights', [], 'bandwidth', bw)}), 'at least one column'
};
for k = 1:rows(bad)
  err = dt_expect_error(bad{k, 1}, bad{k, 2}, 1);
  assert(any(strcmp(err.identifier, {'densitytrees:badInput', 'densitytrees:workerFailed'})), ...
         'case %d: identifier %s', k, err.identifier);
end
% Spatial chunks: every location once, balanced sizes, each halving cut at
% a median of the most spread coordinate (the two sides do not overlap
% there), and the values put back in order agree with the brute-force sum.
ys = [randn(2, 601) .* [3; 0.5], 10 + randn(2, 400)];
for count = [1 2 3 7]
  [spatial, cols] = dtSpatialChunks(ys, count);
  assert(numel(spatial) == count && numel(cols) == count, 'spatial chunks: %d asked for', count);
  assert(isequal(sort([cols{:}]), 1:columns(ys)), 'spatial chunks (%d): not every location once', count);
  sizes = cellfun(@numel, cols);
  assert(max(sizes) - min(sizes) <= 2, 'spatial chunks (%d): sizes %s', count, mat2str(sizes));
  assert(all(cellfun(@(c, k) isequal(c, ys(:, k)), spatial, cols)), 'spatial chunks (%d): columns', count);
end
[spatial, cols] = dtSpatialChunks(ys, 2);
assert(max(ys(1, cols{1})) <= min(ys(1, cols{2})), 'two spatial chunks overlap along the widest coordinate');
values = dtShardEvaluate({whole}, spatial, tol, 'Engine', engines{2});
v = zeros(1, columns(ys));
for c = 1:2
  v(cols{c}) = values{c};
end
dt_check_close(v, dt_brute_density(x, w, bw, 0, ys), tol, 'values at spatial chunks');
bad = {
  @() dtSpatialChunks(ys, 0), 'count must be a positive whole number'
  @() dtSpatialChunks(ys, 2.5), 'count must be a positive whole number'
  @() dtSpatialChunks(ys, NaN), 'count must be a positive whole number'
  @() dtSpatialChunks(ys(:, 1:3), 4), '4 chunks asked for 3 locations'
  @() dtSpatialChunks([ys, [NaN; 0]], 2), 'locations must be finite'
  @() dtSpatialChunks({ys}, 2), 'locations must be a real D x M matrix'
};
for k = 1:rows(bad)
  err = dt_expect_error(bad{k, 1}, bad{k, 2}, 1);
  assert(strcmp(err.identifier, 'densitytrees:badInput'), 'spatial chunks case %d: identifier %s', k, err.identifier);
end
disp('test_cluster: passed');
