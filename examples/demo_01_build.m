function demo_01_build()
% DEMO_01_BUILD  Builds a ball tree and a density tree over a few points, and
%   draws the boxes of a tree over 200 points in the plane (build_tree.png).
  points = [3 1 2];
  weights = [0.2 0.3 0.5];
  tree = ballTreeBuild(points, weights);
  fprintf('ball tree over points %s with weights %s\n', mat2str(points), mat2str(weights));
  fprintf('  slot  centre  half-width  weight  children  leaves  point\n');
  N = tree.N;
  for slot = [0, 1, N:2*N-1]
    i = slot + 1;
    if slot < N
      kids = sprintf('%d,%d', tree.leftch(i), tree.rightch(i));
      point = '-';
    else
      kids = 'leaf';
      point = sprintf('%d', tree.perm(i) + 1);
    end
    fprintf('  %4d  %6.3f  %10.3f  %6.3f  %8s  %d..%d  %5s\n', slot, tree.centers(i), ...
            tree.ranges(i), tree.weights(i), kids, tree.lower(i), tree.upper(i), point);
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
  for depth = 1:3
    next = {};
    for k = 1:numel(level)
      i = level{k} + 1;
      c = t.centers(:, i); r = t.ranges(:, i);
      plot(c(1) + r(1) * [-1 1 1 -1 -1], c(2) + r(2) * [-1 -1 1 1 -1], 'color', colours{depth}, 'linewidth', 1.5);
      for child = [t.leftch(i), t.rightch(i)]
        if child < t.N
          next{end + 1} = double(child); %#ok<AGROW>
        end
      end
    end
    level = next;
  end
  title('Density tree: boxes of its first three levels');
  axis equal;
  dt_save_figure(fig, 'build_tree');
end
