% LOGFULLMODULE  densityEvaluate through the Octave module: 'Log', true beside
% the same call without it, and a density with a full covariance beside the
% diagonal one of the same data, both methods, measured in the same run.
%   Run with the modules on the path:
%     octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); addpath(fullfile(pwd, 'bench')); run('bench/logFullModule.m')"
%   Three Gaussian blobs in 3-D (seriesBenchData), N = M = 10^5, equal
%   weights, tol 1e-3, the locations given as a matrix (so every call builds
%   their tree, and the full covariance whitens them first). On one thread
%   'bounds' is timed at 2 x 10^4 of the locations. Every figure is the
%   median of 3 calls, made in turn with the call it is compared with.
%   Densities: diagonal, Silverman's bandwidth h^2; 'full, diag': the same
%   kernel as a full covariance diag(h^2) (what the transform costs); 'full':
%   Silverman's full covariance of the data (another kernel). 'far 1%': the
%   same locations with every hundredth moved 100 bandwidths away, where the
%   density underflows and the log is computed afresh; 'far all': every
%   location 100 bandwidths away (the values are then 0 at once, and every
%   log is computed afresh).
more off;
[x, y, h] = seriesBenchData(3, 1e5, 1e5);
N = columns(x);
w = ones(1, N) / N;
densities = {densityBuild(x, w, h .^ 2), 'diagonal';
             densityBuild(x, w, diag(h .^ 2), 'full'), 'full, diag';
             densityBuild(x, w, densityBandwidth(x, w, 'silverman', 'full'), 'full'), 'full'};
far = y;
far(:, 1:100:end) += 100 * sqrt(max(h .^ 2));
farAll = y + 100 * sqrt(max(h .^ 2)) * sign(y);

fprintf('%-7s %-7s %-11s %-8s %8s %10s %10s %7s\n', 'threads', 'method', 'density', 'locs', 'M', ...
        'plain s', 'log s', 'log/plain');
for threads = {'1', 'all'}
  label = threads{1};
  if strcmp(label, 'all')
    unsetenv('DENSITYTREES_THREADS');
  else
    setenv('DENSITYTREES_THREADS', label);
  end
  for method = {'series', 'bounds'}
    M = columns(y);
    if strcmp(method{1}, 'bounds') && strcmp(label, '1'), M = 20000; end
    for d = 1:rows(densities)
      p = densities{d, 1};
      for locs = {y(:, 1:M), 'blobs'; far(:, 1:M), 'far 1%'; farAll(:, 1:M), 'far all'}'
        plain = @() densityEvaluate(p, locs{1}, 1e-3, 'Method', method{1});
        logged = @() densityEvaluate(p, locs{1}, 1e-3, 'Method', method{1}, 'Log', true);
        tp = zeros(1, 3); tl = zeros(1, 3);
        for k = 1:3
          tic; plain(); tp(k) = toc;
          tic; logged(); tl(k) = toc;
        end
        fprintf('%-7s %-7s %-11s %-8s %8d %10.3f %10.3f %7.2f\n', label, method{1}, densities{d, 2}, ...
                locs{2}, M, median(tp), median(tl), median(tl) / median(tp));
      end
    end
  end
end
unsetenv('DENSITYTREES_THREADS');
