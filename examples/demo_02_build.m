function demo_02_build()
% DEMO_02_BUILD  The trees inside: builds a ball tree and a density tree over
%   a few points, prints their nodes, and draws the boxes of the first three
%   levels of a tree over 200 points in the plane (demo_02_build.png).
  points = [3 1 2];
  weights = [0.2 0.3 0.5];
  tree = ballTreeBuild(points, weights);
  fprintf('ball tree over points %s with weights %s\n', mat2str(points), mat2str(weights));
  fprintf('  slot  centre  half-width  weight  children  leaves  point\n');
  N = tree.N;
  for slot = [0, 1, N:2*N-1]
    n = slot + 1;   % the slot's column (slots are 0-based)
    if slot < N
      kids = sprintf('%d,%d', tree.leftch(n), tree.rightch(n));
      point = '-';
    else
      kids = 'leaf';
      point = sprintf('%d', tree.perm(n) + 1);
    end
    fprintf('  %4d  %6.3f  %10.3f  %6.3f  %8s  %d..%d  %5s\n', slot, tree.centers(n), ...
            tree.ranges(n), tree.weights(n), kids, tree.lower(n), tree.upper(n), point);
  end

  density = densityBuild([-1 3], [0.5 0.5], 0.25);
  fprintf(['Gaussian density of two kernels (means -1 and 3, variance 0.25):\n' ...
           '  root mean %.4f, root variance %.4f (0.25 + 16/4 = 4.25)\n'], ...
          density.means(1), density.bandwidth(1));

  % Boxes of the first three levels of a tree over two clusters.
  rand('seed', 1); randn('seed', 1);
  x = [randn(2, 100) * 0.5, randn(2, 100) * 0.3 + [2; 1]];
  started = tic;
  t = densityBuild(x, ones(1, 200) / 200, [0.05; 0.05]);
  fprintf('density tree over %d points in 2-D built in %.1f ms\n', t.N, 1000 * toc(started));
  fig = dt_figure();
  plot(x(1, :), x(2, :), 'k.');
  hold on;
  colours = {'r', 'b', [0 0.6 0]};
  level = {0};
  shown = zeros(1, 3);
  for depth = 1:3
    next = {};
    for k = 1:numel(level)
      n = level{k} + 1;
      c = t.centers(:, n); r = t.ranges(:, n);
      shown(depth) = plot(c(1) + r(1) * [-1 1 1 -1 -1], c(2) + r(2) * [-1 -1 1 1 -1], 'color', colours{depth}, ...
                          'linewidth', 1.5);
      for child = [t.leftch(n), t.rightch(n)]
        if child < t.N
          next{end + 1} = double(child); %#ok<AGROW>
        end
      end
    end
    level = next;
  end
  hold off;
  set(gca, 'fontsize', 11);
  xlabel('x_1');
  ylabel('x_2');
  title('densityBuild: the boxes of the first three levels of a tree over 200 points');
  % Room around the root's box, and the legend below the axes, clear of it.
  axis equal;
  lo = min(x, [], 2) - 0.25;  hi = max(x, [], 2) + 0.25;
  axis([lo(1) hi(1) lo(2) hi(2)]);
  legend(shown, 'the root', 'its two children', 'their four children', 'location', 'southoutside', ...
         'orientation', 'horizontal');
  dt_save_figure(fig, 'demo_02_build');
end
