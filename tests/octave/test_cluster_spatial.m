% TEST_CLUSTER_SPATIAL  Spatial shards (dtSpatialShards) and the routing of
% dtShardEvaluate: a shard is left out at the locations where its bound
% (weight times the kernel at the box-to-box distance) fits what the
% tolerance allows, and every value stays within tol of the brute-force sum,
% also where a far shard of large weight still matters; leave-one-out over
% spatial shards; log-densities summed in the log domain, far tails
% included; shards read on the workers part by part; halos, whose points
% beyond are charged to the tolerance the same way.
1;
pkg('load', 'parallel');
rand('seed', 7); randn('seed', 7);
tol = 1e-3;
warning('off', 'densitytrees:weightsNotNormalised');

function v = logBrute(x, w, bw, y, leaveOut)
  % The log of the Gaussian kernel sum, term by term in the log domain, so
  % that it is right where the sum itself underflows; with leaveOut (y is x)
  % each point's own term left out and the sum divided by 1 - w_i.
  v = zeros(1, columns(y));
  for i = 1:columns(y)
    terms = log(w) + sum(-(y(:, i) - x) .^ 2 ./ (2 * bw) - 0.5 * log(2 * pi * bw), 1);
    if nargin > 4 && leaveOut
      terms(i) = -Inf;
    end
    top = max(terms);
    v(i) = top + log(sum(exp(terms - top)));
    if nargin > 4 && leaveOut
      v(i) -= log1p(-w(i));
    end
  end
end

function shards = twoShards(xa, wa, bwa, xb, wb, bwb, type)
  shards = dtShardBuild({struct('points', xa, 'weights', wa, 'bandwidth', bwa, 'type', type), ...
                         struct('points', xb, 'weights', wb, 'bandwidth', bwb, 'type', type)}, ...
                        'Names', {'near', 'far'});
end

% A far shard of large weight next to a light near one: at the chunk's edge
% next to it the far shard's share is 1e-2 to 3e-2 of the value (ten times
% the tolerance). Its box does not meet the
% chunk's and its bound is below the near shard's, so only the bound decides
% where it is evaluated: a bound without its weight, at the centres'
% distance, or with the narrowest of its bandwidths would skip it and miss
% the tolerance. Cases: kernel type, bandwidth of both shards, the share of
% the far shard's points with a wider bandwidth (per-point bandwidths), far
% weight over near weight, distance of the far shard along coordinate 1.
cases = {
  0, 0.04, 0, 1e4, 1.15
  2, 0.2, 0, 1e4, 2.86
  1, 1, 0, 1, 1.095
  0, 0.04, 0.1, 1e4, 1.9
};
for D = [1 2]
  for c = 1:rows(cases)
    [type, h, wide, ratio, L] = cases{c, :};
    n = 200;
    xa = 0.2 * rand(D, n) - 0.1;
    xb = 0.02 * rand(D, n) - 0.01;
    xb(1, :) += L;
    wa = ones(1, n) / (n * (1 + ratio));
    wb = ones(1, n) * ratio / (n * (1 + ratio));
    bwa = h * ones(D, 1);
    bwb = h * ones(D, n);
    bwb(:, 1:round(wide * n)) = 4 * h;
    y = 0.2 * rand(D, 300) - 0.1;
    y(1, 1:2) = [0.1, -0.1];
    shards = twoShards(xa, wa, bwa, xb, wb, bwb, type);
    what = sprintf('far shard case %d, D = %d', c, D);
    values = dtShardEvaluate(shards, {y}, tol);
    x = [xa, xb];
    exact = dt_brute_density(x, [wa, wb], [repmat(bwa, 1, n), bwb], type, y);
    share = dt_brute_density(xb, wb, bwb, type, y(:, 1)) / exact(1);
    assert(share > 10 * tol, '%s: the far shard''s share %g does not test the bound', what, share);
    dt_check_close(values{1}, exact, tol, what);
  end
end

