% SERIESMODULE  densityEvaluate through the Octave module: 'Method', 'series'
% against 'bounds' and against the exact sums, measured in the same run.
%   Run with the modules on the path, on one thread or on all:
%     DENSITYTREES_THREADS=1 octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); run('bench/seriesModule.m')"
%   Three Gaussian blobs (standard deviations 1, 0.5, 2), Silverman's
%   bandwidth, equal weights, N = M, tol 1e-3. The exact baseline is the
%   module's own exact sum (tol 0: every pair through the direct kernel),
%   timed at 2000 locations and scaled to all M; its ns per pair is printed,
%   and the largest relative error of both methods is measured there.
%   'bounds' is timed only where it takes under a few minutes.
more off;
cases = [1 1e5; 2 1e5; 3 1e5; 5 1e5];
fprintf('%2s %8s %10s %10s %10s %8s %9s %11s %11s\n', 'D', 'N=M', 'series s', 'bounds s', 'exact s', ...
        'ns/pair', 'ratio', 'series err', 'bounds err');
for c = 1:rows(cases)
  D = cases(c, 1); N = cases(c, 2); M = N;
  [x, y, h] = seriesBenchData(D, N, M);
  p = densityBuild(x, ones(1, N) / N, h .^ 2);
  locs = ballTreeBuild(y, ones(1, M));
  sample = round(linspace(1, M, 2000));
  some = ballTreeBuild(y(:, sample), ones(1, numel(sample)));
  tic; exact = densityEvaluate(p, some, 0, 'Method', 'series'); te = toc * M / numel(sample);
  tic; vs = densityEvaluate(p, locs, 1e-3, 'Method', 'series'); ts = toc;
  tb = NaN; eb = NaN;
  if D == 1
    tic; vb = densityEvaluate(p, locs, 1e-3); tb = toc;
    eb = max(abs(vb(sample) - exact) ./ exact);
  end
  es = max(abs(vs(sample) - exact) ./ exact);
  fprintf('%2d %8d %10.3f %10.3f %10.2f %8.2f %9.1f %11.2e %11.2e\n', D, N, ts, tb, te, ...
          te / (N * M) * 1e9, te / ts, es, eb);
end
