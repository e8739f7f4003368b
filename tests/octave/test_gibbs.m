% TEST_GIBBS  The four Gibbs sampler plug-ins in Octave: messages, adapter
% errors, output shapes, arguments that change nothing, column cell arrays,
% and the sample mean against the exact product mixture.
1;
% Calls f with two outputs, as a user would; dt_expect_error calls with none.
function both(f, varargin)
  [points, labels] = f(varargin{:});
end

samplers = {@gibbsProduct1, @gibbsProduct2, @gibbsProductMultiscale1, @gibbsProductMultiscale2};
p1 = densityBuild([-1 0.3 1.2], [0.3 0.5 0.2], [0.8 0.5 1.0]);
p2 = densityBuild([-0.5 0.8], [0.6 0.4], 0.7);
lap = densityBuild([0 1], [0.5 0.5], 1, 2);
two = densityBuild([0 1; 0 1], [0.5 0.5], [1; 1]);

% Exact product of p1 and p2: tuple weights w1 w2 N(m1; m2, v1 + v2), means
% (m1 v2 + m2 v1) / (v1 + v2).
m1 = [-1 0.3 1.2]; v1 = [0.8 0.5 1.0]; w1 = [0.3 0.5 0.2];
m2 = [-0.5 0.8]; v2 = [0.7 0.7]; w2 = [0.6 0.4];
[A, B] = ndgrid(1:3, 1:2);
s = v1(A) + v2(B);
q = w1(A) .* w2(B) .* exp(-0.5 * (m1(A) - m2(B)).^2 ./ s) ./ sqrt(s);
q = q(:) / sum(q(:));
M = (m1(A) .* v2(B) + m2(B) .* v1(A)) ./ s;
C = v1(A) .* v2(B) ./ s;
exactMean = q' * M(:);
exactVar = q' * (C(:) + M(:).^2) - exactMean^2;

for k = 1:numel(samplers)
  f = samplers{k};
  name = func2str(f);
  dt_expect_error(@() both(f, {p1, p2}, 10), 'Takes 3-5 input arguments');
  dt_expect_error(@() f({p1, p2}, 10, 2), 'Outputs 2 results', 3);
  % The labels are optional: one output holds the samples of a call with two.
  rand('state', 3); randn('state', 3);
  xOnly = f({p1, p2}, 10, 2);
  rand('state', 3); randn('state', 3);
  [xBoth, ~] = f({p1, p2}, 10, 2);
  assert(isequal(xOnly, xBoth), name);
  dt_expect_error(@() both(f, {lap, p2}, 10, 2), 'Sorry -- only Gaussian kernels supported');
  dt_expect_error(@() both(f, {p1, lap}, 10, 2), 'Sorry -- only Gaussian kernels supported');
  err = dt_expect_error(@() both(f, {}, 10, 2), 'densities (argument 1) must not be an empty cell array');
  assert(strcmp(err.identifier, 'densitytrees:badInput'));
  dt_expect_error(@() both(f, {p1, two}, 10, 2), 'all densities must have the same dimension');
  dt_expect_error(@() both(f, {p1, p2}, -1, 2), 'Np (argument 2) must not be negative');
  dt_expect_error(@() both(f, {p1, p2}, 10, NaN), 'Niter (argument 3) must be finite');
  dt_expect_error(@() both(f, {p1, p2}, 2^31, 2^31), 'exceeds 2^32 - 1');

  rand('state', 7); randn('state', 7);
  [x, labels] = f({p1, p2}, 40, 2);
  assert(isequal(size(x), [1 40]) && isa(x, 'double'));
  assert(isequal(size(labels), [2 40]) && isa(labels, 'uint32'));
  assert(all(labels(1, :) >= 1 & labels(1, :) <= 3) && all(labels(2, :) >= 1 & labels(2, :) <= 2));
  rand('state', 7); randn('state', 7);
  [x4, l4] = f({p1, p2}, 40, 2, 'ignored');
  rand('state', 7); randn('state', 7);
  [x5, l5] = f({p1, p2}, 40, 2, 'ignored', {1, 2});
  assert(isequal(x4, x) && isequal(l4, labels) && isequal(x5, x) && isequal(l5, labels), ...
         '%s: a fourth or fifth argument changed the result', name);
  rand('state', 7); randn('state', 7);
  [x25, l25] = f({p1, p2}, 40.7, 2.9);
  assert(isequal(x25, x) && isequal(l25, labels), '%s: counts are not truncated', name);

  % A column of cells is one density: its first cell.
  rand('state', 3); randn('state', 3);
  [xc, lc] = f({p1; p2}, 30, 1);
  rand('state', 3); randn('state', 3);
  [xa, la] = f({p1}, 30, 1);
  assert(isequal(size(lc), [1 30]) && isequal(xc, xa) && isequal(lc, la), '%s: column cell', name);

  [x0, l0] = f({p1, p2}, 0, 3);
  assert(isequal(size(x0), [1 0]) && isequal(size(l0), [2 0]));

  % The sample mean and variance against the exact product (six standard errors).
  rand('state', 11); randn('state', 11);
  n = 20000;
  [xs, ~] = f({p1, p2}, n, 20);
  assert(abs(mean(xs) - exactMean) < 6 * sqrt(exactVar / n), '%s: mean %g, exact %g', name, mean(xs), exactMean);
  assert(abs(var(xs) - exactVar) < 6 * exactVar * sqrt(3 / n), '%s: variance %g, exact %g', name, var(xs), exactVar);
end
disp('test_gibbs passed');