% A far shard that cannot matter is skipped everywhere, and each shard is
% evaluated only near its own points; with a negative weight, or 'Route'
% false, every shard is visited.
x = [0.2 * randn(2, 300), 30 + 0.2 * randn(2, 300)];
w = ones(1, 600) / 600;
bw = [0.01; 0.02];
shards = twoShards(x(:, 1:300), w(1:300), bw, x(:, 301:end), w(301:end), bw, 0);
y = 0.3 * randn(2, 200);
[values, info] = dtShardEvaluate(shards, {y, [y, [30; 30]]}, tol);
assert(isequal(info.evaluated, [1 200 / 201; 0 1 / 201]), 'routing: shards evaluated at %s', mat2str(info.evaluated));
dt_check_close([values{:}], dt_brute_density(x, w, bw, 0, [y, y, [30; 30]]), tol, 'skipped far shard');
[unrouted, info] = dtShardEvaluate(shards, {[y, [30; 30]]}, tol, 'Route', false);
assert(all(info.evaluated(:) == 1), '''Route'' false: a shard was skipped');
dt_check_close(unrouted{1}, dt_brute_density(x, w, bw, 0, [y, [30; 30]]), tol, 'unrouted');
signed = twoShards(x(:, 1:300), w(1:300), bw, x(:, 301:end), [-w(301), w(302:end)], bw, 0);
[~, info] = dtShardEvaluate(signed, {y}, tol);
assert(all(info.evaluated(:) == 1), 'weights of both signs: a shard was skipped');

% Spatial shards: a k-d split balanced by weight whose cells hold their
% points; evaluation at spatial chunks, leave-one-out and both in the log
% against the brute-force sums, on the serial and the local engines.
N = 4000;
x = [0.3 * randn(3, N / 2), [2; 1; 0] + 0.5 * randn(3, N / 2)];
w = 0.5 + rand(1, N); w = w / sum(w);
bw = 0.01 * (0.5 + rand(3, N));
sources = dtSpatialShards(x, w, bw, 8);
weights = cellfun(@(s) sum(s.weights), sources);
assert(max(weights) < 1.1 * min(weights), 'shards unbalanced by weight: %s', mat2str(weights, 3));
assert(isequal(sort(cell2mat(cellfun(@(s) s.points(1, :), sources, 'UniformOutput', false))), sort(x(1, :))), ...
       'spatial shards: not every point once');
for k = 1:numel(sources)
  box = sources{k}.cell;
  assert(all(all(sources{k}.points >= box(:, 1) & sources{k}.points < box(:, 2))), 'shard %d outside its cell', k);
end
order = cell2mat(cellfun(@(s) s.points, sources, 'UniformOutput', false));
orderW = cell2mat(cellfun(@(s) s.weights, sources, 'UniformOutput', false));
orderBw = cell2mat(cellfun(@(s) s.bandwidth, sources, 'UniformOutput', false));
y = [0.3 * randn(3, 300), [2; 1; 0] + 0.5 * randn(3, 300), [6; 6; 6]];
[chunks, columns_] = dtSpatialChunks(y, 6);
exact = dt_brute_density(x, w, bw, 0, y);
exactLoo = dt_brute_density(order, orderW, orderBw, 0, order, true);
exactLog = logBrute(x, w, bw, y);
exactLogLoo = logBrute(order, orderW, orderBw, order, true);
for engine = {dtEngine('serial'), dtEngine('local', 3)}
  shards = dtShardBuild(sources, 'Engine', engine{1});
  [values, info] = dtShardEvaluate(shards, chunks, tol, 'Engine', engine{1});
  v = zeros(1, columns(y));
  for c = 1:numel(chunks)
    v(columns_{c}) = values{c};
  end
  dt_check_close(v, exact, tol, ['spatial shards, ' engine{1}.kind]);
  assert(any(info.evaluated(:) < 1), 'spatial shards (%s): nothing was skipped', engine{1}.kind);
  [loo, info] = dtShardEvaluate(shards, tol, 'Engine', engine{1});
  dt_check_close([loo{:}], exactLoo, tol, ['spatial leave-one-out, ' engine{1}.kind]);
  assert(any(info.evaluated(:) < 1), 'spatial leave-one-out (%s): nothing was skipped', engine{1}.kind);
  logValues = dtShardEvaluate(shards, chunks, tol, 'Engine', engine{1}, 'EvaluateOptions', {'Log', true});
  lv = zeros(1, columns(y));
  for c = 1:numel(chunks)
    lv(columns_{c}) = logValues{c};
  end
  assert(all(abs(lv - exactLog) <= tol), 'log values (%s): off by %g', engine{1}.kind, max(abs(lv - exactLog)));
  logLoo = dtShardEvaluate(shards, tol, 'Engine', engine{1}, 'EvaluateOptions', {'Log', true});
  assert(all(abs([logLoo{:}] - exactLogLoo) <= tol), 'log leave-one-out (%s): off by %g', engine{1}.kind, ...
         max(abs([logLoo{:}] - exactLogLoo)));
end

% Log-densities where the density underflows: the shards' logs are summed by
% log-sum-exp, not added; random shards as well as spatial ones.
x = [randn(2, 500), 3 + randn(2, 500)];
w = ones(1, 1000) / 1000;
bw = [0.01; 0.01];
halves = {struct('points', x(:, 1:2:end), 'weights', w(1:2:end), 'bandwidth', bw), ...
          struct('points', x(:, 2:2:end), 'weights', w(2:2:end), 'bandwidth', bw)};
y = [randn(2, 100), [15; 15], [-12; 20]];
for sources = {halves, dtSpatialShards(x, w, bw, 3)}
  shards = dtShardBuild(sources{1});
  logValues = dtShardEvaluate(shards, {y(:, 1:50), y(:, 51:end)}, tol, 'EvaluateOptions', {'Log', true});
  reference = logBrute(x, w, bw, y);
  assert(all(isfinite(reference)) && exp(reference(end)) == 0, 'the far locations do not underflow');
  assert(all(abs([logValues{:}] - reference) <= tol), 'log values off by %g', max(abs([logValues{:}] - reference)));
end
% Shards of every other point, at locations inside both boxes: neither can
% be skipped there (each one's bound is about half the sum of bounds), so
% the call is the unrouted one, bit for bit, at tol itself.
shards = dtShardBuild(halves);
inside = 0.5 * randn(2, 100);
assert(isequal(dtShardEvaluate(shards, {inside}, tol), dtShardEvaluate(shards, {inside}, tol, 'Route', false)), ...
       'shards that cannot be skipped: not the bits of the unrouted call');
one = dtShardBuild(halves(1));
direct = densityEvaluate(one.density, y, tol, 'Log', true, 'Method', 'series');
assert(isequal(dtShardEvaluate(one, {y}, tol, 'EvaluateOptions', {'Log', true}){1}, direct), ...
       'one shard in the log: not the bits of densityEvaluate');

% Data read on the workers part by part: the cut from a sample, each worker
% keeping its region's points; the whole density is there once.
x = [randn(2, 3000), 4 + randn(2, 3000)];
w = rand(1, 6000); w = w / sum(w);
bw = [0.02; 0.03];
reader = @(k) struct('points', x(:, (k - 1) * 2000 + 1:k * 2000), 'weights', w((k - 1) * 2000 + 1:k * 2000), ...
                     'bandwidth', bw);
sources = dtSpatialShards(x(:, 1:7:end), [], [], 4, 'Reader', reader, 'Parts', 3);
engine = dtEngine('local', 2);
shards = dtShardBuild(sources, 'Engine', engine);
assert(sum([shards.N]) == 6000, 'the regions hold %d of 6000 points', sum([shards.N]));
assert(abs(sum([shards.weight]) - 1) < 1e-12, 'the regions'' weights do not add up');
y = [randn(2, 200), 4 + randn(2, 200)];
values = dtShardEvaluate(shards, dtSpatialChunks(y, 4), tol, 'Engine', engine);
[chunks, columns_] = dtSpatialChunks(y, 4);
v = zeros(1, 400);
for c = 1:4
  v(columns_{c}) = values{c};
end
dt_check_close(v, dt_brute_density(x, w, bw, 0, y), tol, 'shards read in parts');

% Halos: each region's shard also holds copies of the other regions' points
% inside its box, and charges those beyond it to the tolerance by its bound.
% Here the far part of the next region (weight 0.4) lies beyond region 1's
% halo, the near part (0.1) inside it, and at region 1's edge the far part's
% share is above 10 x tol: a halo bound that missed the weight beyond, or a
% box narrower than the halo's copies, would let those locations end with
% the halo's value alone and miss the tolerance. Cases: kernel type,
% bandwidth, the density level the halo is built for (per dimension of
% kernel peak, so that the reach is the same in 1-D and 2-D).
cases = {0, 0.01, 1e4; 2, 0.05, 1e3; 1, 0.45, 1e4};
for D = [1 2]
  for c = 1:rows(cases)
    [type, h, level] = cases{c, :};
    peak = [1 / sqrt(2 * pi * h), 3 / (4 * h), 1 / (2 * h)](type + 1);
    xa = rand(D, 200);  xn = rand(D, 50);  xf = rand(D, 200);
    xn(1, :) = 1.17 + 0.05 * xn(1, :);
    xf(1, :) = 1.32 + 0.02 * xf(1, :);
    x = [xa, xn, xf];
    w = [0.5 * ones(1, 200) / 200, 0.1 * ones(1, 50) / 50, 0.4 * ones(1, 200) / 200];
    bw = h * ones(D, 1);
    what = sprintf('halo case %d, D = %d', c, D);
    sources = dtSpatialShards(x, w, bw, 2, 'Type', type, 'Halo', level * peak ^ (D - 1));
    edge = sources{1}.halo.box(1, 2);
    assert(columns(sources{1}.halo.points) == 50 && edge < 1.32, '%s: the halo does not hold just the near part', what);
    assert(abs(sources{1}.halo.outside.weight - 0.4) < 1e-12, '%s: weight beyond the halo %g', what, ...
           sources{1}.halo.outside.weight);
    y = rand(D, 300);
    y(1, 1:3) = [1, 1.01, 1.02];
    [values, info] = dtShardEvaluate(dtShardBuild(sources), {y}, tol);
    exact = dt_brute_density(x, w, bw, type, y);
    share = max(dt_brute_density(xf, w(251:end), bw, type, y(:, 1:3)) ./ exact(1:3));
    assert(share > 10 * tol, '%s: the far part''s share %g does not test the halo', what, share);
    dt_check_close(values{1}, exact, tol, what);
    assert(info.routed > 0 && info.routed < 0.5, '%s: routed %g', what, info.routed);
  end
end

% Halos of spatial shards (the reach found from the tolerance): each holds
% exactly the other regions' points inside its box, most locations meet one
% shard, and the values and logs are within tol of the brute-force sums, far
% tails included, on the serial and the local engines; with the shards kept
% in files, a replaced halo file is refused.
N = 4000;
x = [0.3 * randn(3, N / 2), [2; 1; 0] + 0.5 * randn(3, N / 2)];
w = 0.5 + rand(1, N); w = w / sum(w);
bw = 0.002 * (0.5 + rand(3, N));
sources = dtSpatialShards(x, w, bw, 4, 'Halo', true);
for k = 1:4
  box = sources{k}.halo.box;
  inBox = all(x >= box(:, 1) & x < box(:, 2), 1);
  inCell = all(x >= sources{k}.cell(:, 1) & x < sources{k}.cell(:, 2), 1);
  assert(isequal(sort(sources{k}.halo.points(1, :)), sort(x(1, inBox & ~inCell))), 'halo %d: not its box''s copies', k);
  assert(abs(sources{k}.halo.outside.weight - sum(w(~inBox))) < 1e-12, 'halo %d: weight beyond it', k);
end
y = [0.3 * randn(3, 300), [2; 1; 0] + 0.5 * randn(3, 300), [3; -2; 1], [0.9; 0; 0]];
[chunks, columns_] = dtSpatialChunks(y, 3);
exact = dt_brute_density(x, w, bw, 0, y);
exactLog = logBrute(x, w, bw, y);
folder = tempname();
mkdir(folder);
for engine = {dtEngine('serial'), dtEngine('local', 3)}
  shards = dtShardBuild(sources, 'Engine', engine{1}, 'Folder', folder);
  [values, info] = dtShardEvaluate(shards, chunks, tol, 'Engine', engine{1});
  v = zeros(1, columns(y));
  lv = zeros(1, columns(y));
  logValues = dtShardEvaluate(shards, chunks, tol, 'Engine', engine{1}, 'EvaluateOptions', {'Log', true});
  for c = 1:numel(chunks)
    v(columns_{c}) = values{c};
    lv(columns_{c}) = logValues{c};
  end
  dt_check_close(v, exact, tol, ['halos, ' engine{1}.kind]);
  perLocation = sum(info.evaluated * cellfun(@columns, chunks)') / columns(y);
  assert(perLocation < 1.2 && any(info.routed > 0), 'halos (%s): %g shards a location, routed %s', ...
         engine{1}.kind, perLocation, mat2str(info.routed));
  assert(all(abs(lv - exactLog) <= tol), 'halo logs (%s): off by %g', engine{1}.kind, max(abs(lv - exactLog)));
end
% A limit on the copies: the reach scaled down to fit, more locations routed,
% the values still within tol.
limitedSources = dtSpatialShards(x, w, bw, 4, 'Halo', true, 'HaloLimit', 0.2);
copies = cellfun(@(s) columns(s.halo.points) / columns(s.points), limitedSources);
assert(all(copies <= 0.2) && all(copies > 0.1), 'HaloLimit 0.2: copies per point %s', mat2str(copies, 3));
[values, limitedInfo] = dtShardEvaluate(dtShardBuild(limitedSources), chunks, tol);
for c = 1:numel(chunks)
  v(columns_{c}) = values{c};
end
dt_check_close(v, exact, tol, 'limited halos');
assert(mean(limitedInfo.routed) > mean(info.routed), 'limited halos: no more locations routed');
% Two of the four regions alone: their halos hold points of the others, so
% they are routed over their own structures, and the values are theirs.
part = shards(1:2);
values = dtShardEvaluate(part, {y}, tol);
mine = all(x >= sources{1}.cell(:, 1) & x < sources{1}.cell(:, 2), 1) ...
       | all(x >= sources{2}.cell(:, 1) & x < sources{2}.cell(:, 2), 1);
dt_check_close(values{1}, dt_brute_density(x(:, mine), w(mine), bw(:, mine), 0, y), tol, 'two regions of four');
other = load(shards(2).halo.file);
density = other.density;
save('-binary', shards(1).halo.file, 'density');
err = dt_expect_error(@() dtShardEvaluate(shards, chunks, tol), 'region1.halo.mat', 1);
assert(strcmp(err.identifier, 'densitytrees:badInput'), 'replaced halo file: identifier %s', err.identifier);
confirm_recursive_rmdir(false, 'local');
rmdir(folder, 's');

% A few far locations routed over shards of many points (evaluated there by
% the bounds method, which builds no set-up): values and logs within tol.
x = [randn(2, 4000), [5; 0] + randn(2, 4000)];
w = ones(1, 8000) / 8000;
bw = [0.01; 0.01];
shards = dtShardBuild(dtSpatialShards(x, w, bw, 2, 'Halo', true));
y = [randn(2, 50), [2.5, 2.5, 40; 6, -7, 0]];
[values, info] = dtShardEvaluate(shards, {y}, tol);
assert(info.routed > 0, 'far locations: none routed');
dt_check_close(values{1}, dt_brute_density(x, w, bw, 0, y), tol, 'far locations');
logValues = dtShardEvaluate(shards, {y}, tol, 'EvaluateOptions', {'Log', true});
assert(all(abs(logValues{1} - logBrute(x, w, bw, y)) <= tol), 'far logs: off by %g', ...
       max(abs(logValues{1} - logBrute(x, w, bw, y))));

% Halos of data read in parts: each worker keeps its region's points and the
% copies inside its halo's box, and counts the weight beyond it.
x = [randn(2, 3000), 4 + randn(2, 3000)];
w = rand(1, 6000); w = w / sum(w);
bw = [0.002; 0.003];
reader = @(k) struct('points', x(:, (k - 1) * 2000 + 1:k * 2000), 'weights', w((k - 1) * 2000 + 1:k * 2000), ...
                     'bandwidth', bw);
sources = dtSpatialShards(x(:, 1:7:end), [], bw, 4, 'Reader', reader, 'Parts', 3, 'Halo', true);
shards = dtShardBuild(sources, 'Engine', dtEngine('local', 2));
assert(sum([shards.N]) == 6000, 'the regions hold %d of 6000 points', sum([shards.N]));
for k = 1:4
  box = sources{k}.halo.box;
  inBox = all(x >= box(:, 1) & x < box(:, 2), 1);
  assert(shards(k).halo.N == nnz(inBox), 'region %d: %d points with its halo, %d in its box', k, shards(k).halo.N, ...
         nnz(inBox));
  assert(abs(shards(k).halo.outside.weight - sum(w(~inBox))) < 1e-12, 'region %d: weight beyond its halo', k);
end
y = [randn(2, 200), 4 + randn(2, 200)];
[chunks, columns_] = dtSpatialChunks(y, 4);
values = dtShardEvaluate(shards, chunks, tol);
v = zeros(1, 400);
for c = 1:4
  v(columns_{c}) = values{c};
end
dt_check_close(v, dt_brute_density(x, w, bw, 0, y), tol, 'halos read in parts');

% Malformed input names the argument.
bad = {
  @() dtSpatialShards(x, w, bw, 0), 'count (argument 4): must be a positive whole number'
  @() dtSpatialShards(x(:, 1:3), w(1:3), bw, 4), '4 shards asked for 3 points'
  @() dtSpatialShards(x, w(1:10), bw, 2), 'weights (argument 2): must be a real, finite 1 x 6000 row'
  @() dtSpatialShards(x, w, [bw; 1], 2), 'bandwidth (argument 3): must be a real 2 x 1'
  @() dtSpatialShards([x, [NaN; 0]], [w, 0], bw, 2), 'points (argument 1): must be a real, finite'
  @() dtSpatialShards(x, w, bw, 2, 'Type', 3), 'Type: must be 0'
  @() dtSpatialShards(x, [], [], 2, 'Reader', 5), 'Reader: must be a function handle'
  @() dtSpatialShards(x, w, bw, 2, 'Shape', 1), 'unknown option ''Shape'''
  @() dtSpatialShards(x, w, bw, 2, 'Halo', -1), 'Halo: must be true, false or a positive density level'
  @() dtSpatialShards(x, w, bw, 2, 'Halo', true, 'Tol', 0), 'Tol: must be a positive tolerance'
  @() dtSpatialShards(x, w, bw, 2, 'Halo', true, 'HaloLimit', -1), 'HaloLimit: must be a non-negative number'
  @() dtSpatialShards(x, [], [], 2, 'Reader', reader, 'Halo', true), 'a halo of data read in parts needs the largest'
  @() dtShardEvaluate(dtShardBuild(sources(1:2)), {y}, tol, 'Route', 'yes'), 'Route: must be true or false'
};
for k = 1:rows(bad)
  err = dt_expect_error(bad{k, 1}, bad{k, 2}, 1);
  assert(strcmp(err.identifier, 'densitytrees:badInput'), 'case %d: identifier %s', k, err.identifier);
end
% A reader whose part has the wrong shape fails on the worker, naming the shard.
broken = dtSpatialShards(x(:, 1:7:end), [], [], 2, 'Reader', @(k) struct('points', 1, 'weights', 1, 'bandwidth', 1), ...
                         'Parts', 1);
dt_expect_error(@() dtShardBuild(broken), 'shard "region1"', 1);
disp('test_cluster_spatial: passed');
