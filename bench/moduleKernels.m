% MODULEKERNELS  The block kernel sums as the Octave modules run them.
%   Run with the benchmark modules on the path (CMake builds them into build/bench/mex):
%     octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'bench', 'mex')); run('bench/moduleKernels.m')"
%   blockSumModule.mex is compiled by mkoctfile with the package's flags (-O2, no machine flags),
%   blockSumNative.mex with -march=native added. For each kernel and D = 1, 2, 3, 5, on N = M points
%   of three blobs, it prints ns per point pair (the median of a few runs, timed from Octave, the
%   call's copies included) of: the plain scalar loop with the C library's exp inside the module, the
%   dispatched block sum of each module on one thread, each instruction set's block sum of the
%   package-flag module, and the exact loop on all threads; then the ratio of the package-flag module
%   to the native one (1 means the package runs at the native speed) and the largest relative
%   difference between the dispatched sums and the plain loop's.
more off;
N = 3000;
runs = 5;
dims = [1 2 3 5];
names = {'Gaussian', 'Laplacian', 'Epanechnikov'};
targetNames = {'generic', 'avx2', 'avx512'};
randn('state', 3);
fprintf('block sums in Octave modules, N = M = %d, ns per point pair (median of %d); dispatched: %s\n', ...
        N, runs, blockSumModule());
% Which targets this processor runs: a forced target it lacks is refused.
targets = [];
for t = 0:2
  try
    blockSumModule(0, zeros(1, 1), 1, 1, zeros(1, 1), 2 + t);
    targets(end + 1) = t;
  catch
  end
end
fprintf('%-13s %2s %8s %8s %8s', 'kernel', 'D', 'naive', 'module', 'native');
for t = targets
  fprintf(' %8s', targetNames{t + 1});
end
fprintf(' %8s %14s %10s\n', 'all thr', 'module/native', 'max rel');

function s = medianTime(f, runs)
  f();   % untimed: the first call pays for loading and first touches
  t = zeros(1, runs);
  for r = 1:runs
    started = tic;
    f();
    t(r) = toc(started);
  end
  s = median(t);
end

for k = 0:2
  for D = dims
    centres = [0; 6; -6];
    x = zeros(D, N);
    y = zeros(D, N);
    for j = 1:N
      b = mod(j, 3) + 1;
      x(:, j) = centres(b) + randn(D, 1) .* [1 0.5 2](b);
      y(:, j) = centres(b) + randn(D, 1) .* [1 0.5 2](b);
    end
    w = ones(N, 1) / N;
    h = 1.06 * std(x, 0, 2) * N ^ (-1 / (D + 4));   % rule-of-thumb width per dimension
    switch k
      case 0
        s = 1 ./ (2 * h .^ 2);
      case 1
        s = 1 ./ h;
      otherwise
        s = 1 ./ (h .^ 2);
    end
    pairs = N * N;
    % The plain loop over every 8th location only: it is slow.
    ySample = y(:, 1:8:end);
    tNaive = medianTime(@() blockSumModule(k, x, w, s, ySample, 0), runs) / (N * columns(ySample));
    tModule = medianTime(@() blockSumModule(k, x, w, s, y, 1), runs) / pairs;
    tNative = medianTime(@() blockSumNative(k, x, w, s, y, 1), runs) / pairs;
    fprintf('%-13s %2d %8.3f %8.3f %8.3f', names{k + 1}, D, 1e9 * tNaive, 1e9 * tModule, 1e9 * tNative);
    for t = targets
      fprintf(' %8.3f', 1e9 * medianTime(@() blockSumModule(k, x, w, s, y, 2 + t), runs) / pairs);
    end
    tAll = medianTime(@() blockSumModule(k, x, w, s, y, 5), runs) / pairs;
    exact = blockSumModule(k, x, w, s, ySample, 0);
    fast = blockSumModule(k, x, w, s, y, 1);
    fast = fast(1:8:end);
    nz = exact ~= 0;
    fprintf(' %8.3f %14.2f %10.2e\n', 1e9 * tAll, tModule / tNative, max(abs(fast(nz) - exact(nz)) ./ abs(exact(nz))));
  end
end
