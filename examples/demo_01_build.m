function demo_01_build()
% DEMO_01_BUILD  Builds a ball tree and a density tree over a few points.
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
end
