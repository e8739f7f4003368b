% GRIDMODULE  densityEvaluate through the Octave module: 'Method' 'bounds',
% 'series', 'grid' and 'auto' beside the exact vectorised loop, all in the
% same run.
%   Run with the modules and the benchmark modules on the path, on one
%   thread or on all:
%     DENSITYTREES_THREADS=1 octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); addpath(fullfile(pwd, 'build', 'bench', 'mex')); run('bench/gridModule.m')"
%   Three Gaussian blobs (standard deviations 1, 0.5, 2), Silverman's
%   bandwidth, equal weights, N = M, tol 1e-3. The exact baseline is the
%   exact loop of bench/exactLoop.h in a module built with the package's
%   flags (blockSumModule, mode 5: every pair through the vector unit's
%   exponential, on the threads the modules use), timed at 2000 locations and
%   scaled to all M, with its ns per pair; the largest relative error of each
%   method is measured there. Each method's call starts without a kept
%   series set-up (clear densityEvaluate), so that none profits from
%   another's; 'bounds' is timed at 10^5 only (16 s in 3-D on one thread).
more off;
if exist('blockSumModule', 'file') ~= 3
  fprintf('gridModule: blockSumModule is not on the path (build/bench/mex); skipped\n');
  return;
end
threads = getenv('DENSITYTREES_THREADS');
if isempty(threads)
  threads = sprintf('all (%d)', nproc());
end
fprintf('vector unit: %s; threads: %s; tol 1e-3\n', blockSumModule(), threads);
cases = [1 1e5; 2 1e5; 3 1e5; 3 1e6];
methods = {'bounds', 'series', 'grid', 'auto'};
fprintf('%2s %8s %9s %8s', 'D', 'N=M', 'exact s', 'ns/pair');
for m = 1:numel(methods)
  fprintf(' %18s', sprintf('%s s (x exact)', methods{m}));
end
fprintf('  %-6s %10s %8s %9s\n', 'auto', 'certified', 'to tree', 'grid err');
warm = densityBuild([0 1], [0.5 0.5], 1);
for c = 1:rows(cases)
  D = cases(c, 1); N = cases(c, 2); M = N;
  [x, y, h] = seriesBenchData(D, N, M);
  p = densityBuild(x, ones(1, N) / N, h .^ 2);
  locs = ballTreeBuild(y, ones(1, M));
  sample = round(linspace(1, M, 2000));
  v = (h .^ 2)';
  tic;
  exact = blockSumModule(0, x, ones(1, N) / N, 1 ./ (2 * v), y(:, sample), 5)';
  te = toc * M / numel(sample);
  exact = exact / prod(sqrt(2 * pi * v));
  fprintf('%2d %8d %9.2f %8.3f', D, N, te, te / (N * M) * 1e9);
  for m = 1:numel(methods)
    if strcmp(methods{m}, 'bounds') && N > 1e5
      fprintf(' %18s', '-');
      continue;
    end
    clear densityEvaluate;
    densityEvaluate(warm, 0.5, 1e-3);   % loads the module again
    tic;
    [values, info] = densityEvaluate(p, locs, 1e-3, 'Method', methods{m});
    t = toc;
    err = max(abs(values(sample) - exact) ./ exact);
    fprintf(' %8.3f (%7.3gx)', t, te / t);
    if strcmp(methods{m}, 'grid')
      gridInfo = info; gridErr = err;
    elseif strcmp(methods{m}, 'auto')
      autoInfo = info;
    end
  end
  fprintf('  %-6s %10d %8d %9.1e\n', autoInfo.method, gridInfo.certified, gridInfo.uncertified, gridErr);
end
