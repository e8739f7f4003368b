% TEST_DENSITY_EVALUATE  densityEvaluate in Octave: values against a brute-force
% sum (dt_brute_density), leave-one-out, locations as a plain matrix, the
% messages, and malformed input.
1;
rand('seed', 3); randn('seed', 3);

cases = {
  % type, D, per-point bandwidths, bandwidth scale
  0, 2, false, 0.01
  0, 3, true, 0.02
  1, 1, true, 0.2
  1, 2, false, 0.3
  2, 2, false, 0.1
  2, 3, true, 0.1
};
for c = 1:rows(cases)
  [type, D, perPoint, scale] = cases{c, :};
  N = 400; M = 150;
  x = [randn(D, N / 2) * 0.2, 0.7 + randn(D, N / 2) * 0.1];
  w = rand(1, N) + 0.5; w = w / sum(w);
  if perPoint
    bw = scale * (0.5 + rand(D, N));
  else
    bw = scale * (0.5 + rand(D, 1));
  end
  y = 1.4 * rand(D, M) - 0.3;
  density = densityBuild(x, w, bw, type);
  locations = ballTreeBuild(y, ones(1, M));
  what = sprintf('type %d, D %d, per-point %d', type, D, perPoint);
  expected = dt_brute_density(x, w, bw, type, y, false);
  dt_check_close(densityEvaluate(density, locations, 0), expected, 1e-10, [what ' exact']);
  dt_check_close(densityEvaluate(density, locations, 1e-3), expected, 1e-3, [what ' tol 1e-3']);
  % The locations as a plain matrix: the bits of the tree built from them.
  assert(isequal(densityEvaluate(density, y, 1e-3), densityEvaluate(density, locations, 1e-3)), ...
         [what ': matrix locations']);
  % Own points: leave-one-out with two inputs; with the density passed again
  % as locations every point's own kernel counts.
  dt_check_close(densityEvaluate(density, 0), dt_brute_density(x, w, bw, type, x, true), 1e-10, [what ' leave-one-out']);
  dt_check_close(densityEvaluate(density, density, 1e-3), dt_brute_density(x, w, bw, type, x, false), 1e-3, ...
             [what ' own points']);
end

% Epanechnikov far from every support: exactly 0.
density = densityBuild(rand(2, 50), ones(1, 50) / 50, [0.1; 0.1], 1);
far = densityEvaluate(density, ballTreeBuild([5 -4; 5 0.5], [1 1]), 1e-3);
assert(isequal(far, [0 0]));

% Messages, counts first.
dt_expect_error(@() densityEvaluate(density), 'Takes 2-3 input arguments');
% More inputs are name-value options: a number where a name belongs is named.
dt_expect_error(@() densityEvaluate(density, density, 0, 0), 'option name (argument 4) must be a name');
failed = false;
try
  [a, b] = densityEvaluate(density, 0);
catch err
  failed = true;
  assert(~isempty(strfind(err.message, 'Outputs 1 results')), err.message);
end
assert(failed, 'two outputs were accepted');

% Malformed input: an error naming the argument, and the session lives on.
good = densityBuild(rand(2, 30), ones(1, 30) / 30, [0.1; 0.1]);
noCenters = rmfield(good, 'centers');
shortWeights = good; shortWeights.weights = shortWeights.weights(1:10);
badLinks = good; badLinks.leftch(1) = uint32(1000);
bad = {
  {densityBuild(zeros(2, 0), [], [0.1; 0.1]), 0}, 'has no points'
  {good, ballTreeBuild(zeros(2, 0), []), 0}, 'locations (argument 2) has no points'
  {good, ballTreeBuild(rand(3, 4), ones(1, 4)), 0}, 'are 3-dimensional but the density (argument 1) is 2-dimensional'
  {setfield(densityBuild(rand(2, 5), ones(1, 5), [0.1; 0.1]), 'type', 7), 0}, 'has kernel type 7'
  {noCenters, 0}, 'density field "centers" is missing'
  {shortWeights, 0}, 'density field "weights" must be a 1 x 60 double array'
  {badLinks, 0}, 'is not a built tree'
  {good, 'tight'}, 'tolerance (argument 2)'
  {good, {}, 1e-3}, 'locations (argument 2) must be a 1 x 1 ball tree structure'
  {good, rand(3, 4), 1e-3}, 'locations (argument 2) must be a ball-tree structure or a real 2 x M double matrix'
  {good, [1 NaN; 2 3], 1e-3}, 'locations (argument 2) must be finite (column 2 holds NaN)'
  {good, single(rand(2, 4)), 1e-3}, 'locations (argument 2) must be a 1 x 1 ball tree structure'
  {good, zeros(2, 0), 1e-3}, 'M >= 1'
  {42, 1e-3}, 'density (argument 1) must be a 1 x 1 density structure'
};
for k = 1:rows(bad)
  args = bad{k, 1};
  err = dt_expect_error(@() densityEvaluate(args{:}), bad{k, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
assert(numel(densityEvaluate(good, 1e-3)) == 30);

% 'Method', 'series' and 'AbsTol' (names in any letter case): every value
% within tol x exact + AbsTol, for the three kernels, at locations and
% leaving one out; 'bounds' with AbsTol 0 is the default bit for bit.
for type = 0:2
  D = 2; N = 600; M = 200;
  x = [randn(D, N / 2), 3 + randn(D, N / 2)];
  w = 37 * (rand(1, N) + 0.5) / N;
  bw = [0.1; 0.15];
  if type == 1
    bw = [0.8; 0.9];
  end
  dens = densityBuild(x, w, bw, type);
  y = 8 * rand(D, M) - 2;
  locs = ballTreeBuild(y, ones(1, M));
  exact = dt_brute_density(x, w, bw, type, y, false);
  for tol = [1e-2 1e-6]
    got = densityEvaluate(dens, locs, tol, 'Method', 'series');
    assert(all(abs(got - exact) <= tol * exact + 1e-300), 'series type %d tol %g', type, tol);
  end
  got = densityEvaluate(dens, 1e-3, 'method', 'SERIES');
  exactLoo = dt_brute_density(x, w, bw, type, x, true);
  assert(all(abs(got - exactLoo) <= 1e-3 * abs(exactLoo) + 1e-300), 'series leave-one-out type %d', type);
  absTol = 1e-3 * max(exact);
  got = densityEvaluate(dens, locs, 1e-3, 'AbsTol', absTol, 'Method', 'series');
  assert(all(abs(got - exact) <= 1e-3 * exact + absTol), 'series AbsTol type %d', type);
  assert(isequal(densityEvaluate(dens, locs, 1e-3), densityEvaluate(dens, locs, 1e-3, 'Method', 'bounds', 'AbsTol', 0)));
end
optionErrors = {
  {good, 1e-3, 'Speed', 'series'}, 'unknown option ''Speed'''
  {good, 1e-3, 'Method'}, 'has no value'
  {good, 1e-3, 'Method', 'fast'}, 'must be ''bounds'', ''series'', ''grid'' or ''auto'''
  {good, 1e-3, 'AbsTol', -1}, 'AbsTol (argument 4) must be a finite non-negative scalar'
};
for k = 1:rows(optionErrors)
  err = dt_expect_error(@() densityEvaluate(optionErrors{k, 1}{:}), optionErrors{k, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
dt_expect_error(@() densityEvaluate(good), 'Takes 2-3 input arguments');
disp('test_density_evaluate: ok');
