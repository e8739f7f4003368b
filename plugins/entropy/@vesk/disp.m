function disp(p)
% DISP  Describes a vesk object: its kernel, points and dimension.
  s = struct(p);
  if isempty(s.N)
    fprintf('  vesk object: empty\n');
    return;
  end
  kernels = {'Gaussian', 'Epanechnikov', 'Laplacian'};
  if any(s.type == [0 1 2])
    kernel = kernels{s.type + 1};
  else
    kernel = sprintf('kernel type %d', s.type);
  end
  if size(s.bandwidth, 2) == 6 * s.N && s.N > 0
    layout = 'per-point';
  else
    layout = 'shared';
  end
  fprintf('  vesk object: %s density of %d points in %d dimensions, %s bandwidths\n', kernel, s.N, s.D, layout);
end
