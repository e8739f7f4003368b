function test_product()
% TEST_PRODUCT  squaredDifferenceIntegral, productSampleEpsilon and
% productSampleExact in Octave: results against Octave's own numerics, the
% messages, and one-row versus one-column cell arrays.
  rand('seed', 7); randn('seed', 7);
  % Normalised weights, as density objects keep them: the tolerance is then
  % relative to the mass.
  wp = rand(1, 60); wq = rand(1, 40);
  p = densityBuild(randn(2, 60), wp / sum(wp), [0.2; 0.3]);
  q = densityBuild(randn(2, 40) + 0.5, wq / sum(wq), 0.1 + 0.2 * rand(2, 40));
  lap = densityBuild(randn(2, 10), ones(1, 10), [0.2; 0.3], 2);

  % Integrated squared difference against the closed form.
  expected = cross_term(p, p) + cross_term(q, q) - 2 * cross_term(p, q);
  r = squaredDifferenceIntegral(p, q, 0);
  assert(abs(r - expected) <= 1e-10 * expected);
  r = squaredDifferenceIntegral(p, q, 1e-3);
  terms = cross_term(p, p) + cross_term(q, q) + 2 * cross_term(p, q);
  assert(abs(r - expected) <= 2e-3 * terms);
  assert(abs(squaredDifferenceIntegral(q, q, 1e-3)) < 1e-12);

  % Exact sampler of two one-point densities: the product Gaussian.
  a = densityBuild(-1, 1, 0.5);
  b = densityBuild(2, 1, 2);
  [x, idx] = productSampleExact({a, b}, 4000);
  assert(isequal(size(x), [1 4000]) && isa(idx, 'uint32') && all(idx(:) == 1));
  m = (-1 / 0.5 + 2 / 2) / (1 / 0.5 + 1 / 2); v = 1 / (1 / 0.5 + 1 / 2);
  assert(abs(mean(x) - m) < 5 * sqrt(v / 4000));
  assert(abs(var(x) - v) < 5 * v * sqrt(2 / 4000));

  % Error-bounded sampler: sizes, index ranges, and the same product mean.
  [x, idx] = productSampleEpsilon({p, q}, 500, 1e-3);
  assert(isequal(size(x), [2 500]) && isequal(size(idx), [2 500]) && isa(idx, 'uint32'));
  assert(all(idx(1, :) >= 1 & idx(1, :) <= 60) && all(idx(2, :) >= 1 & idx(2, :) <= 40));
  [x, idx] = productSampleEpsilon({a, b}, 10, 0);
  assert(all(idx(:) == 1));
  x = productSampleEpsilon({p}, 7, 1e-3);
  assert(isequal(size(x), [2 7]));
  [x, idx] = productSampleExact({p, q}, 0);
  assert(isequal(size(x), [2 0]) && isequal(size(idx), [2 0]));

  % One row of cells is that many densities; one column is a single density.
  [~, idx] = productSampleExact({p, q}, 5);
  assert(rows(idx) == 2);
  [~, idx] = productSampleExact({p; q}, 5);
  assert(rows(idx) == 1 && all(idx <= 60));
  [~, idx] = productSampleEpsilon({p; q}, 5, 1e-3);
  assert(rows(idx) == 1);

  % Messages.
  dt_expect_error(@() squaredDifferenceIntegral(p, q), 'Takes 3 input arguments');
  dt_expect_error(@() call_two(@squaredDifferenceIntegral, p, q, 0), 'Outputs 1 results');
  dt_expect_error(@() squaredDifferenceIntegral(p, lap, 0), 'Sorry -- only Gaussian kernels supported');
  dt_expect_error(@() productSampleEpsilon({p, q}, 5), 'Takes 3 input arguments');
  dt_expect_error(@() call_three(@productSampleEpsilon, {p, q}, 5, 0), 'Outputs 2 results');
  dt_expect_error(@() productSampleEpsilon({lap, p}, 5, 0), 'Sorry -- only Gaussian kernels supported');
  dt_expect_error(@() productSampleExact({p, q}, 5, 0), 'Takes 2 input arguments');
  dt_expect_error(@() call_three(@productSampleExact, {p, q}, 5), 'Outputs 2 results');
  dt_expect_error(@() productSampleExact({p, lap}, 5), 'Sorry -- only Gaussian kernels supported');

  % Malformed input: clear errors that the caller can catch by identifier.
  one = densityBuild([0 1 2], [1 1 1], 0.5);
  err = dt_expect_error(@() productSampleExact({}, 5), 'must not be an empty cell array');
  assert(strcmp(err.identifier, 'densitytrees:badInput'));
  dt_expect_error(@() productSampleEpsilon({p, one}, 5, 0), 'the same dimension');
  dt_expect_error(@() squaredDifferenceIntegral(p, one, 0), 'the same dimension');
  dt_expect_error(@() productSampleExact({p, densityBuild(zeros(2, 0), [], [1; 1])}, 5), 'no points');
  dt_expect_error(@() productSampleExact({p}, -1), 'must not be negative');
  dt_expect_error(@() productSampleEpsilon({p}, NaN, 0), 'must be finite');
  dt_expect_error(@() productSampleExact({one}, 2^32 - 1), 'the number of samples plus one');
  dt_expect_error(@() productSampleExact({p, q}, 2^31), 'exceeds 2^32 - 1');
  bad = p; bad.perm = bad.perm(1:3);
  dt_expect_error(@() productSampleExact({q, bad}, 5), 'cell 2 of densities (argument 1)');
  far = densityBuild(1000, 1, 1e-4);
  dt_expect_error(@() productSampleExact({a, far}, 5), 'no samples can be drawn');
end

function s = cross_term(p, q)
% Sum over point pairs of w_i w_j N(x_i; y_j, v_i + u_j), by Octave's own numerics.
  [xp, wp, vp] = leaves(p);
  [xq, wq, vq] = leaves(q);
  s = 0;
  for i = 1:columns(xp)
    v = vp(:, i) + vq;
    d = xp(:, i) - xq;
    k = prod(exp(-d .^ 2 ./ (2 * v)) ./ sqrt(2 * pi * v), 1);
    s = s + wp(i) * sum(wq .* k);
  end
end

function [x, w, v] = leaves(p)
  N = p.N;
  x = p.centers(:, N + 1:2 * N);
  w = p.weights(N + 1:2 * N);
  if columns(p.bandwidth) == 6 * N
    v = p.bandwidth(:, N + 1:2 * N);
  else
    v = repmat(p.bandwidth(:, N + 1), 1, N);
  end
end

function call_two(f, varargin)
  [a, b] = f(varargin{:});
end

function call_three(f, varargin)
  [a, b, c] = f(varargin{:});
end
