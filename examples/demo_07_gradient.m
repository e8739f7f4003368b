function demo_07_gradient()
% DEMO_07_GRADIENT  Nearest neighbours of a few queries, and a density's
%   points moved uphill in log-likelihood by its gradient.
%   Finds the 3 nearest of 500 points to four queries with ballTreeNearest;
%   then fits a 2-D Gaussian density of 60 kernels to 2000 observations by a
%   few gradient steps on the kernels' positions (densityGradient), printing
%   the mean log-likelihood as it rises, and draws each kernel's move as an
%   arrow from where it started to where it ended (demo_07_gradient.png).
  rand('seed', 7); randn('seed', 7);
  x = rand(2, 500);
  tree = ballTreeBuild(x, ones(1, 500));
  q = [0.5 0.1 0.9 0.25; 0.5 0.9 0.1 0.25];
  started = tic;
  [idx, dist] = ballTreeNearest(tree, q, 3);
  fprintf('the 3 nearest of %d points to %d queries (%.1f ms):\n', columns(x), columns(q), 1000 * toc(started));
  for c = 1:columns(q)
    fprintf('  query (%.2f, %.2f): points %s at distances %s\n', q(1, c), q(2, c), mat2str(double(idx(:, c))'), ...
            mat2str(dist(:, c)', 3));
  end

  % Observations from two clusters; the kernels start spread over a square.
  M = 2000;
  y = [0.15 * randn(2, M / 2) + [-0.5; 0], 0.25 * randn(2, M / 2) + [0.6; 0.4]];
  observations = ballTreeBuild(y, ones(1, M) / M);
  N = 60;
  start = 2 * rand(2, N) - 1;
  centres = start;
  w = ones(1, N) / N;
  v = [0.02; 0.02];
  fprintf('moving %d Gaussian kernels (variance %.2f) towards %d observations:\n', N, v(1), M);
  started = tic;
  step = 0.05;
  for it = 0:8
    density = densityBuild(centres, w, v);
    L = mean(log(densityEvaluate(density, observations, 1e-3)));
    fprintf('  step %d: mean log-likelihood %8.4f\n', it, L);
    if it == 8
      break;
    end
    g = densityGradient(density, observations, 1e-3, 1e-3, 'position');
    % A fixed-length step for the largest move, along the gradient.
    centres = centres + step * g / max(sqrt(sum(g .^ 2, 1)));
  end
  fprintf('  %.2f s for 8 steps\n', toc(started));

  % The plot is square in data units: a figure only as tall as it and the
  % legend below need, with no band left above the title.
  fig = dt_figure([760 680]);
  shown = plot(y(1, 1:4:end), y(2, 1:4:end), '.', 'color', [0.7 0.7 0.7]);
  hold on;
  shown(2) = plot(start(1, :), start(2, :), 'bo');
  moves = centres - start;
  shown(3) = quiver(start(1, :), start(2, :), moves(1, :), moves(2, :), 0, 'r', 'linewidth', 1.2);
  shown(4) = plot(centres(1, :), centres(2, :), 'r.', 'markersize', 10);
  hold off;
  set(gca, 'fontsize', 11);
  axis equal;
  axis([-1.3 1.3 -1.1 1.1]);
  xlabel('x_1');
  ylabel('x_2');
  legend(shown, sprintf('every 4th of the %d observations', M), sprintf('%d kernels at the start', N), ...
         'their moves over 8 gradient steps', 'kernels at the end', 'location', 'southoutside');
  title('densityGradient: kernels moved uphill in log-likelihood');
  set(gca, 'position', [0.1 0.21 0.85 0.73]);
  dt_save_figure(fig, 'demo_07_gradient');
end
