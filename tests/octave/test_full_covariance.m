% Densities with a full covariance S (densityBuild(points, weights, S, 'full')):
% their values, log-values, leave-one-out values and position gradients
% against brute-force sums of N(0, S) written here; densityBandwidth's 'full'
% rules against scipy's gaussian_kde formulas, on a fixed small data set;
% samples with the right mean and covariance; a saved density the same after
% load, an edited one refused.
1;

% sum_j w_j N(y; x_j, S) at every column of y.
function f = brute(x, w, S, y)
  L = chol(S, 'lower');
  c = 1 / sqrt((2 * pi) ^ rows(x) * det(S));
  f = zeros(1, columns(y));
  for j = 1:columns(x)
    z = L \ (y - x(:, j));
    f += w(j) * c * exp(-sum(z .^ 2, 1) / 2);
  end
end

% log sum_j w_j N(y; x_j, S), by log-sum-exp, leaving out point `skip` of
% column k when skip(k) > 0.
function g = brute_log(x, w, S, y, skip)
  L = chol(S, 'lower');
  g = zeros(1, columns(y));
  for k = 1:columns(y)
    z = L \ (y(:, k) - x);
    a = log(w) - sum(z .^ 2, 1) / 2 - 0.5 * log((2 * pi) ^ rows(x) * det(S));
    if skip(k) > 0, a(skip(k)) = -Inf; end
    m = max(a);
    g(k) = m + log(sum(exp(a - m)));
  end
end

randn('seed', 11);  rand('seed', 11);
x = randn(3, 400);  x(2, :) += 0.9 * x(1, :);  x(3, :) -= 0.5 * x(2, :);
w = 0.5 + rand(1, 400);  w = w / sum(w);
S = [0.20 0.12 -0.03; 0.12 0.25 -0.08; -0.03 -0.08 0.10];
p = densityBuild(x, w, S, 'full');
assert(isequal(p.covariance, S));
assert(norm(p.cholesky * p.cholesky' - S) < 1e-15 && istriu(p.cholesky'));
y = [randn(3, 60), [40; -40; 40], [200; 0; 0]];   % two far beyond double precision
f = brute(x, w, S, y);

