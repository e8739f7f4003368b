% BOUNDSMODULE  The default method ('bounds') of densityEvaluate through the
% Octave module, beside the exact vectorised loop measured in the same run.
%   Run with the modules and the benchmark modules on the path, on one thread:
%     DENSITYTREES_THREADS=1 octave-cli --eval "addpath(fullfile(pwd, 'build', 'mex')); addpath(fullfile(pwd, 'build', 'bench', 'mex')); run('bench/boundsModule.m')"
%   Set `repeats` (runs per case; times and ratios are their medians) or
%   `dims` (the dimensions of the cases) before run() to change them, and
%   DENSITYTREES_VECTOR=avx2 in the environment to cap the vector unit.
%   Three Gaussian blobs (seriesBenchData), equal weights, Silverman's
%   bandwidth, N = M = 10^5, tol 1e-3. The exact loop is blockSumModule's
%   (bench/exactLoop.h: the dispatched vectorised block sums) on the threads
%   DENSITYTREES_THREADS allows, timed at 5000 evenly spaced locations and
%   scaled to all; the largest error over tol x exact is measured there.
more off;
if ~exist('repeats', 'var'), repeats = 1; end
if ~exist('dims', 'var'), dims = 3; end
tol = 1e-3;
N = 1e5; M = N; S = 5000;
printf('densityEvaluate(p, locs, %g), the default method, beside the exact loop; vector unit %s\n', tol, ...
       blockSumModule());
printf('%3s %9s %9s %6s %7s %8s\n', 'D', 'bounds s', 'exact s', 'ns/pr', 'ratio', 'err/bnd');
for D = dims
  [x, y, h] = seriesBenchData(D, N, M);
  w = ones(1, N) / N;
  p = densityBuild(x, w, h .^ 2);
  locs = ballTreeBuild(y, ones(1, M) / M);
  sample = round(linspace(1, M, S));
  tb = zeros(1, repeats); te = tb; errbnd = 0;
  for r = 1:repeats
    tic; sums = blockSumModule(0, x, w, 1 ./ (2 * h .^ 2), y(:, sample), 5); te(r) = toc * M / S;
    exact = sums' / ((2 * pi) ^ (D / 2) * prod(h));
    tic; v = densityEvaluate(p, locs, tol); tb(r) = toc;
    errbnd = max(errbnd, max(abs(v(sample) - exact) ./ (tol * exact)));
  end
  printf('%3d %9.2f %9.2f %6.2f %7.2f %8.3f\n', D, median(tb), median(te), median(te) / (N * M) * 1e9, ...
         median(te ./ tb), errbnd);
end
