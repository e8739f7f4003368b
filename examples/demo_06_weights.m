function demo_06_weights()
% DEMO_06_WEIGHTS  Thins a 500-point Gaussian density to 12 weighted kernels,
%   by hand with reducedSetWeights and in one call with densityReduce.
%   The original density p puts weight 1/N on a Gaussian kernel of variance v
%   at each of N = 500 sample points. A reduced density q keeps M = 12 of
%   those kernels with weights w on the simplex. Its integrated squared
%   difference to p is, in closed form,
%     int (p - q)^2 = w'Qw - 2 b'w + u'Ku,
%   with K_ij = N(x_i; x_j, 2v) over the whole sample (the integral of the
%   product of two kernels), Q the rows and columns of K of the kept points,
%   b_i = mean over the whole sample of N(x_i; x_j, 2v) for each kept point i,
%   and u = 1/N. Minimising 1/2 w'Qw - b'w, which reducedSetWeights solves,
%   therefore gives the kept kernels the weights closest to p. By hand, the
%   kept points are spread evenly over the sorted sample and Q and b are
%   handed over scaled by 1e4 (the solvers' stop is absolute; the scale does
%   not move the minimiser); densityReduce picks the kept points from the
%   density's tree, where the mass is, builds and scales Q and b itself and
%   reports the difference. The demo prints the difference for equal
%   weights, the solvers' starting point b / sum(b), both solvers, Octave's
%   qp and densityReduce.
  N = 500;
  M = 12;
  randn('state', 6); rand('state', 6);
  x = sort([randn(1, 300) * 0.35 - 1, randn(1, 200) * 0.6 + 1.2]);
  h = 1.06 * std(x) * N ^ (-1 / 5);  % rule-of-thumb kernel width
  v = h ^ 2;
  K = exp(-(x' - x) .^ 2 / (4 * v)) / sqrt(4 * pi * v);
  kept = round(linspace(20, N - 20, M));
  Q = K(kept, kept);
  b = mean(K(kept, :), 2)';
  pp = mean(K(:));  % u'Ku, the integral of p^2
  isd = @(w) w * Q * w' - 2 * b * w' + pp;
  scale = 1e4;

  fprintf('%d points, kernel variance %.4f, %d kernels kept\n', N, v, M);
  fprintf('  %-40s %8s %12s %10s\n', 'weights of the kept kernels', 'non-zero', 'ISD to p', 'seconds');
  report = @(name, w, value, seconds) fprintf('  %-40s %8d %12.4e %10s\n', name, nnz(w > 1e-6), value, seconds);
  report('equal, 1/M', ones(1, M) / M, isd(ones(1, M) / M), '-');
  report('starting point b / sum(b)', b / sum(b), isd(b / sum(b)), '-');
  names = {'pairwise solver (method 2)', 'multiplicative update (method 3)'};
  for method = [2 3]
    started = tic;
    w = reducedSetWeights(scale * Q, scale * b, method);
    report(names{method - 1}, w, isd(w), sprintf('%.4f', toc(started)));
    if method == 2, byHand = w; end
  end
  started = tic;
  wqp = qp(ones(M, 1) / M, Q, -b', ones(1, M), 1, zeros(M, 1), [], optimset('MaxIter', 1e4))';
  report('Octave qp', wqp, isd(wqp), sprintf('%.4f', toc(started)));
  p = densityBuild(x, ones(1, N) / N, v);
  started = tic;
  [reduced, isdReduced, keptReduced] = densityReduce(p, M);
  seconds = toc(started);
  wReduced = zeros(1, M);
  wReduced(reduced.perm(M + 1:end) + 1) = reduced.weights(M + 1:end);
  report('densityReduce (its own kept points)', wReduced, isdReduced, sprintf('%.4f', seconds));

  fig = dt_figure([800 800]);
  t = linspace(min(x) - 1, max(x) + 1, 400);
  full = densityEvaluate(p, t, 1e-6);
  hand = densityEvaluate(densityBuild(x(kept), byHand, v), t, 1e-6);
  one = densityEvaluate(reduced, t, 1e-6);
  subplot(4, 1, [1 2]);
  plot(t, full, 'k-', 'linewidth', 3, t, hand, 'r--', 'linewidth', 1.5, t, one, 'b-.', 'linewidth', 1.5);
  hold on;
  plot(x, zeros(1, N), 'k+');
  hold off;
  set(gca, 'fontsize', 11);
  ylabel('density');
  axis([t(1) t(end) 0 1.35 * max(full)]);
  legend(sprintf('original, %d kernels', N), ...
         sprintf('%d evenly spread, reducedSetWeights: ISD %.2g', M, isd(byHand)), ...
         sprintf('%d from densityReduce: ISD %.2g', M, isdReduced), 'the sample', 'location', 'northwest');
  title(sprintf('A %d-kernel density thinned to %d kernels', N, M));
  % The differences are small next to the density: on their own axis.
  subplot(4, 1, 3);
  plot(t, hand - full, 'r--', 'linewidth', 1.5, t, one - full, 'b-.', 'linewidth', 1.5, t, 0 * t, 'k-');
  set(gca, 'fontsize', 11);
  xlim([t(1) t(end)]);
  ylabel('reduced - original');
  subplot(4, 1, 4);
  stem(x(kept), byHand, 'r', 'linewidth', 1.5);
  hold on;
  stem(x(keptReduced), wReduced, 'b', 'linewidth', 1.5);
  hold off;
  set(gca, 'fontsize', 11);
  axis([t(1) t(end) 0 1.3 * max([byHand, wReduced])]);
  xlabel('x');
  ylabel('weight');
  legend('reducedSetWeights', 'densityReduce', 'location', 'northeast');
  dt_save_figure(fig, 'demo_06_weights');
end