% Values: exact and within the tolerance, both methods; the locations as a
% matrix, a ball tree (in the host's coordinates) or the density itself.
for method = {'bounds', 'series'}
  dt_check_close(densityEvaluate(p, y(:, 1:60), 0, 'Method', method{1}), f(1:60), 1e-12, ['exact ' method{1}]);
  dt_check_close(densityEvaluate(p, y(:, 1:60), 1e-3, 'Method', method{1}), f(1:60), 1e-3, method{1});
  tree = ballTreeBuild(y(:, 1:60), ones(1, 60));
  assert(isequal(densityEvaluate(p, tree, 1e-3, 'Method', method{1}), ...
                 densityEvaluate(p, y(:, 1:60), 1e-3, 'Method', method{1})));
end
dt_check_close(densityEvaluate(p, p, 0), brute(x, w, S, x), 1e-12, 'the density as its own locations');

% Log-values within the tolerance of a log-sum-exp, far beyond double
% precision included; leaving each point out.
g = brute_log(x, w, S, y, zeros(1, columns(y)));
assert(all(isfinite(g)) && g(end) < -1e4);
for method = {'bounds', 'series', 'grid'}
  for tol = [1e-3, 1e-8]
    got = densityEvaluate(p, y, tol, 'Log', true, 'Method', method{1});
    assert(max(abs(got - g)) <= tol + 1e-12 * max(abs(g)), sprintf('log, %s, tol %g', method{1}, tol));
  end
end
loo = brute_log(x, w, S, x, 1:400) - log(1 - w);
assert(max(abs(densityEvaluate(p, 1e-6, 'Log', true) - loo)) <= 1e-6 + 1e-12);
dt_check_close(densityEvaluate(p, 0), exp(loo), 1e-12, 'leave-one-out');
% The grid method on the whitened density (a shared diagonal bandwidth).
dt_check_close(densityEvaluate(p, y(:, 1:60), 1e-3, 'Method', 'grid'), f(1:60), 1e-3, 'grid');
dt_check_close(densityEvaluate(p, 1e-3, 'Method', 'grid'), exp(loo), 1e-3, 'grid, leave-one-out');

% Position gradients of L = sum_i u_i log p(y_i) against central differences.
u = rand(1, 60);
L = @(xx) u * log(brute(xx, w, S, y(:, 1:60)))';
[gd, ga] = densityGradient(p, ballTreeBuild(y(:, 1:60), u), 0, 0, 'position');
h = 1e-6;
for j = [1 77 400]
  for d = 1:3
    e = zeros(3, 400);  e(d, j) = h;
    assert(abs(gd(d, j) - (L(x + e) - L(x - e)) / (2 * h)) <= 1e-6 * max(abs(gd(:))));
  end
end
for k = [1 30]
  for d = 1:3
    e = zeros(3, 1);  e(d) = h;
    yp = y(:, 1:60);  ym = yp;  yp(:, k) += e;  ym(:, k) -= e;
    fd = (u * log(brute(x, w, S, yp))' - u * log(brute(x, w, S, ym))') / (2 * h);
    assert(abs(ga(d, k) - fd) <= 1e-6 * max(abs(ga(:))));
  end
end
dt_expect_error(@() densityGradient(p, y(:, 1:3), 1e-3, 1e-3, 'bandwidth'), 'has a full covariance');

% gaussian_kde: covariance = the data's covariance (weighted: normalised as
% an unbiased estimate, 1 - sum(W.^2); n - 1 for equal weights) times
% Scott's factor n^(-1/(d+4)) or Silverman's (n (d+2)/4)^(-1/(d+4)), squared,
% n = 1 / sum(W.^2); the density sum_i W_i N(y; x_i, covariance).
data = [1.0 2.0 3.5 5.0 8.0 2.5 4.0; 0.0 1.5 1.0 3.0 2.0 0.5 2.5];
n = columns(data);  d = rows(data);
C = (data - mean(data, 2)) * (data - mean(data, 2))' / (n - 1);
assert(densityBandwidth(data, ones(1, n) / n, 'scott', 'full'), C * n ^ (-2 / (d + 4)), 1e-14);
assert(densityBandwidth(data, ones(1, n) / n, 'silverman', 'full'), C * (n * (d + 2) / 4) ^ (-2 / (d + 4)), 1e-14);
Wd = [1 2 3 1 2 3 1];  Wd = Wd / sum(Wd);  neff = 1 / sum(Wd .^ 2);
m = data * Wd';
Cw = ((data - m) .* Wd) * (data - m)' / (1 - sum(Wd .^ 2));
Sw = densityBandwidth(data, Wd, 'scott', 'full');
assert(Sw, Cw * neff ^ (-2 / (d + 4)), 1e-14);
grid = [0 3 6 9; 1 2 0 3];
kde = zeros(1, 4);
for i = 1:n
  r = grid - data(:, i);
  kde += Wd(i) * exp(-0.5 * sum(r .* (Sw \ r), 1)) / (2 * pi * sqrt(det(Sw)));
end
dt_check_close(densityEvaluate(densityBuild(data, Wd, Sw, 'full'), grid, 0), kde, 1e-12, 'gaussian_kde');

% The likelihood scales Scott's covariance by the factor that maximises the
% leave-one-out likelihood: no factor on a grid around it does better.
Sl = densityBandwidth(x, w, 'likelihood', 'full');
Ss = densityBandwidth(x, w, 'scott', 'full');
c2 = Sl(1) / Ss(1);
assert(Sl, c2 * Ss, 1e-12 * max(abs(Sl(:))));
score = @(c) w * brute_log(x, w, c * Ss, x, 1:400)' - w * log(1 - w)';
best = score(c2);
for c = c2 * exp([-0.05 0.05])
  assert(score(c) <= best + 1e-9);
end

