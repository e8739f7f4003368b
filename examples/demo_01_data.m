function demo_01_data()
% DEMO_01_DATA  A 2-D density of a small real data set, from start to end.
%   Fisher's iris petals (length and width of 150 flowers, three species, in
%   examples/data): the kernel bandwidth chosen from the data by
%   densityBandwidth, the density evaluated on a grid for its contours,
%   scored by its leave-one-out log-likelihood at the flowers themselves, and
%   sampled. The picture (demo_01_data.png) shows the contours, the flowers
%   by species and the samples.
  rand('seed', 1); randn('seed', 1);
  here = fileparts(mfilename('fullpath'));
  iris = load(fullfile(here, 'data', 'iris_petals.txt'));
  petals = iris(:, 1:2)';                 % 2 x 150: length, width (cm)
  species = iris(:, 3)';
  N = columns(petals);
  w = ones(1, N) / N;
  fprintf('Fisher''s iris petals: %d flowers, %d distinct (length, width) pairs\n', N, ...
          rows(unique(petals', 'rows')));

  % Three ways to choose the bandwidth, each scored by the leave-one-out
  % log-likelihood of the flowers.
  fprintf('  %-11s %22s %24s\n', 'rule', 'kernel sd (cm)', 'leave-one-out score');
  for rule = {'scott', 'silverman', 'likelihood'}
    bw = densityBandwidth(petals, w, rule{1});
    score = mean(log(densityEvaluate(densityBuild(petals, w, bw), 1e-6)));
    fprintf('  %-11s %10.3f x %9.3f %24.4f\n', rule{1}, sqrt(bw), score);
  end
  fprintf(['  (the measurements are rounded to 0.1 cm, so flowers repeat; the likelihood\n' ...
           '   rewards narrow kernels on the repeats, and the picture uses Scott''s rule)\n']);

  bw = densityBandwidth(petals, w, 'scott');
  p = densityBuild(petals, w, bw);
  [len, wid] = meshgrid(linspace(0.5, 7.5, 141), linspace(-0.4, 3.0, 69));
  f = densityEvaluate(p, [len(:)'; wid(:)'], 1e-3);   % a plain matrix of locations
  f = reshape(f, size(len));
  loo = densityEvaluate(p, 1e-3);
  fprintf('  Scott''s rule: leave-one-out log-likelihood %.4f per flower\n', mean(log(loo)));
  [draws, from] = densitySample(p, 300);
  fprintf('  300 samples, drawn from the kernels of %d different flowers\n', numel(unique(from)));

  fig = dt_figure();
  contourf(len, wid, f, 12, 'linestyle', 'none');
  colormap(flipud(gray(64)) * 0.6 + 0.4);
  scale = colorbar();
  ylabel(scale, 'density (1/cm^2)');
  hold on;
  marks = {'o', 's', '^'};
  colours = {[0.85 0.2 0.1], [0.1 0.45 0.8], [0.1 0.6 0.2]};
  shown = zeros(1, 4);
  for s = 1:3
    shown(s) = plot(petals(1, species == s), petals(2, species == s), marks{s}, 'color', colours{s}, ...
                    'markerfacecolor', colours{s}, 'markersize', 5);
  end
  shown(4) = plot(draws(1, :), draws(2, :), 'k.', 'markersize', 6);
  hold off;
  axis([0.5 7.5 -0.4 3.0]);
  set(gca, 'fontsize', 11);
  xlabel('petal length (cm)');
  ylabel('petal width (cm)');
  title(sprintf('Iris petals: Gaussian density, Scott''s bandwidth (sd %.2f x %.2f cm)', sqrt(bw)));
  % The upper left holds no flowers: the legend goes there.
  legend(shown, 'setosa', 'versicolor', 'virginica', '300 densitySample draws', 'location', 'northwest');
  dt_save_figure(fig, 'demo_01_data');
end
