% CONVENIENCESBENCH  densitySample, densityBandwidth's likelihood rule and
%   matrix locations of densityEvaluate, each beside a baseline measured in
%   the same run. Run with the modules on the path:
%     octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); run('bench/conveniencesBench.m')"
%   Every figure is the median of a few runs; "1 thread" sets
%   DENSITYTREES_THREADS=1, "all" leaves the machine's cores.
%   - densitySample against the same draws vectorised in Octave (the point by
%     lookup in the running weights, then randn), per draw;
%   - densityBandwidth(..., 'likelihood') against a grid search a user would
%     write: the exact leave-one-out likelihood, vectorised in blocks, at 25
%     factors of Scott's bandwidth (a coarser answer than the search's 0.1%);
%   - densityEvaluate with a plain matrix of locations against a tree built
%     once by ballTreeBuild (the build timed apart).
more off;
randn('state', 1); rand('state', 1);
runs = 5;
threads = getenv('DENSITYTREES_THREADS');
restore = onCleanup(@() setenv('DENSITYTREES_THREADS', threads));
medianTime = @(f, r) median(arrayfun(@(k) timeit_once(f), 1:r));

function t = timeit_once(f)
  started = tic;
  f();
  t = toc(started);
end

fprintf('densitySample: 2-D Gaussian density of 10000 points, 10^6 draws\n');
N = 10000; n = 1e6;
x = [randn(2, N / 2), 3 + randn(2, N / 2)];
w = rand(1, N);
v = [0.05; 0.02];
p = densityBuild(x, w, v);
function y = byHand(x, w, v, n)
  c = cumsum(w);
  idx = lookup(c, rand(1, n) * c(end)) + 1;
  y = x(:, idx) + sqrt(v) .* randn(rows(x), n);
end
tBase = medianTime(@() byHand(x, w, v, n), runs);
setenv('DENSITYTREES_THREADS', '1');
tOne = medianTime(@() densitySample(p, n), runs);
setenv('DENSITYTREES_THREADS', threads);
tAll = medianTime(@() densitySample(p, n), runs);
fprintf('  %-34s %8.1f ns per draw\n', 'Octave, vectorised (baseline)', 1e9 * tBase / n);
fprintf('  %-34s %8.1f ns per draw  (%.1fx)\n', 'densitySample, 1 thread', 1e9 * tOne / n, tBase / tOne);
fprintf('  %-34s %8.1f ns per draw  (%.1fx)\n', 'densitySample, all threads', 1e9 * tAll / n, tBase / tAll);

fprintf('densityBandwidth(..., ''likelihood''), 2-D Gaussian, two clusters\n');
function [c, L] = gridSearch(x, W, sd)
  % Exact leave-one-out likelihood at 25 factors of Scott's sd, in blocks.
  factors = exp(linspace(log(0.2), log(2), 25));
  L = zeros(size(factors));
  N = columns(x);
  for f = 1:numel(factors)
    h2 = (factors(f) * sd) .^ 2;
    total = 0;
    rowsPerBlock = max(1, floor(2e5 / N));   % blocks of about 2e5 pairs stay in cache
    for first = 1:rowsPerBlock:N
      block = first:min(N, first + rowsPerBlock - 1);
      d = zeros(numel(block), N);
      for k = 1:rows(x)
        d = d + (x(k, block)' - x(k, :)) .^ 2 / h2(k);
      end
      K = exp(-d / 2) / (2 * pi * prod(sqrt(h2)));
      K(sub2ind(size(K), 1:numel(block), block)) = 0;
      total = total + sum(W(block) .* log((K * W')' ./ (1 - W(block))));
    end
    L(f) = total;
  end
  [~, best] = max(L);
  c = factors(best);
end
for N = [2000 5000]
  x = [randn(2, N / 2), 4 + 0.5 * randn(2, N / 2)];
  w = ones(1, N);  W = w / N;
  sd = sqrt(densityBandwidth(x, w, 'scott'));
  tBase = medianTime(@() gridSearch(x, W, sd), 3);
  setenv('DENSITYTREES_THREADS', '1');
  tOne = medianTime(@() densityBandwidth(x, w, 'likelihood'), runs);
  setenv('DENSITYTREES_THREADS', threads);
  tAll = medianTime(@() densityBandwidth(x, w, 'likelihood'), runs);
  c = sqrt(densityBandwidth(x, w, 'likelihood')) ./ sd;
  cGrid = gridSearch(x, W, sd);
  fprintf('  N = %5d: grid of 25 exact sums (baseline) %7.3f s, c = %.3f, %.1f ns per pair\n', N, tBase, ...
          cGrid, 1e9 * tBase / (25 * N ^ 2));
  fprintf('             densityBandwidth, 1 thread    %7.3f s (%.1fx), c = %.4f\n', tOne, tBase / tOne, c(1));
  fprintf('             densityBandwidth, all threads %7.3f s (%.1fx)\n', tAll, tBase / tAll);
end

fprintf('densityEvaluate at 200000 locations of a 2-D density of 20000 points, tolerance 1e-3\n');
N = 20000; M = 200000;
x = [randn(2, N / 2), 3 + randn(2, N / 2)];
p = densityBuild(x, ones(1, N) / N, [0.02; 0.02]);
y = 8 * rand(2, M) - 2.5;
function t = buildTree(y)
  t = ballTreeBuild(y, ones(1, columns(y)));
end
tBuild = medianTime(@() buildTree(y), runs);
locations = ballTreeBuild(y, ones(1, M));
tTree = medianTime(@() densityEvaluate(p, locations, 1e-3), runs);
tMatrix = medianTime(@() densityEvaluate(p, y, 1e-3), runs);
fprintf('  %-44s %8.3f s\n', 'ballTreeBuild of the locations', tBuild);
fprintf('  %-44s %8.3f s\n', 'densityEvaluate with that tree (baseline)', tTree);
fprintf('  %-44s %8.3f s (%.2f x tree + build)\n', 'densityEvaluate with the plain matrix', tMatrix, ...
        tMatrix / (tTree + tBuild));
