% The habits of users of other kernel density libraries, as they meet this
% package: weights of one per point, points given one per row, held-out
% log-likelihoods with an outlier, a tolerance left out. Each gets a warning
% or an error that says what is wrong, or the right number: values against a
% brute-force sum, log values against a log-sum-exp, both written here.
1;

function f = gauss_sum(x, w, v, y)
  f = zeros(1, columns(y));
  for j = 1:columns(x)
    f += w(j) * prod(exp(-(y - x(:, j)) .^ 2 ./ (2 * v)) ./ sqrt(2 * pi * v), 1);
  end
end

function g = gauss_log(x, w, v, y)
  g = zeros(1, columns(y));
  for k = 1:columns(y)
    a = log(w) + sum(-(y(:, k) - x) .^ 2 ./ (2 * v) - 0.5 * log(2 * pi * v), 1);
    m = max(a);
    g(k) = m + log(sum(exp(a - m)));
  end
end

% The last warning a call gives: its identifier and message.
function [id, msg] = warning_of(f)
  lastwarn('');
  evalc('out = f();');
  [msg, id] = lastwarn();
end

randn('seed', 4);  rand('seed', 4);
X = [randn(3, 60), 2 + randn(3, 65)];            % 3 x 125: points as columns
v = [0.2; 0.3; 0.25];

% Points given one per row: a warning that names both counts and says they
% look transposed.
[id, msg] = warning_of(@() densityBuild(X', [0.2 0.3 0.5 zeros(1, 122)], ones(125, 1)));
assert(strcmp(id, 'densitytrees:weightsCount'), id);
assert(!isempty(strfind(msg, 'weights (argument 2) has 125 values but points (argument 1) has 3 points')), msg);
assert(!isempty(strfind(msg, 'the points look transposed')), msg);
% Weights of one per point: kept as given, with a warning.
[id, msg] = warning_of(@() densityBuild(X, ones(1, 125), v));
assert(strcmp(id, 'densitytrees:weightsNotNormalised'), id);
assert(!isempty(strfind(msg, 'weights (argument 2) sum to 125, not 1: the density integrates to 125')), msg);
[id, msg] = warning_of(@() densityBandwidth(X, ones(1, 125), 'scott'));
assert(strcmp(id, 'densitytrees:weightsNotNormalised') && !isempty(strfind(msg, 'sum to 125')), msg);
[id, msg] = warning_of(@() densityBuild(X, ones(1, 125) / 125, v));
assert(isempty(id), msg);

% Weights summing to 37: every value within the tolerance of the sum.
state = warning('off', 'densitytrees:weightsNotNormalised');
w37 = 37 * (0.5 + rand(1, 125)) / sum(0.5 + rand(1, 125));
w37 = 37 * w37 / sum(w37);
p37 = densityBuild(X, w37, v);
warning(state);
y = 4 * rand(3, 200) - 1;
exact = gauss_sum(X, w37, v, y);
assert(all(abs(densityEvaluate(p37, y, 1e-3) - exact) <= 1e-3 * exact));

% Leaving a point of weight 1 out: an error naming it, not Inf.
state = warning('off', 'densitytrees:weightsNotNormalised');
pOnes = densityBuild(X, ones(1, 125), v);
warning(state);
err = dt_expect_error(@() densityEvaluate(pOnes, 1e-3), 'point 1 has weight 1; leaving each point out', 1);
assert(strcmp(err.identifier, 'densitytrees:badInput'));

% An outlier among held-out points: log(density) is -Inf, the log form is
% finite and within the tolerance of the log-sum-exp, for both methods.
w = ones(1, 125) / 125;
p = densityBuild(X, w, v);
test = [4 * rand(3, 52) - 1, [100; 100; 100]];
assert(log(densityEvaluate(p, [100; 100; 100], 0)) == -Inf);
want = gauss_log(X, w, v, test);
for method = {'bounds', 'series'}
  got = densityEvaluate(p, test, 1e-6, 'Log', true, 'Method', method{1});
  assert(max(abs(got - want)) <= 1e-6, method{1});
end
assert(isfinite(mean(densityEvaluate(p, test, 1e-3, 'Log', true))));

% What is missing is said.
dt_expect_error(@() densityEvaluate(p, test), 'the tolerance is missing: densityEvaluate(density, locations, tol, ...)', 1);
dt_expect_error(@() densityEvaluate(p, test, 1e-3, 'series'), '''series'' (argument 4) is a method: give it after its option name, ''Method'', ''series''', 1);
dt_expect_error(@() densityGradient(p, test, 1e-3, 'position'), 'the tolerance tolGrad is missing', 1);
dt_expect_error(@() densityGradient(p, test, 'position', 'Method', 'series'), 'the tolerances are missing', 1);
disp('test_weights_log: ok');
