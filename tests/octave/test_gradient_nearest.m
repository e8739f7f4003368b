% TEST_GRADIENT_NEAREST  ballTreeNearest against a brute-force search written
% here (k > N, a one-point tree, densities as trees), densityGradient against
% central differences of a log-likelihood written here, and the messages.
1;
rand('seed', 5); randn('seed', 5);

% Brute-force k nearest: sorted distances, the index sets, and each distance
% beside the index it belongs to.
function checkNearest(x, q, k, idx, d, what)
  N = columns(x);
  found = min(k, N);
  assert(isa(idx, 'uint32') && isequal(size(idx), [k, columns(q)]), [what ': indices shape']);
  assert(isequal(size(d), [k, columns(q)]), [what ': dists shape']);
  for c = 1:columns(q)
    dist = sqrt(sum((x - q(:, c)) .^ 2, 1));
    [s, order] = sort(dist);
    got = double(idx(:, c))';
    assert(isequal(sort(got(1:found)), sort(order(1:found))), sprintf('%s: query %d index set', what, c));
    assert(all(got(found + 1:end) == 0), sprintf('%s: query %d padding', what, c));
    assert(all(abs(d(1:found, c)' - s(1:found)) <= 1e-12), sprintf('%s: query %d distances', what, c));
    assert(all(abs(d(1:found, c)' - dist(got(1:found))) <= 1e-12), sprintf('%s: query %d pairing', what, c));
    assert(all(d(found + 1:end, c) == Inf), sprintf('%s: query %d distances beyond N', what, c));
  end
end

for D = [1 2 3]
  for N = [1 2 50 400]
    x = rand(D, N);
    q = 1.4 * rand(D, 30) - 0.2;
    tree = ballTreeBuild(x, ones(1, N));
    dens = densityBuild(x, ones(1, N) / N, 0.1 * ones(D, 1));
    for k = unique([1, 4, N, N + 2])
      what = sprintf('D %d N %d k %d', D, N, k);
      [idx, d] = ballTreeNearest(tree, q, k);
      checkNearest(x, q, k, idx, d, what);
      [idx, d] = ballTreeNearest(dens, q, k);
      checkNearest(x, q, k, idx, d, [what ' density']);
    end
  end
end
% A query on a point: that point at distance 0.
x = rand(2, 20);
[idx, d] = ballTreeNearest(ballTreeBuild(x, ones(1, 20)), x(:, 7), 1);
assert(idx == 7 && d == 0);
% A one-point tree, k = 3: the point, two zeros.
[idx, d] = ballTreeNearest(ballTreeBuild([0.5; 0.5], 1), [1; 0.5], 3);
assert(isequal(idx, uint32([1; 0; 0])) && abs(d(1) - 0.5) < 1e-15 && isequal(d(2:3), [Inf; Inf]));

% densityGradient: positions, variances and weights against central
% differences of L = sum_i u_i log p(y_i) with Gaussian kernels.
function L = logLik(x, w, v, y, u)
  L = 0;
  for i = 1:columns(y)
    k = prod(exp(-(y(:, i) - x) .^ 2 ./ (2 * v)) ./ sqrt(2 * pi * v), 1);
    L = L + u(i) * log(sum(w .* k));
  end
end

D = 2; N = 60; M = 40;
x = [0.1 * randn(D, N / 2), 0.5 + 0.1 * randn(D, N / 2)];
w = 0.5 + rand(1, N); w = w / sum(w);
v = 0.01 * (0.7 + 0.6 * rand(D, N));
y = 0.6 * rand(D, M) - 0.05; u = 0.5 + rand(1, M);
dens = densityBuild(x, w, v);
locs = ballTreeBuild(y, u);
[gx, gy] = densityGradient(dens, locs, 0, 0, 'position');
gv = densityGradient(dens, locs, 0, 0, 'bandwidth');
gw = densityGradient(dens, locs, 0, 0, 'weight');
assert(isequal(size(gx), [D N]) && isequal(size(gy), [D M]) && isequal(size(gv), [D N]) && isequal(size(gw), [1 N]));
h = 1e-6;
fx = zeros(D, N); fy = zeros(D, M); fv = zeros(D, N); fw = zeros(1, N);
for n = 1:D * N
  e = zeros(D, N); e(n) = h;
  fx(n) = (logLik(x + e, w, v, y, u) - logLik(x - e, w, v, y, u)) / (2 * h);
  e(n) = h * v(n);
  fv(n) = (logLik(x, w, v + e, y, u) - logLik(x, w, v - e, y, u)) / (2 * e(n));
end
for n = 1:D * M
  e = zeros(D, M); e(n) = h;
  fy(n) = (logLik(x, w, v, y + e, u) - logLik(x, w, v, y - e, u)) / (2 * h);
end
for n = 1:N
  e = zeros(1, N); e(n) = h * w(n);
  fw(n) = (logLik(x, w + e, v, y, u) - logLik(x, w - e, v, y, u)) / (2 * e(n));
end
isClose = @(a, b) max(abs(a(:) - b(:))) <= 1e-6 * max(abs(b(:)));
assert(isClose(gx, fx), 'position, density side');
assert(isClose(gy, fy), 'position, location side');
assert(isClose(gv, fv), 'variances');
assert(isClose(gw, fw), 'weights');
% Tolerances change the result by little.
gt = densityGradient(dens, locs, 1e-3, 1e-3, 'position');
assert(max(abs(gt(:) - gx(:))) <= 1e-2 * max(abs(gx(:))), 'position at tolerance 1e-3');
% Leave-one-out: one output, D x N.
assert(isequal(size(densityGradient(dens, 1e-3, 1e-3, 'Position')), [D N]));

% Messages, counts first, then malformed input.
tree = ballTreeBuild(rand(2, 5), ones(1, 5));
dt_expect_error(@() ballTreeNearest(tree, rand(2, 1)), 'Takes 3 input arguments');
dt_expect_error(@() ballTreeNearest(tree, rand(2, 1), 1), 'Outputs 2 results', 3);
dt_expect_error(@() densityGradient(dens), 'Takes 4-5 input arguments');
dt_expect_error(@() densityGradient(dens, 0, 0), 'the kind is missing: densityGradient(density, tolEval, tolGrad, kind, ...)');
dt_expect_error(@() densityGradient(dens, 0, 0, 'weight'), 'Outputs 2 results', 3);
bad = {
  @() ballTreeNearest(tree, rand(3, 2), 1), 'queries (argument 2) must be a real 2 x Q double matrix'
  @() ballTreeNearest(tree, rand(2, 2), 0), 'k (argument 3) must be at least 1'
  @() ballTreeNearest(tree, [0 NaN; 0 0], 1), 'queries (argument 2) holds NaN at row 1, column 2'
  @() ballTreeNearest(tree, rand(2, 2), -1), 'k (argument 3) must not be negative'
  @() ballTreeNearest(ballTreeBuild(zeros(2, 0), []), rand(2, 2), 1), 'tree (argument 1) has no points'
  @() densityGradient(dens, 0, 0, 'curvature'), 'kind (argument 4) must be "position", "bandwidth" or "weight"'
  @() densityGradient(dens, locs, 0, 0, 3), 'kind (argument 5) must be a text'
  @() densityGradient(densityBuild(rand(2, 9), ones(1, 9), [0.1; 0.1], 2), 0, 0, 'bandwidth'), 'defined for the Gaussian kernel only'
  @() densityGradient(densityBuild(rand(2, 9), ones(1, 9), [0.5; 0.5], 1), 0, 0, 'weight'), 'the Gaussian and Laplacian kernels only'
  @() densityGradient(dens, ballTreeBuild(rand(3, 4), ones(1, 4)), 0, 0, 'position'), 'are 3-dimensional'
  @() densityGradient(densityBuild(zeros(2, 0), [], [0.1; 0.1]), 0, 0, 'position'), 'has no points'
};
for c = 1:rows(bad)
  err = dt_expect_error(bad{c, 1}, bad{c, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
disp('test_gradient_nearest: ok');