% Samples: mean sum_j w_j x_j, covariance S plus the points' weighted
% covariance (divisor 1), each within five standard errors.
rand('seed', 5);  randn('seed', 5);
ns = 200000;
[s, from] = densitySample(p, ns);
assert(all(from >= 1 & from <= 400));
mu = x * w';
V = S + ((x - mu) .* w) * (x - mu)';
assert(all(abs(mean(s, 2) - mu) <= 5 * sqrt(diag(V) / ns)));
se = sqrt((diag(V) * diag(V)' + V .^ 2) / ns);
assert(all(all(abs(cov(s') - V) <= 5 * se)));

% A saved density evaluates the same after load; an edited transform, or one
% field of it alone, is refused.
file = [tempname() '.mat'];
save('-binary', file, 'p');
saved = load(file);
delete(file);
assert(isequal(densityEvaluate(saved.p, y(:, 1:60), 1e-3), densityEvaluate(p, y(:, 1:60), 1e-3)));
edited = p;  edited.covariance(1, 1) = 0.3;
dt_expect_error(@() densityEvaluate(edited, y, 1e-3), 'density fields "cholesky" and "covariance" disagree');
edited = p;  edited.cholesky(2, 1) = 0;
dt_expect_error(@() densitySample(edited, 3), 'density fields "cholesky" and "covariance" disagree', 1);
dt_expect_error(@() densityEvaluate(rmfield(p, 'cholesky'), y, 1e-3), 'density field "cholesky" is missing');

% Diagonal S: the kernel of the diagonal density with those variances.
q = densityBuild(x, w, diag([0.2 0.3 0.1]), 'full');
dt_check_close(densityEvaluate(q, y(:, 1:60), 0), densityEvaluate(densityBuild(x, w, [0.2; 0.3; 0.1]), y(:, 1:60), 0), 1e-12, 'diagonal S');

% Variances of 1e-300 in three dimensions: det L = 1e-450 is no double, so
% the values are taken over it through logs: 0 off the points (not 0 x inf),
% inf where the value itself overflows, and logs against the brute force of
% the same density in units of 1e-150.
t = x(:, 1:50) * 1e-150;
tiny = densityBuild(t, w(1:50) / sum(w(1:50)), S * 1e-300, 'full');
at = [t(:, 1:3), t(:, 1:3) + 3e-150, t(:, 1:2) + 1e-148];
v = densityEvaluate(tiny, at, 1e-8);
assert(all(isinf(v(1:3))) && all(v(end - 1:end) == 0), 'values over a vanishing determinant');
want = brute_log(x(:, 1:50), w(1:50) / sum(w(1:50)), S, at * 1e150, zeros(1, 8)) + 1.5 * log(1e300);
dt_check_close(densityEvaluate(tiny, at(:, 1:6), 1e-8, 'Log', true), want(1:6), 1e-9, 'logs over a vanishing determinant');
dt_expect_error(@() densityBuild(x, w, 1e-310 * eye(3), 'full'), 'every variance (diagonal entry) of a covariance must be at least 2.2251e-308', 1);

% Points 1e15 from 0: whitened about their mean (the "origin" field), the
% values are those of the same density at 0 (of the points as the doubles
% hold them), within the tolerance; samples and locations come back in the
% host's coordinates; a saved density keeps its origin; an edited one is
% refused.
off = 1e15;
xo = x(:, 1:80) + off;  yo = y(:, 1:20) + off;
po = densityBuild(xo, w(1:80) / sum(w(1:80)), S, 'full');
assert(isfield(po, 'origin') && ~isfield(p, 'origin'));
dt_check_close(densityEvaluate(po, yo, 1e-10), brute(xo - off, w(1:80) / sum(w(1:80)), S, yo - off), 1e-9, 'offset 1e15');
so = densitySample(po, 500);
wo = w(1:80) / sum(w(1:80));  muo = (xo - off) * wo';
Vo = S + ((xo - off - muo) .* wo) * (xo - off - muo)';
assert(all(abs(mean(so - off, 2) - muo) <= 5 * sqrt(diag(Vo) / 500) + 0.125));
edited = po;  edited.origin(1) = NaN;
dt_expect_error(@() densityEvaluate(edited, yo, 1e-3), 'density field "origin" holds NaN');

% Builds that would give a structure the readers refuse are refused: points
% whose whitened coordinates leave the doubles, and subnormal coordinates
% whose whitened differences the doubles cannot resolve.
huge = 0.9e308 * [0 1 0.5 0.25; 0 0.5 1 0.75];
dt_expect_error(@() densityBuild(huge, ones(1, 4) / 4, 0.01 * eye(2), 'full'), 'leaves the doubles', 1);
tinyPoints = 1e-321 * [3 17 9 12 5 20 1 14; 8 2 19 6 11 4 15 10];
dt_expect_error(@() densityBuild(tinyPoints, ones(1, 8) / 8, [1 0.5; 0.5 1], 'full'), 'fails the check every reader makes', 1);

% The plug-ins that take product kernels only refuse it.
dt_expect_error(@() gibbsProduct1({p, p}, 3, 1), 'has a full covariance');
dt_expect_error(@() squaredDifferenceIntegral(p, q, 1e-3), 'has a full covariance');
dt_expect_error(@() entropyDirection(vesk(p)), 'has a full covariance');
dt_expect_error(@() ballTreeNearest(p, y(:, 1:2), 1), 'has a full covariance');
disp('test_full_covariance: ok');
