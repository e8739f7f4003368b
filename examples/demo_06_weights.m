function demo_06_weights()
% DEMO_06_WEIGHTS  Thins a 500-point Gaussian density to 50 weighted kernels.
%   The original density p puts weight 1/N on a Gaussian kernel of variance v
%   at each of N = 500 sample points. The reduced density q keeps M = 50 of
%   those kernels (every tenth point of the sorted sample) with weights w on
%   the simplex. Its integrated squared difference to p is, in closed form,
%     int (p - q)^2 = w'Qw - 2 b'w + u'Ku,
%   with K_ij = N(x_i; x_j, 2v) over the whole sample (the integral of the
%   product of two kernels), Q the rows and columns of K of the kept points,
%   b_i = mean over the whole sample of N(x_i; x_j, 2v) for each kept point i,
%   and u = 1/N. Minimising 1/2 w'Qw - b'w, which reducedSetWeights solves,
%   therefore gives the kept kernels the weights closest to p. The solvers
%   stop when the objective changes by less than 1e-5, an absolute amount,
%   and the differences here are of order 1e-5, so Q and b are handed over
%   scaled by 1e4 (which does not move the minimiser). The demo reports the
%   difference for equal weights, for the solvers' starting point b / sum(b),
%   for both solvers and for Octave's qp.
  N = 500;
  M = 50;
  randn('state', 6); rand('state', 6);
  x = sort([randn(1, 300) * 0.35 - 1, randn(1, 200) * 0.6 + 1.2]);
  h = 1.06 * std(x) * N ^ (-1 / 5);  % rule-of-thumb kernel width
  v = h ^ 2;
  K = exp(-(x' - x) .^ 2 / (4 * v)) / sqrt(4 * pi * v);
  kept = 5:10:N;
  Q = K(kept, kept);
  b = mean(K(kept, :), 2)';
  pp = mean(K(:));  % u'Ku, the integral of p^2
  isd = @(w) w * Q * w' - 2 * b * w' + pp;
  scale = 1e4;

  fprintf('%d points, kernel variance %.4f, %d kernels kept\n', N, v, M);
  fprintf('  %-34s %8s %12s %10s\n', 'weights of the kept kernels', 'non-zero', 'ISD to p', 'seconds');
  report = @(name, w, seconds) fprintf('  %-34s %8d %12.4e %10s\n', name, nnz(w > 1e-6), isd(w), seconds);
  report('equal, 1/M', ones(1, M) / M, '-');
  report('starting point b / sum(b)', b / sum(b), '-');
  names = {'pairwise solver (method 2)', 'multiplicative update (method 3)'};
  for method = [2 3]
    started = tic;
    w = reducedSetWeights(scale * Q, scale * b, method);
    report(names{method - 1}, w, sprintf('%.4f', toc(started)));
    if method == 2, best = w; end
  end
  started = tic;
  wqp = qp(ones(M, 1) / M, Q, -b', ones(1, M), 1, zeros(M, 1), [], optimset('MaxIter', 1e4))';
  report('Octave qp', wqp, sprintf('%.4f', toc(started)));

  fig = dt_figure();
  t = linspace(min(x) - 1, max(x) + 1, 400);
  G = exp(-(t' - x) .^ 2 / (2 * v)) / sqrt(2 * pi * v);
  p = G * (ones(N, 1) / N);
  q = G(:, kept) * best';
  shown = stem(x(kept), best * max(p) / max(best), 'r');
  hold on;
  shown(2) = plot(t, p, 'k-', 'linewidth', 3);
  shown(3) = plot(t, q, 'c--', 'linewidth', 1.5);
  shown(4) = plot(x, zeros(1, N), 'k+');
  hold off;
  set(gca, 'fontsize', 11);
  xlabel('x');
  ylabel('density');
  axis([t(1) t(end) 0 1.3 * max(p)]);
  legend(shown, sprintf('weights of the %d kept kernels (scaled)', M), sprintf('original, %d kernels', N), ...
         sprintf('reduced, %d kernels', M), 'the sample', 'location', 'northwest');
  title('reducedSetWeights: a 500-kernel density thinned to 50 kernels');
  dt_save_figure(fig, 'demo_06_weights');
end
