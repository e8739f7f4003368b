function demo_05_product()
% DEMO_05_PRODUCT  Integrated squared difference of two densities, and samples
% from the product of two densities by the exact and the error-bounded sampler.
  randn('state', 5); rand('state', 5);

  % Two Gaussian densities in two dimensions: their integrated squared
  % difference, error-bounded, against the closed form
  % sum_ij w_i w_j N(x_i; y_j, v_i + u_j) over the three pairings.
  N = 2000; v = 0.002;
  xp = randn(2, N); xq = randn(2, N) + [0.4; 0];
  p = densityBuild(xp, ones(1, N) / N, [v; v]);
  q = densityBuild(xq, ones(1, N) / N, [v; v]);
  started = tic;
  r = squaredDifferenceIntegral(p, q, 1e-3);
  treeTime = toc(started);
  started = tic;
  exact = pair_sum(xp, xp, 2 * v) + pair_sum(xq, xq, 2 * v) - 2 * pair_sum(xp, xq, 2 * v);
  sumTime = toc(started);
  fprintf('integrated squared difference of two 2-D densities of %d points each:\n', N);
  fprintf('  squaredDifferenceIntegral (tolerance 1e-3): %.6g in %.3f s\n', r, treeTime);
  fprintf('  closed-form double sum in Octave:           %.6g in %.3f s (relative difference %.1e)\n', ...
          exact, sumTime, abs(r - exact) / exact);

  % The product of two 1-D densities, sampled both ways.
  a = densityBuild(randn(1, 200) * 1.5 - 1, ones(1, 200) / 200, 0.1);
  b = densityBuild([randn(1, 150) * 0.5 + 1, randn(1, 150) * 0.3 - 2], ones(1, 300) / 300, 0.05);
  M = 5000;
  started = tic;
  xs = productSampleExact({a, b}, M);
  exactTime = toc(started);
  started = tic;
  xe = productSampleEpsilon({a, b}, M, 1e-3);
  epsTime = toc(started);
  fprintf('%d samples from the product of densities of 200 and 300 points:\n', M);
  fprintf('  productSampleExact:          %.3f s, mean %.4f, variance %.4f\n', exactTime, mean(xs), var(xs));
  fprintf('  productSampleEpsilon (1e-3): %.3f s, mean %.4f, variance %.4f\n', epsTime, mean(xe), var(xe));

  % The exact product density on a grid, from the kernels themselves.
  t = linspace(-4, 3, 400);
  f = kde_values(a, t) .* kde_values(b, t);
  f = f / trapz(t, f);
  fprintf('  product density: mean %.4f, variance %.4f (on a grid)\n', trapz(t, t .* f), ...
          trapz(t, t .^ 2 .* f) - trapz(t, t .* f) ^ 2);

  fig = dt_figure();
  edges = linspace(-4, 3, 71); width = edges(2) - edges(1);
  centers = edges(1:end - 1) + width / 2;
  cs = histc(xs, edges)(1:end - 1) / (M * width);
  ce = histc(xe, edges)(1:end - 1) / (M * width);
  plot(centers, cs, 'o', centers, ce, 'x', t, f, 'k-', 'linewidth', 2);
  set(gca, 'fontsize', 11);
  % Room above the highest bar for the legend, on the right where the lower
  % mode is.
  ylim([0, 1.3 * max([cs, ce, f])]);
  legend('productSampleExact', 'productSampleEpsilon (1e-3)', 'exact product density', 'location', 'northeast');
  title(sprintf('%d samples from the product of two densities', M));
  xlabel('x'); ylabel('density');
  dt_save_figure(fig, 'demo_05_product');
end

function s = pair_sum(x, y, variance)
% sum over n, m of (1/N^2) N(x_n; y_m, variance I): the closed form of one product integral.
  s = 0;
  for n = 1:columns(x)
    d2 = sum((y - x(:, n)) .^ 2, 1);
    s = s + sum(exp(-d2 / (2 * variance)));
  end
  s = s / (columns(x) * columns(y)) / (2 * pi * variance) ^ (rows(x) / 2);
end

function f = kde_values(p, t)
% The density at the points t, summed over its kernels.
  N = p.N;
  x = p.centers(N + 1:2 * N)'; w = p.weights(N + 1:2 * N)'; v = p.bandwidth(N + 1);
  f = sum(w .* exp(-(t - x) .^ 2 / (2 * v)), 1) / sqrt(2 * pi * v);
end
