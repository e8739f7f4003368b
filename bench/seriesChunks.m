function seriesChunks(varargin)
% SERIESCHUNKS  densityEvaluate with 'Method', 'series' through the Octave
% module, in one process on one thread: one call over all locations against
% the same locations in chunks, and the whole density against shards of it,
% the small calls' times added up. Their ratio (one call / sum) is the best
% speed-up per worker the sharded layer (cluster/) can reach with this
% method. Run from the project folder:
%   octave-cli --no-history --eval "addpath('build/mex', 'bench'); seriesChunks('N', 1e6, 'M', 1e5)"
% Options (name-value pairs; defaults in brackets): 'N' [1e6] points,
% 'M' [1e5] locations, 'D' [3], 'Tol' [1e-3], 'Parts' [8] chunks and
% shards, 'Repeats' [3] (medians are printed). The data and bandwidth are
% clusterBench's (four Gaussian clusters, Scott's rule); the shards are
% parts of the points in their input order, with weights on the scale of the
% whole. All threads is measured too, for reference. Each variant's values are
% checked against the one call's (both are within Tol of the exact values).
  o = struct('N', 1e6, 'M', 1e5, 'D', 3, 'Tol', 1e-3, 'Parts', 8, 'Repeats', 3);
  for k = 1:2:numel(varargin)
    o.(varargin{k}) = varargin{k + 1};
  end
  more off;
  variance = (o.N ^ (-1 / (o.D + 4)) * 0.5) ^ 2 * ones(o.D, 1);
  x = clusterBenchData(o.D, 0, o.N, 0);
  y = clusterBenchData(o.D, 0, o.M, 1e6);
  w = ones(1, o.N) / o.N;
  whole = densityBuild(x, w, variance);
  locations = ballTreeBuild(y, ones(1, o.M));
  P = o.Parts;
  chunkEdges = round(linspace(0, o.M, P + 1));
  chunks = arrayfun(@(c) ballTreeBuild(y(:, chunkEdges(c) + 1:chunkEdges(c + 1)), ...
                                        ones(1, chunkEdges(c + 1) - chunkEdges(c))), 1:P, 'UniformOutput', false);
  shardEdges = round(linspace(0, o.N, P + 1));
  shards = arrayfun(@(s) densityBuild(x(:, shardEdges(s) + 1:shardEdges(s + 1)), ...
                                       w(shardEdges(s) + 1:shardEdges(s + 1)), variance), 1:P, 'UniformOutput', false);
  evaluate = @(p, at) densityEvaluate(p, at, o.Tol, 'Method', 'series');

  previous = getenv('DENSITYTREES_THREADS');
  setenv('DENSITYTREES_THREADS', '1');
  [one, oneValues] = timed(@() oneCall(evaluate, whole, locations), o.Repeats);
  [chunked, chunkValues] = timed(@() chunkCalls(evaluate, whole, chunks), o.Repeats);
  [sharded, shardValues] = timed(@() shardCalls(evaluate, shards, locations), o.Repeats);
  setenv('DENSITYTREES_THREADS', previous);
  allThreads = timed(@() oneCall(evaluate, whole, locations), o.Repeats);

  check(chunkValues, oneValues, 2 * o.Tol, 'chunks');
  check(shardValues, oneValues, 2 * o.Tol, 'shards');
  fprintf('seriesChunks: N = %d, M = %d, D = %d, tol %g, %d parts, medians of %d\n', o.N, o.M, o.D, o.Tol, P, ...
          o.Repeats);
  fprintf('%-28s %10s %8s\n', 'case', 'seconds', 'ratio');
  fprintf('%-28s %10.3f %8.3f\n', 'one call, 1 thread', one, 1);
  fprintf('%-28s %10.3f %8.3f\n', 'one call, all threads', allThreads, one / allThreads);
  fprintf('%-28s %10.3f %8.3f\n', sprintf('%d chunks, sum', P), chunked, one / chunked);
  fprintf('%-28s %10.3f %8.3f\n', sprintf('%d shards, sum', P), sharded, one / sharded);
end

function [t, v] = oneCall(evaluate, p, at)
  started = tic;
  v = evaluate(p, at);
  t = toc(started);
end

function [t, v] = chunkCalls(evaluate, p, chunks)
  t = 0;
  v = [];
  for c = 1:numel(chunks)
    started = tic;
    part = evaluate(p, chunks{c});
    t += toc(started);
    v = [v, part];
  end
end

function [t, v] = shardCalls(evaluate, shards, at)
  t = 0;
  v = 0;
  for s = 1:numel(shards)
    started = tic;
    part = evaluate(shards{s}, at);
    t += toc(started);
    v += part;
  end
end

function [median_, value] = timed(f, repeats)
  times = zeros(1, repeats);
  for r = 1:repeats
    [times(r), value] = f();
  end
  median_ = median(times);
end

function check(got, reference, tol, what)
  worst = max(abs(got - reference) ./ reference);
  if !(worst <= tol)
    error('seriesChunks: %s: relative difference %g from the one call, above %g', what, worst, tol);
  end
end
