% WEIGHTSBENCH  reducedSetWeights (methods 2 and 3) against Octave's qp.
%   Run with the modules on the path:
%     octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'mex')); run('bench/weightsBench.m')"
%   On the same reduced-set density problems (Q_ij = N(x_i; x_j, 2v) and b_i
%   the sample mean of N(x_i; x_j, v), for N points of a two-component
%   mixture in one dimension), it prints for each N the median time of a few
%   runs of each solver and of qp (the baseline, measured in the same run),
%   the time ratio qp / solver, and the relative gap of each solver's
%   objective to the optimum qp finds.
more off;
sizes = [100 300 1000];
runs = [5 5 3];      % solver runs per size (the median is reported)
qpRuns = [3 3 1];    % qp runs per size: qp is slow at the largest size
opts = optimset('MaxIter', 1e5);
randn('state', 1); rand('state', 1);
fprintf('%6s %10s %10s %10s %9s %9s %10s %10s\n', 'N', 'SMO s', 'mult s', 'qp s', 'qp/SMO', 'qp/mult', 'SMO gap', 'mult gap');
for k = 1:numel(sizes)
  N = sizes(k);
  x = [randn(1, round(0.6 * N)) * 0.35 - 1, randn(1, N - round(0.6 * N)) * 0.6 + 1.2];
  v = (1.06 * std(x) * N ^ (-1 / 5)) ^ 2;
  d2 = (x' - x) .^ 2;
  Q = exp(-d2 / (4 * v)) / sqrt(4 * pi * v);
  b = mean(exp(-d2 / (2 * v)) / sqrt(2 * pi * v), 2);
  f = @(w) 0.5 * w(:)' * Q * w(:) - b' * w(:);
  t = zeros(2, runs(k));
  for r = 1:runs(k)
    for method = [2 3]
      started = tic;
      w = reducedSetWeights(Q, b, method);
      t(method - 1, r) = toc(started);
      found{method - 1} = w;
    end
  end
  tq = zeros(1, qpRuns(k));
  for r = 1:qpRuns(k)
    started = tic;
    [wq, best, info] = qp(ones(N, 1) / N, Q, -b, ones(1, N), 1, zeros(N, 1), [], opts);
    tq(r) = toc(started);
  end
  if info.info ~= 0
    fprintf('  (qp reports info %d at N = %d)\n', info.info, N);
  end
  ts = median(t, 2);
  gap = @(w) (f(w) - best) / abs(best);
  fprintf('%6d %10.4f %10.4f %10.3f %9.0f %9.0f %10.2e %10.2e\n', N, ts(1), ts(2), median(tq), ...
          median(tq) / ts(1), median(tq) / ts(2), gap(found{1}), gap(found{2}));
end
