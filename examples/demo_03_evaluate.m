function demo_03_evaluate()
% DEMO_03_EVALUATE  Evaluates a 2-D density on a grid and at its own points.
%   Builds a Gaussian density over two clusters, evaluates it on a 60 x 60 grid
%   (tolerance 1e-3) and at its own points leaving each point out, prints a
%   few values and the time taken, and writes a contour plot to
%   demo_03_evaluate.png.
  rand('seed', 1); randn('seed', 1);
  N = 2000;
  x = [randn(2, N / 2) * 0.6, [3; 1] + [0.8 0; 0.4 0.5] * randn(2, N / 2)];
  w = ones(1, N) / N;
  density = densityBuild(x, w, [0.05; 0.05]);

  [g1, g2] = meshgrid(linspace(-2.5, 5.5, 60), linspace(-2.5, 3.5, 60));
  grid = ballTreeBuild([g1(:)'; g2(:)'], ones(1, numel(g1)));
  started = tic;
  p = densityEvaluate(density, grid, 1e-3);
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

  try
    warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');
    f = figure('visible', 'off');
    contour(g1, g2, reshape(p, size(g1)), 12);
    hold on;
    plot(x(1, 1:10:end), x(2, 1:10:end), 'k.', 'markersize', 3);
    title('densityEvaluate on a 60 x 60 grid');
    print('-dpngcairo', 'demo_03_evaluate.png');
    close(f);
    fprintf('  contour plot written to demo_03_evaluate.png\n');
  catch err
    fprintf('  no picture (plotting is not available here: %s)\n', err.message);
  end
end
