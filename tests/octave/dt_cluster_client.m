function dt_cluster_client()
% DT_CLUSTER_CLIENT  The client side of the cluster test: connects to two
%   servers on 127.0.0.1 and 127.0.0.2 (started by dt_cluster_servers.sh),
%   builds shards and evaluates chunks on them, and checks the values against
%   a brute-force sum computed here. Exits with status 0 when every check
%   passes and 1 otherwise, so the calling test sees the outcome.
  status = 1;
  conns = [];
  try
    pkg('load', 'parallel');
    folders = strsplit(getenv('DT_CLUSTER_PATH'), pathsep);
    addpath(folders{:});
    conns = connect({'127.0.0.1', '127.0.0.2'});
    network_set(conns, 'nlocaljobs', 1);   % each server runs its tasks itself
    engine = dtEngine('cluster', conns);
    runChecks(engine);
    status = 0;
    disp('dt_cluster_client: passed');
  catch err
    fprintf(2, 'dt_cluster_client: %s\n', err.message);
  end
  if ~isempty(conns)
    try
      sclose(conns);
    catch
    end
  end
  exit(status);
end

function conns = connect(hosts)
  % The server may still be starting: a bounded number of tries.
  for attempt = 1:50
    try
      conns = pconnect(hosts, struct('use_tls', false));
      return;
    catch err
      if attempt == 50
        error('dt:test', 'could not connect to the servers: %s', err.message);
      end
      pause(0.2);
    end
  end
end

function runChecks(engine)
  rand('seed', 11); randn('seed', 11);
  D = 2; N = 500; M = 240; tol = 1e-3;
  x = [0.3 * randn(D, N / 2), 1 + 0.2 * randn(D, N / 2)];
  w = (rand(1, N) + 0.5); w = w / sum(w);
  bw = [0.02; 0.03];
  y = 2 * rand(D, M) - 0.5;
  parts = {1:180, 181:N};

  % Each server builds one shard from the data its source hands it.
  sources = cell(1, 2);
  for s = 1:2
    xs = x(:, parts{s}); ws = w(parts{s});
    sources{s} = @() struct('points', xs, 'weights', ws, 'bandwidth', bw);
  end
  [shards, info] = dtShardBuild(sources, 'Engine', engine, 'Names', {'part1', 'part2'});
  hosts = unique(info.host);
  mine = sprintf(':%d', getpid());
  assert(numel(hosts) == 2, 'the two shards were built by %d server processes', numel(hosts));
  assert(all(cellfun(@isempty, strfind(hosts, mine))), 'a shard was built in the client');

  chunks = {y(:, 1:100), y(:, 101:170), y(:, 171:end)};
  [values, info] = dtShardEvaluate(shards, chunks, tol, 'Engine', engine);
  assert(isequal(size(info.seconds), [2, 3]), 'one task per (shard, chunk) pair');
  assert(numel(unique(info.host)) == 2, 'the pairs ran on both servers');
  dt_check_close([values{:}], dt_brute_density(x, w, bw, 0, y), tol, 'cluster values');
  serial = dtShardEvaluate(shards, chunks, tol);
  assert(isequal(values, serial), 'the cluster and the serial loop give different bits');

  loo = dtShardEvaluate(shards, tol, 'Engine', engine);
  dt_check_close([loo{:}], dt_brute_density(x, w, bw, 0, x, true), tol, 'cluster leave-one-out');

  % A failing worker: its error comes back with the shard's name, and the
  % cluster still answers afterwards.
  failing = {chunks{1}, @() error('dt:test', 'chunk reader failed on purpose')};
  err = dt_expect_error(@() dtShardEvaluate(shards, failing, tol, 'Engine', engine, 'Route', false), ...
                        'shard "part2" at chunk 2', 1);
  assert(strcmp(err.identifier, 'densitytrees:workerFailed'), 'identifier %s', err.identifier);
  assert(~isempty(strfind(err.message, 'chunk reader failed on purpose')), 'the worker''s message was lost');
  assert(~isempty(strfind(err.message, '2 of 4 tasks failed')), 'failures miscounted: %s', err.message);
  again = dtShardEvaluate(shards, chunks(1), tol, 'Engine', engine);
  assert(isequal(again{1}, values{1}), 'the cluster did not recover after a failed task');

  % Spatial shards built on the servers and routed: a shard is evaluated only
  % where it can matter, the values still within tol of the brute-force sum.
  xs = [0.3 * randn(D, 400), [4; 0] + 0.3 * randn(D, 400)];
  ws = ones(1, 800) / 800;
  spatial = dtShardBuild(dtSpatialShards(xs, ws, bw, 4), 'Engine', engine);
  ys = [0.3 * randn(D, 150), [4; 0] + 0.3 * randn(D, 150)];
  [spatialChunks, cols] = dtSpatialChunks(ys, 4);
  [values, info] = dtShardEvaluate(spatial, spatialChunks, tol, 'Engine', engine);
  assert(any(info.evaluated(:) < 1), 'spatial shards on the cluster: nothing was skipped');
  v = zeros(1, 300);
  for c = 1:4
    v(cols{c}) = values{c};
  end
  dt_check_close(v, dt_brute_density(xs, ws, bw, 0, ys), tol, 'cluster spatial shards');
  loo = dtShardEvaluate(spatial, tol, 'Engine', engine);
  assert(isequal(loo, dtShardEvaluate(spatial, tol)), 'cluster and serial leave-one-out differ');

  % The same regions with halos: a location meets one shard, on the servers
  % as in the serial loop.
  haloShards = dtShardBuild(dtSpatialShards(xs, ws, bw, 4, 'Halo', true), 'Engine', engine);
  [values, info] = dtShardEvaluate(haloShards, spatialChunks, tol, 'Engine', engine);
  assert(all(abs(sum(info.evaluated, 1) - 1) < 0.05), 'halos on the cluster: %s shards a location', ...
         mat2str(sum(info.evaluated, 1), 3));
  assert(isequal(values, dtShardEvaluate(haloShards, spatialChunks, tol)), 'cluster and serial halos differ');
  for c = 1:4
    v(cols{c}) = values{c};
  end
  dt_check_close(v, dt_brute_density(xs, ws, bw, 0, ys), tol, 'cluster halos');
end
