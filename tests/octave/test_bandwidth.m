% TEST_BANDWIDTH  densityBandwidth in Octave: Scott's and Silverman's rules
% against their formulas computed here, in each kernel's units; the
% likelihood rule against a brute-force leave-one-out likelihood over a grid
% of factors, for the three kernels; kernels by name and scalar bandwidths
% (in densityBuild too); and the messages.
1;
rand('seed', 21); randn('seed', 21);

% The kernels of densityBuild's bandwidth h in one dimension, normalised.
function k = kernel(u, h, type)
  switch type
    case 0
      k = exp(-u .^ 2 ./ (2 * h)) ./ sqrt(2 * pi * h);
    case 1
      k = (abs(u) < h) .* (1 - (u ./ h) .^ 2) * 3 ./ (4 * h);
    otherwise
      k = exp(-abs(u) ./ h) ./ (2 * h);
  end
end

% sum_i W_i log p_-i(x_i) by brute force, the bandwidth bw (D x 1) shared.
function L = leaveOneOut(x, W, bw, type)
  N = columns(x);
  L = 0;
  for i = find(W > 0)
    k = prod(kernel(x(:, i) - x, bw, type), 1);
    k(i) = 0;
    L = L + W(i) * log(sum(W .* k) / (1 - W(i)));
  end
end

% The rules of thumb, D = 1 and 3, unequal weights (one of them zero).
for D = [1 3]
  N = 250;
  x = [randn(D, N - 50), 4 + 2 * randn(D, 50)] .* (1:D)';
  w = 0.1 + rand(1, N);  w(17) = 0;
  W = w / sum(w);
  n = 1 / sum(W .^ 2);
  s = sqrt(sum(W .* (x - sum(W .* x, 2)) .^ 2, 2));
  h = {s * n ^ (-1 / (D + 4)), s * (4 / ((D + 2) * n)) ^ (1 / (D + 4))};
  rules = {'scott', 'silverman'};
  for r = 1:2
    units = {h{r} .^ 2, sqrt(5) * h{r}, h{r} / sqrt(2)};
    for type = 0:2
      got = densityBandwidth(x, w, rules{r}, type);
      assert(isequal(size(got), [D 1]));
      assert(max(abs(got - units{type + 1}) ./ units{type + 1}) < 1e-12, ...
             sprintf('D %d %s type %d', D, rules{r}, type));
    end
  end
  assert(isequal(densityBandwidth(x, w, 'scott'), densityBandwidth(x, w, 'Scott', 0)));
end

% The likelihood: Scott's bandwidth times the factor c that maximises the
% leave-one-out log-likelihood. Over a grid of factors around the chosen one,
% the brute-force likelihood peaks within a grid step of it, and none of the
% grid is better.
cases = {
  % type, D, N
  0, 2, 300
  1, 1, 300
  2, 1, 300
};
for k = 1:rows(cases)
  [type, D, N] = cases{k, :};
  x = [randn(D, N / 2), 3 + 0.5 * randn(D, N / 2)];
  w = 0.5 + rand(1, N);
  W = w / sum(w);
  scott = densityBandwidth(x, w, 'scott', type);
  chosen = densityBandwidth(x, w, 'likelihood', type);
  % Every bandwidth unit is a power of the standard deviation: 2 for the
  % Gaussian's variance, 1 for the others.
  power = 1 + (type == 0);
  c = (chosen ./ scott) .^ (1 / power);
  assert(max(c) - min(c) < 1e-12 * max(c), 'one factor for every dimension');
  c = c(1);
  step = 0.02;
  factors = c * exp(step * (-15:15));
  scores = arrayfun(@(f) leaveOneOut(x, W, scott * f ^ power, type), factors);
  [best, at] = max(scores);
  what = sprintf('type %d: c %.4f, the grid best at %.4f', type, c, factors(at));
  assert(abs(at - 16) <= 1, what);
  assert(leaveOneOut(x, W, chosen, type) >= best - 1e-6 * abs(best), what);
  assert(c < 1, [what ': two clusters need less than Scott''s width']);
end

% Kernels by name, in any letter case: the same bits as their numbers, in
% densityBandwidth and densityBuild (and the density then evaluates the
% same); a scalar bandwidth is the same in every dimension.
x = randn(2, 60);  w = 0.5 + rand(1, 60);  w = w / sum(w);  y = randn(2, 9);
names = {'gaussian', 'Epanechnikov', 'LAPLACIAN'};
for type = 0:2
  name = names{type + 1};
  for rule = {'scott', 'likelihood'}
    assert(isequal(densityBandwidth(x, w, rule{1}, name), densityBandwidth(x, w, rule{1}, type)), name);
  end
  bw = densityBandwidth(x, w, 'scott', type);
  assert(isequal(densityBuild(x, w, bw, name), densityBuild(x, w, bw, type)), name);
  shared = densityBuild(x, w, bw(1), name);
  repeated = densityBuild(x, w, [bw(1); bw(1)], type);
  assert(isequal(shared, repeated), name);
  assert(isequal(densityEvaluate(shared, y, 1e-6), densityEvaluate(repeated, y, 1e-6)), name);
end
names = '''gaussian'', ''epanechnikov'' or ''laplacian''';
err = dt_expect_error(@() densityBuild(x, w, 0.1, 'gauss'), ...
                      ['kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov), 2 (Laplacian) or ' ...
                       '''full'' (a Gaussian kernel with the full covariance given as bandwidths), or a ' ...
                       'kernel''s name in any letter case: ' names ' (got ''gauss'')'], 1);
assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
err = dt_expect_error(@() densityBandwidth(x, w, 'scott', 'normal'), ['or a kernel''s name in any letter case: ' names]);
assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
dt_expect_error(@() densityBuild(x, w, -1), 'bandwidths (argument 3) holds -1 at row 1, column 1', 1);

% Messages, counts first, then malformed input.
dt_expect_error(@() densityBandwidth(1, 1), 'Takes 3-4 input arguments');
dt_expect_error(@() densityBandwidth(rand(1, 5), ones(1, 5), 'scott'), 'Outputs 1 result', 2);
x = rand(2, 10);
bad = {
  {[1 1 1; 2 2 2], ones(1, 3), 'scott'}, 'must hold at least two distinct points of positive weight'
  {x, [1 zeros(1, 9)], 'scott'}, 'must hold at least two distinct points of positive weight'
  {[x(1, :); ones(1, 10)], ones(1, 10), 'silverman'}, 'coordinate 2 has the same value at every point'
  {[x, [NaN; 0]], ones(1, 11), 'scott'}, 'points (argument 1) holds NaN at row 1, column 11'
  {x, [-1, ones(1, 9)], 'scott'}, 'weights (argument 2) must be finite and non-negative (weight 1 is -1'
  {x, zeros(1, 10), 'scott'}, 'weights (argument 2) must have a positive, finite sum'
  {x, ones(1, 9), 'scott'}, 'weights (argument 2) must be a real double array of at least 10 values'
  {x, ones(1, 10), 'nrd0'}, 'rule (argument 3) must be "scott", "silverman" or "likelihood" (got "nrd0")'
  {x, ones(1, 10), 2}, 'rule (argument 3) must be a text'
  {x, ones(1, 10), 'scott', 3}, 'kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov) or 2 (Laplacian)'
  {[0 0 1 1], ones(1, 4), 'likelihood'}, 'the leave-one-out likelihood has no maximum'
};
for k = 1:rows(bad)
  args = bad{k, 1};
  err = dt_expect_error(@() densityBandwidth(args{:}), bad{k, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
disp('test_bandwidth: ok');
