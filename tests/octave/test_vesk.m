% TEST_VESK  The vesk class in Octave: the constructor and its methods, and
% entropyDirection(vesk(p)) against the directions' formulas computed here,
% with the plug-in's messages in their order.
1;
rand('seed', 8); randn('seed', 8);

% The entropy direction of every point, from its two terms (the plug-in's
% truncated constants make a relative difference near 1e-13).
function dirs = fromFormulas(x, v)
  [D, N] = size(x);
  if columns(v) == 1
    v = repmat(v, 1, N);
  end
  c0 = 1 / (pi ^ (D / 2) * 2 ^ (D + 1));
  dirs = zeros(D, N);
  for n = 1:N
    B = sum(exp(sum(-(x - x(:, n)) .^ 2 ./ (4 * v), 1)) .* (x - x(:, n)), 2) / N;
    A = -(1 / 2 ^ D) ./ sqrt(2 * pi * v(:, n)) .* (exp(-(x(:, n) - 1) .^ 2 ./ (2 * v(:, n))) ...
                                                 - exp(-(x(:, n) + 1) .^ 2 ./ (2 * v(:, n))));
    dirs(:, n) = A * prod(sqrt(v(:, n))) .* v(:, n) / c0 - B;
  end
end

% The constructor and the methods that give the structure back.
s = densityBuild(rand(2, 40) * 2 - 1, rand(1, 40), [0.02; 0.03]);
p = vesk(s);
assert(isa(p, 'vesk') && isobject(p));
assert(isequal(struct(p), s));
assert(isequal(vesk(p), p));
assert(~isempty(strfind(evalc('p'), 'vesk object: Gaussian density of 40 points in 2 dimensions, shared')));
assert(isa(vesk(), 'vesk') && isempty(struct(vesk()).N));
q = vesk(densityBuild(rand(1, 5), ones(1, 5), 0.1 * ones(1, 5), 2));
assert(~isempty(strfind(evalc('disp(q)'), 'Laplacian density of 5 points in 1 dimensions, per-point')));
% The other plug-ins take the structure back, and the object itself through
% the class's methods, with the same bits and the plug-ins' own messages.
assert(isequal(densityEvaluate(struct(p), 1e-3), densityEvaluate(s, 1e-3)));
assert(isequal(densityEvaluate(p, 1e-3), densityEvaluate(s, 1e-3)));
assert(isequal(densityEvaluate(s, p, 1e-3), densityEvaluate(s, s, 1e-3)));
[gp, gl] = densityGradient(p, p, 1e-3, 1e-3, 'position');
[sp, sl] = densityGradient(s, s, 1e-3, 1e-3, 'position');
assert(isequal(gp, sp) && isequal(gl, sl));
rand('state', 3); randn('state', 3);
[xp, ip] = densitySample(p, 7);
rand('state', 3); randn('state', 3);
[xs, is] = densitySample(s, 7);
assert(isequal(xp, xs) && isequal(ip, is));
[kp, dp] = ballTreeNearest(p, [0.5; 0.5], 3);
[ks, ds] = ballTreeNearest(s, [0.5; 0.5], 3);
assert(isequal(kp, ks) && isequal(dp, ds));
assert(isequal(squaredDifferenceIntegral(p, vesk(s), 1e-3), squaredDifferenceIntegral(s, s, 1e-3)));
dt_expect_error(@() densityEvaluate(p), 'densityEvaluate: Takes 2-3 input arguments', 1);

% entropyDirection through the class, shared and per-point bandwidths.
for D = 1:3
  for N = [1 2 30]
    x = 2.4 * rand(D, N) - 1.2;
    for perPoint = [false true]
      v = 0.01 + 0.2 * rand(D, 1 + perPoint * (N - 1));
      dens = densityBuild(x, ones(1, N) / N, v);
      got = entropyDirection(vesk(dens));
      expected = fromFormulas(x, v);
      assert(isequal(size(got), [D N]));
      assert(max(abs(got(:) - expected(:))) <= 1e-12 * max(abs(expected(:))), ...
             sprintf('D %d N %d per-point %d', D, N, perPoint));
      % The module the method calls gives the same bits for the structure.
      assert(isequal(veskEntropyDirection(dens), got));
    end
  end
end

% Messages, in the plug-in's order and under its name; a plain structure
% still gets the class test's message.
d = densityBuild([0 0.5 0.9], [1 1 1] / 3, 0.1);
dt_expect_error(@() entropyDirection(vesk(d), 2), 'entropyDirection: Takes 1 input arguments');
try
  [a, b] = entropyDirection(vesk(d));
  error('dt:test', 'two outputs were accepted');
catch err
  assert(~isempty(strfind(err.message, 'entropyDirection: Outputs 1 results')), err.message);
  assert(isempty(strfind(err.message, 'vesk')), err.message);
end
dt_expect_error(@() entropyDirection(vesk(densityBuild([0 1], [1 1], 0.5, 1))), ...
                'Sorry -- only Gaussian kernels supported');
dt_expect_error(@() entropyDirection(d), 'Takes one TOLV class variable');
edited = d;  edited.means = 1;
err = dt_expect_error(@() entropyDirection(vesk(edited)), 'density field "means" must be a 1 x 6 double');
assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
% What is no density structure is no vesk object either.
for bad = {ballTreeBuild([1 2], [1 1]), 3, {d}, [d d], setfield(d, 'extra', 1)}
  err = dt_expect_error(@() vesk(bad{1}), 'vesk: density (argument 1) must be a 1 x 1 density structure');
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
disp('test_vesk: ok');
