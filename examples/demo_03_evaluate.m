function demo_03_evaluate()
% DEMO_03_EVALUATE  Evaluates a 2-D density on a grid and at its own points.
%   Builds a Gaussian density over two clusters, evaluates it on a 60 x 60 grid
%   (tolerance 1e-3) and at its own points leaving each point out, prints a
%   few values and the time taken, and draws the contours with a colour bar
%   (demo_03_evaluate.png).
  rand('seed', 1); randn('seed', 1);
  N = 2000;
  x = [randn(2, N / 2) * 0.6, [3; 1] + [0.8 0; 0.4 0.5] * randn(2, N / 2)];
  w = ones(1, N) / N;
  density = densityBuild(x, w, [0.05; 0.05]);

  % The grid's points as a tree, built once (a plain 2 x 3600 matrix serves
  % as well, built into a tree inside each call).
  [g1, g2] = meshgrid(linspace(-2.5, 5.5, 60), linspace(-2.5, 3.5, 60));
  locations = ballTreeBuild([g1(:)'; g2(:)'], ones(1, numel(g1)));
  started = tic;
  p = densityEvaluate(density, locations, 1e-3);
  gridTime = toc(started);
  started = tic;
  loo = densityEvaluate(density, 1e-3);
  looTime = toc(started);

  fprintf('Gaussian density of %d points (two clusters), variance 0.05 per dimension\n', N);
  fprintf('  on a %d x %d grid: %.4f s; largest value %.4f at (%.2f, %.2f)\n', rows(g1), columns(g1), ...
          gridTime, max(p), g1(p == max(p))(1), g2(p == max(p))(1));
  fprintf('  at its own points, leave-one-out: %.4f s\n', looTime);
  for k = [1, 2, N / 2 + 1, N]
    fprintf('    point %4d at (%6.3f, %6.3f): %.5f\n', k, x(1, k), x(2, k), loo(k));
  end
  fprintf('  mean log-likelihood (leave-one-out): %.4f\n', mean(log(loo)));

  fig = dt_figure();
  contour(g1, g2, reshape(p, size(g1)), 12, 'linewidth', 1.2);
  scale = colorbar();
  ylabel(scale, 'density');
  hold on;
  dots = plot(x(1, 1:10:end), x(2, 1:10:end), 'k.', 'markersize', 4);
  hold off;
  set(gca, 'fontsize', 11);
  xlabel('x_1');
  ylabel('x_2');
  title('densityEvaluate on a 60 x 60 grid, tolerance 1e-3');
  % The lower right holds no points.
  legend(dots, sprintf('every 10th of the %d points', N), 'location', 'southeast');
  dt_save_figure(fig, 'demo_03_evaluate');
end
