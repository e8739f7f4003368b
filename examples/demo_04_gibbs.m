function demo_04_gibbs()
% DEMO_04_GIBBS  Samples the product of three 1-D Gaussian mixtures with the
%   four Gibbs samplers and compares each histogram with the exact product
%   density (demo_04_gibbs.png).
  rand('state', 4); randn('state', 4);
  % Three mixtures of a few kernels each: points, weights, variance.
  mixtures = {[-2 0 2], [0.3 0.3 0.4], 0.3; ...
           [-2.2 0.3 2.1 4], [0.3 0.2 0.3 0.2], 0.4; ...
           [-1.8 0 2.2], [0.4 0.2 0.4], 0.5};
  densities = cell(1, 3);
  for k = 1:3
    densities{k} = densityBuild(mixtures{k, 1}, mixtures{k, 2}, mixtures{k, 3});
  end

  % The exact product density on a grid, normalised numerically.
  x = linspace(-4, 5, 2001);
  product = ones(size(x));
  for k = 1:3
    [m, w, v] = mixtures{k, :};
    mix = zeros(size(x));
    for c = 1:numel(m)
      mix = mix + w(c) * exp(-0.5 * (x - m(c)).^2 / v) / sqrt(2 * pi * v);
    end
    product = product .* mix;
  end
  product = product / trapz(x, product);
  exactMean = trapz(x, x .* product);
  fprintf('three mixtures of %d, %d and %d kernels; exact product mean %.4f\n', ...
          numel(mixtures{1, 1}), numel(mixtures{2, 1}), numel(mixtures{3, 1}), exactMean);

  samplers = {'gibbsProduct1', 'gibbsProduct2', 'gibbsProductMultiscale1', 'gibbsProductMultiscale2'};
  Np = 20000;
  Niter = 5;
  edges = linspace(-4, 5, 61);
  centres = (edges(1:end-1) + edges(2:end)) / 2;
  binProb = zeros(1, numel(centres));
  for b = 1:numel(centres)
    inBin = x >= edges(b) & x <= edges(b + 1);
    binProb(b) = trapz(x(inBin), product(inBin));
  end
  binProb = binProb / sum(binProb);
  samples = cell(2, numel(samplers));
  fprintf('  %-34s %10s %12s %10s\n', 'sampler', 'seconds', 'sample mean', 'binned TV');
  % Baseline: as many exact draws, by enumerating every tuple of kernels.
  [i1, i2, i3] = ndgrid(1:3, 1:4, 1:3);
  tupleW = ones(size(i1(:)));
  tupleM = zeros(size(tupleW));
  tupleV = zeros(size(tupleW));
  prec = zeros(size(tupleW));
  for k = 1:3
    [m, w, v] = mixtures{k, :};
    idx = {i1(:), i2(:), i3(:)}{k};
    tupleW = tupleW .* w(idx)';
    tupleM = tupleM + m(idx)' / v;
    prec = prec + 1 / v;
  end
  tupleV = 1 ./ prec;
  tupleM = tupleM .* tupleV;
  % Each tuple's mass: its weights times the integral of its three Gaussians.
  for t = 1:numel(tupleW)
    f = ones(size(x));
    for k = 1:3
      [m, ~, v] = mixtures{k, :};
      idx = {i1(t), i2(t), i3(t)}{k};
      f = f .* exp(-0.5 * (x - m(idx)).^2 / v) / sqrt(2 * pi * v);
    end
    tupleW(t) = tupleW(t) * trapz(x, f);
  end
  cdf = cumsum(tupleW / sum(tupleW));
  started = tic;
  pick = arrayfun(@(u) find(u <= cdf, 1), rand(1, Np));
  exact = tupleM(pick)' + sqrt(tupleV(pick))' .* randn(1, Np);
  counts = histc(exact, edges);
  fprintf('  %-34s %10.3f %12.4f %10.4f\n', 'exact draws (baseline)', toc(started), mean(exact), ...
          0.5 * sum(abs(counts(1:end-1) / Np - binProb)));
  % The samplers with few and with more iterations: separated modes need more.
  for iterations = [Niter, 6 * Niter]
    for k = 1:numel(samplers)
      started = tic;
      [points, labels] = feval(samplers{k}, densities, Np, iterations);
      elapsed = toc(started);
      samples{1 + (iterations > Niter), k} = points;
      counts = histc(points, edges);
      freq = counts(1:end-1) / Np;
      fprintf('  %-34s %10.3f %12.4f %10.4f\n', sprintf('%s, Niter %d', samplers{k}, iterations), elapsed, ...
              mean(points), 0.5 * sum(abs(freq - binProb)));
    end
  end
  fprintf('  (%d samples each, binned in %d bins; labels of the last sample: %s)\n', Np, numel(centres), ...
          mat2str(double(labels(:, end))'));

  % Each sampler's histogram with more iterations (bars) and with few (an
  % outline): with few, a sampler that moves slowly between separated modes
  % (gibbsProduct2) puts too much mass on the middle one. The top row's x
  % axis is the bottom row's, so it carries no label of its own.
  fig = dt_figure([960 840]);
  width = edges(2) - edges(1);
  for k = 1:numel(samplers)
    subplot(2, 2, k);
    few = histc(samples{1, k}, edges);
    more = histc(samples{2, k}, edges);
    bar(centres, more(1:end-1) / (Np * width), 1, 'facecolor', [0.7 0.8 1]);
    hold on;
    stairs(edges, [few(1:end-1), few(end-1)] / (Np * width), 'color', [0.2 0.2 0.2]);
    plot(x, product, 'r', 'linewidth', 2);
    hold off;
    title(samplers{k});
    xlim([-4 5]);
    ylim([0 1.45 * max(product)]);
    if k > 2
      xlabel('x');
    end
    ylabel('density');
    legend(sprintf('Niter = %d', 6 * Niter), sprintf('Niter = %d', Niter), 'exact product', ...
           'location', 'northwest');
  end
  axes('position', [0 0 1 0.05], 'visible', 'off');
  xlim([0 1]);
  ylim([0 1]);
  text(0.5, 0.75, sprintf(['%d samples each. With Niter = %d the single-scale samplers put too much mass ' ...
                           'on the middle mode:'], Np, Niter), 'horizontalalignment', 'center', 'fontsize', 10);
  text(0.5, 0.2, ['separated modes need more iterations, and gibbsProduct2 (labels redrawn given a point) ' ...
                  'more than 30.'], 'horizontalalignment', 'center', 'fontsize', 10);
  dt_save_figure(fig, 'demo_04_gibbs');
end
