% SERIESGRADIENTMODULE  densityGradient through the Octave module: 'Method',
% 'series' against the module's own exact gradient, measured in the same run.
%   Run with the modules on the path, on one thread or on all:
%     DENSITYTREES_THREADS=1 octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); run('bench/seriesGradientModule.m')"
%   Three Gaussian blobs (standard deviations 1, 0.5, 2), Silverman's
%   bandwidth, equal weights, N = M = 10^5, D = 3, kind 'position', both
%   outputs, tolGrad 1e-3. Beside it, the module's own exact gradient: the
%   same call with tolGrad 0 (the densities and every derivative term through
%   the direct kernels, three passes over the pairs), timed at 2000 of the
%   locations and scaled to all M (its cost is linear in the number of
%   locations), with its ns per point pair. The fastest exact loop, two passes
%   of the vectorised gradient sums, is bench_series's ("extras"), about
%   3-4.5 ns per pair on one thread. The largest error of the series gradient
%   over its bound (tolGrad x the entry's absolute-term sum) is measured at the
%   2000 locations' location-side entries, against a plain loop written here.
more off;
D = 3; N = 1e5; M = N; tol = 1e-3;
[x, y, h] = seriesBenchData(D, N, M);
p = densityBuild(x, ones(1, N) / N, h .^ 2);
locs = ballTreeBuild(y, ones(1, M));
sample = round(linspace(1, M, 2000));
some = ballTreeBuild(y(:, sample), ones(1, numel(sample)));
tic; [eD, eA] = densityGradient(p, some, 0, 0, 'position', 'Method', 'series'); te = toc * M / numel(sample);
tic; [gD, gA] = densityGradient(p, locs, 0, tol, 'position', 'Method', 'series'); ts = toc;
% The location side at the sampled locations: u_i sum_j w_j K_ij (x_j - y_i) / v / p_i, and its
% absolute-term sum, by a plain loop over the points.
v = h .^ 2; worst = 0;
for s = 1:numel(sample)
  d = x - y(:, sample(s));
  K = exp(-sum(d .^ 2 ./ (2 * v), 1)) / N;
  terms = (d ./ v) .* K / sum(K);
  worst = max(worst, max(abs(gA(:, sample(s)) - sum(terms, 2)) ./ (tol * sum(abs(terms), 2))));
end
fprintf('densityGradient position, D %d, N = M = %d, tolGrad %g, threads %s\n', D, N, tol, ...
        getenv('DENSITYTREES_THREADS'));
fprintf('%10s %14s %8s %7s %14s\n', 'series s', 'tolGrad 0 s', 'ns/pair', 'ratio', 'err / bound');
fprintf('%10.2f %14.2f %8.2f %7.2f %14.3f\n', ts, te, te / (N * M) * 1e9, te / ts, worst);
