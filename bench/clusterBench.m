function table = clusterBench(varargin)
% CLUSTERBENCH  Sharded evaluation on local worker processes against one process.
%   Run with the modules and the cluster layer on the path, from the project
%   folder:
%     octave-cli --no-history --eval "addpath('build/mex', 'cluster', 'bench'); clusterBench('N', 1e6, 'M', 1e5)"
%   Options (name-value pairs; defaults in brackets):
%     'N' [1e6]  points of the density     'M' [1e5]  locations
%     'D' [3]    dimension                 'Tol' [1e-3]  relative tolerance
%     'Method' ['']  densityEvaluate's 'Method' option ('' passes none)
%     'Workers' [[2 4 8]]  local worker counts (parcellfun processes)
%     'Shards' ['workers']  shards of the density: a number, or one per worker
%     'Chunks' [1]  chunks of locations: a number, or 'workers' for one per worker
%     'Spatial' [false]  chunks from dtSpatialChunks (each a compact region)
%                rather than runs of the locations in their random order
%     'Repeats' [3]  runs of each evaluation; medians are printed
%     'Layouts' [{'random'}]  the layouts measured at each worker count, side
%                by side: 'random' as above, and 'spatial': one shard per
%                worker from dtSpatialShards (the cut found from a sample of
%                the points, each worker reading the data part by part and
%                keeping its region), 'ChunksPerWorker' spatial chunks per
%                worker, and dtShardEvaluate's routing; 'halo': the same
%                with each shard's halo ('Halo', true at Tol)
%     'ChunksPerWorker' [1]  spatial chunks per worker of the 'spatial' layout
%     'HaloLimit' [Inf]  dtSpatialShards' 'HaloLimit' for the 'halo' layout
%   The data are four Gaussian clusters, the bandwidth Scott's rule. The
%   baseline is one process: the whole density as one structure, evaluated
%   at all locations with one thread (and, for reference, with all threads),
%   measured in the same run. With W workers the density is split into
%   shards, each built and saved to a file by a worker (dtShardBuild), and
%   the locations into the given number of chunks; dtShardEvaluate evaluates
%   every (shard, chunk) pair, one thread per worker. The table gives the
%   build and evaluation times (medians), the median time of one (shard,
%   chunk) pair and of one chunk (its pairs added up) and the sum over all
%   pairs, the largest resident size of any worker (fresh workers for each
%   count: parcellfun keeps its processes between calls, so they are ended
%   first) or of this process for the baseline, the speed-up over the
%   one-thread baseline and the speed-up per worker; for 'spatial' also the
%   share of the (shard, location) pairs evaluated. An exact loop on a
%   sample of locations (the first 20 of them far in the tails) gives the ns
%   per pair of the direct sum, and every run's values are checked against
%   it within Tol.
  o = struct('N', 1e6, 'M', 1e5, 'D', 3, 'Tol', 1e-3, 'Method', '', 'Workers', [2 4 8], ...
             'Shards', 'workers', 'Chunks', 1, 'Spatial', false, 'Repeats', 3, 'Layouts', {{'random'}}, ...
             'ChunksPerWorker', 1, 'HaloLimit', Inf);
  for k = 1:2:numel(varargin)
    o.(varargin{k}) = varargin{k + 1};
  end
  more off;
  pkg('load', 'parallel');
  evalOptions = {};
  if ~isempty(o.Method)
    evalOptions = {'Method', o.Method};
  end
  chunking = 'random';
  if o.Spatial
    chunking = 'spatial';
  end
  fprintf('clusterBench: N = %d, M = %d, D = %d, tol = %g, method %s, %s chunks, %d repeats, %d cores\n', ...
          o.N, o.M, o.D, o.Tol, ifEmpty(o.Method, '(default)'), chunking, o.Repeats, nproc());

  variance = (o.N ^ (-1 / (o.D + 4)) * 0.5) ^ 2 * ones(o.D, 1);
  y = clusterBenchData(o.D, 0, o.M, 1e6);
  % The far tails: 20 locations 4 to 6 spreads of the widest cluster out.
  far = randn(o.D, 20);
  y(:, 1:20) = far ./ sqrt(sum(far .^ 2, 1)) .* (3.2 + 1.6 * rand(1, 20));
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() removeFolder(folder));

  sample = min(200, o.M);   % locations checked against the exact loop

  % W workers first, while this process is small.
  rows = struct('layout', {}, 'workers', {}, 'shards', {}, 'chunks', {}, 'build', {}, 'evaluate', {}, ...
                'perPair', {}, 'perChunk', {}, 'pairsSum', {}, 'memoryMB', {}, 'evaluated', {}, 'routed', {}, ...
                'halo', {});
  checked = {};
  sampleCut = clusterBenchData(o.D, 0, min(o.N, 2e5), 0);   % the stream is in random order
  for W = o.Workers
    for layout = o.Layouts
      parcellfun_set_nproc(0);   % fresh workers: their largest resident size is this run's own
      engine = dtEngine('local', W, 'Threads', 1);
      if any(strcmp(layout{1}, {'spatial', 'halo'}))
        S = W;
        parts = max(W, ceil(o.N / 2e6));
        starts = round(linspace(0, o.N, parts + 1));
        reader = @(k) struct('points', clusterBenchData(o.D, starts(k), starts(k + 1) - starts(k), 0), ...
                             'weights', ones(1, starts(k + 1) - starts(k)) / o.N, 'bandwidth', variance);
        if strcmp(layout{1}, 'halo')
          sources = dtSpatialShards(sampleCut, [], variance, S, 'Reader', reader, 'Parts', parts, 'Halo', true, ...
                                    'Tol', o.Tol, 'HaloLimit', o.HaloLimit);
        else
          sources = dtSpatialShards(sampleCut, [], [], S, 'Reader', reader, 'Parts', parts);
        end
        C = o.ChunksPerWorker * W;
        [chunks, chunkColumns] = dtSpatialChunks(y, C);
      else
        S = o.Shards;
        if ischar(S)
          S = W;
        end
        starts = round(linspace(0, o.N, S + 1));
        % Each worker draws its own block of the points (a function file, so
        % that the workers find it).
        sources = arrayfun(@(s) @() struct('points', clusterBenchData(o.D, starts(s), starts(s + 1) - starts(s), 0), ...
                                           'weights', ones(1, starts(s + 1) - starts(s)) / o.N, ...
                                           'bandwidth', variance), 1:S, 'UniformOutput', false);
        C = o.Chunks;
        if ischar(C)
          C = W;
        end
        if o.Spatial
          [chunks, chunkColumns] = dtSpatialChunks(y, C);
        else
          edges = round(linspace(0, o.M, C + 1));
          chunkColumns = arrayfun(@(c) edges(c) + 1:edges(c + 1), 1:C, 'UniformOutput', false);
          chunks = cellfun(@(cols) y(:, cols), chunkColumns, 'UniformOutput', false);
        end
      end
      [shards, buildInfo] = dtShardBuild(sources, 'Engine', engine, 'Folder', folder);
      walls = zeros(1, o.Repeats);
      for r = 1:o.Repeats
        [values, info] = dtShardEvaluate(shards, chunks, o.Tol, 'Engine', engine, 'EvaluateOptions', evalOptions);
        walls(r) = info.wall;
      end
      inOrder = zeros(1, o.M);
      for c = 1:C
        inOrder(chunkColumns{c}) = values{c};
      end
      checked{end + 1} = inOrder(1:sample);
      sizes = cellfun(@(c) size(c, 2), chunks);
      evaluated = sum(info.evaluated * sizes(:)) / (S * o.M);
      rows(end + 1) = struct('layout', layout{1}, 'workers', W, 'shards', S, 'chunks', C, 'build', buildInfo.wall, ...
                             'evaluate', median(walls), 'perPair', median(info.seconds(info.seconds > 0)), ...
                             'perChunk', median(sum(info.seconds, 1)), 'pairsSum', sum(info.seconds(:)), ...
                             'memoryMB', max([info.memory(:); buildInfo.memory(:)]) / 1024, 'evaluated', evaluated, ...
                             'routed', NaN, 'halo', 0);
      fprintf('%s, %d workers: evaluate %.2f s, largest worker %.0f MB, pairs evaluated %.3f\n', layout{1}, W, ...
              median(walls), rows(end).memoryMB, evaluated);
      routed = NaN;
      if isfield(info, 'routed')
        routed = sum(info.routed .* sizes) / o.M;
      end
      rows(end).routed = routed;
      if isfield(info, 'passes')
        fprintf('%s, %d workers: passes %.2f s and %.2f s, task seconds per shard %s\n', layout{1}, W, ...
                info.passes, mat2str(sum(info.seconds, 2)', 3));
      end
      haloPoints = 0;
      if isfield(shards, 'halo') && ~isempty(shards(1).halo)
        haloPoints = sum(arrayfun(@(sh) sh.halo.N - sh.N, shards)) / o.N;
        for sh = shards
          delete(sh.halo.file);
        end
      end
      rows(end).halo = haloPoints;
      cellfun(@delete, {shards.file});
    end
  end
  parcellfun_set_nproc(0);

  % The exact loop: the sample of locations against every point, blocked.
  x = clusterBenchData(o.D, 0, o.N, 0);
  w = ones(1, o.N) / o.N;
  started = tic;
  exact = exactSum(x, w, variance, y(:, 1:sample));
  nsPerPair = toc(started) / (sample * o.N) * 1e9;
  fprintf('exact loop: %.2f ns per pair (%d locations x %d points)\n', nsPerPair, sample, o.N);

  % One process: the whole density as one structure, one thread and all.
  started = tic;
  whole = densityBuild(x, w, variance);
  buildOne = toc(started);
  clear x w;
  locations = ballTreeBuild(y, ones(1, o.M));
  previous = getenv('DENSITYTREES_THREADS');
  setenv('DENSITYTREES_THREADS', '1');
  [one, oneValues] = timed(@() densityEvaluate(whole, locations, o.Tol, evalOptions{:}), o.Repeats);
  setenv('DENSITYTREES_THREADS', previous);
  allThreads = timed(@() densityEvaluate(whole, locations, o.Tol, evalOptions{:}), o.Repeats);
  memoryOne = peakMemory();
  checkValues(oneValues(1:sample), exact, o.Tol, 'one process');
  for k = 1:numel(rows)
    checkValues(checked{k}, exact, o.Tol, sprintf('%s, %d workers', rows(k).layout, rows(k).workers));
  end

  fprintf('\n%8s %8s %7s %7s %9s %10s %11s %11s %11s %11s %9s %7s %7s %9s %9s %9s\n', 'layout', 'workers', 'shards', ...
          'chunks', 'build s', 'evaluate s', 'per pair s', 'per chunk s', 'pairs sum s', 'largest MB', 'evaluated', ...
          'halo', 'routed', 'speed-up', 'per worker', 'MB bound');
  fprintf('%8s %8s %7d %7d %9.2f %10.2f %11.2f %11.2f %11.2f %11.0f %9s %7s %7s %9.2f %9.2f %9s\n', 'one', '1', 1, 1, ...
          buildOne, one, one, one, one, memoryOne / 1024, '1', '', '', 1, 1, '');
  fprintf('%8s %8s %7d %7d %9s %10.2f %11s %11s %11s %11s %9s %7s %7s %9.2f %9s %9s\n', 'one', 'threads', 1, 1, '', ...
          allThreads, '', '', '', '', '', '', '', one / allThreads, '', '');
  for k = 1:numel(rows)
    r = rows(k);
    % "halo": the halos' copies over the points; "routed": the share of the
    % locations the halo did not cover; "MB bound": 1.5 x the one process's
    % peak over the workers.
    fprintf('%8s %8d %7d %7d %9.2f %10.2f %11.2f %11.2f %11.2f %11.0f %9.3f %7.2f %7.3f %9.2f %9.2f %9.0f\n', ...
            r.layout, r.workers, r.shards, r.chunks, r.build, r.evaluate, r.perPair, r.perChunk, r.pairsSum, ...
            r.memoryMB, r.evaluated, r.halo, r.routed, one / r.evaluate, one / r.evaluate / r.workers, ...
            1.5 * memoryOne / 1024 / r.workers);
  end
  table = rows;
  [table.speedUp] = deal(NaN);
  for k = 1:numel(rows)
    table(k).speedUp = one / rows(k).evaluate;
  end
end

function p = exactSum(x, w, variance, y)
  % The direct sum, blocked over the points: a D x b block of differences at a time.
  Z = prod(sqrt(2 * pi * variance));
  p = zeros(1, columns(y));
  block = 20000;
  for lo = 1:block:columns(x)
    cols = lo:min(lo + block - 1, columns(x));
    xs = x(:, cols);
    ws = w(cols);
    for i = 1:columns(y)
      p(i) += ws * exp(-sum((y(:, i) - xs) .^ 2 ./ (2 * variance), 1))';
    end
  end
  p = p / Z;
end

function [median_, value] = timed(f, repeats)
  t = zeros(1, repeats);
  for r = 1:repeats
    started = tic;
    value = f();
    t(r) = toc(started);
  end
  median_ = median(t);
end

function checkValues(got, exact, tol, what)
  worst = max(abs(got - exact) ./ exact);
  if worst > tol
    error('clusterBench: %s: relative error %g above the tolerance %g', what, worst, tol);
  end
end

function kB = peakMemory()
  text = fileread('/proc/self/status');
  kB = str2double(regexp(text, 'VmHWM:\s*(\d+)', 'tokens', 'once'){1});
end

function text = ifEmpty(value, fallback)
  text = value;
  if isempty(value)
    text = fallback;
  end
end

function removeFolder(folder)
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
