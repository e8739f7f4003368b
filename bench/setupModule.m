% SETUPMODULE  The first and the second densityEvaluate call on one density
% through the Octave module, 'Method', 'series': the first pays the
% density's set-up, the second finds it kept.
%   Run with the modules on the path (all threads, or DENSITYTREES_THREADS=1):
%     octave-cli --eval "addpath(fullfile(pwd, 'build', 'mex'), fullfile(pwd, 'bench')); run('bench/setupModule.m')"
%   Three Gaussian blobs in 3-D, Silverman's bandwidth, equal weights, tol
%   1e-3, 10^7 points (SETUP_N in the environment for another size), at 10^3
%   and 10^4 locations (and 10^6 when SETUP_LARGE is set). Each size starts
%   from a cleared module, so its first call pays the set-up. The exact
%   baseline is the module's own exact sum (tol 0) at 20 locations, scaled to
%   all; its ns per pair is printed (the bench program bench_setup has the
%   project's fastest exact loop).
more off;
N = str2double(getenv('SETUP_N'));
if isnan(N)
  N = 1e7;
end
Ms = [1e3 1e4];
if ~isempty(getenv('SETUP_LARGE'))
  Ms(end + 1) = 1e6;
end
[x, ~, h] = seriesBenchData(3, N, 3);
p = densityBuild(x, ones(1, N) / N, h .^ 2);
clear x;
threads = getenv('DENSITYTREES_THREADS');
if isempty(threads)
  threads = sprintf('all (%d)', nproc());
end
fprintf('setupModule: N = %d, D = 3, tol 1e-3, threads %s\n', N, threads);
fprintf('%9s %9s %9s %9s %10s %9s %10s\n', 'M', 'first s', 'second s', 'third s', 'first/2nd', 'exact s', ...
        'ns/pair');
for M = Ms
  [~, y] = seriesBenchData(3, 3, M);
  clear densityEvaluate
  tic; v1 = densityEvaluate(p, y, 1e-3, 'Method', 'series'); t1 = toc;
  tic; v2 = densityEvaluate(p, y, 1e-3, 'Method', 'series'); t2 = toc;
  tic; v3 = densityEvaluate(p, y, 1e-3, 'Method', 'series'); t3 = toc;
  assert(isequal(v1, v2) && isequal(v1, v3), 'the calls differ');
  tic; densityEvaluate(p, y(:, 1:20), 0); te = toc * M / 20;
  fprintf('%9d %9.3f %9.3f %9.3f %9.1fx %9.1f %10.2f\n', M, t1, t2, t3, t1 / t2, te, te / (N * M) * 1e9);
end
