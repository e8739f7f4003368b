function test_build_plugins()
% The two build plug-ins in real Octave: the structures they return, their
% messages, and malformed input raising errors without ending the session.

  % The one-dimensional example: points 3, 1, 2.
  t = ballTreeBuild([3 1 2], [0.2 0.3 0.5]);
  assert(fieldnames(t)', {'D', 'N', 'centers', 'ranges', 'weights', 'lower', 'upper', ...
                          'leftch', 'rightch', 'perm'});
  assert(t.D, 1); assert(t.N, 3);
  assert(t.centers, [2 1.5 0 1 2 3]);
  assert(t.ranges, [1 0.5 0 0 0 0]);
  assert(t.weights, [1 0.8 0 0.3 0.5 0.2], 1e-15);
  assert(class(t.perm), 'uint32');
  assert(t.perm, uint32([0 0 0 1 2 0]));
  assert(t.leftch, uint32([1 3 0 3 4 5]));
  assert(t.rightch, uint32([5 4 0 intmax('uint32') intmax('uint32') intmax('uint32')]));
  assert(t.lower, uint32([3 3 0 3 4 5]));
  assert(t.upper, uint32([5 4 0 3 4 5]));
  for f = {'centers', 'ranges', 'weights'}
    assert(class(t.(f{1})), 'double');
  end

  % Densities: the moment-matched root of two Gaussians, the per-point layout,
  % and the kernel type as stored.
  p = densityBuild([-1 3], [0.5 0.5], 0.25);
  assert(p.means(1), 1, 1e-12);
  assert(p.bandwidth(1), 0.25 + 16 / 4, 1e-12);
  assert(fieldnames(p)(end-2:end)', {'means', 'bandwidth', 'type'});
  assert(p.type, 0);
  rand('seed', 12); randn('seed', 12);
  x = randn(3, 20);
  q = densityBuild(x, ones(1, 20), 0.1 + rand(3, 20), 2.9);
  assert(size(q.bandwidth), [3 120]);
  assert(q.type, 2);
  leaves = double(q.perm(21:40)) + 1;
  assert(q.means(:, 21:40), x(:, leaves));
  % Kernel types no plug-in evaluates are refused, a negative one included.
  for t = [-1 3 -2^31]
    dt_expect_error(@() densityBuild(x, ones(1, 20), ones(3, 1), t), ...
                    'kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov) or 2 (Laplacian)', 1);
  end

  % The root of an Epanechnikov pair matches the mixture's variance.
  e = densityBuild([0 2], [1 1], 1, 1);
  mixVar = 1 / 5 + 1;   % kernel variance h^2/5 plus the spread of the means
  assert(e.bandwidth(1), sqrt(5 * mixVar), 1e-12);

  % Fixed messages, counted before any input is read.
  dt_expect_error(@() ballTreeBuild(1), 'Takes 2 input arguments', 1);
  dt_expect_error(@() ballTreeBuild(), 'Takes 2 input arguments', 1);
  dt_expect_error(@() ballTreeBuild_noOutput(), 'Outputs one result (a structure)', 0);
  dt_expect_error(@() densityBuild(1, 1), 'Takes 3-4 input arguments', 1);
  dt_expect_error(@() densityBuild(1, 1, 1), 'Outputs one result (a structure)', 0);

  % Malformed input: a clear error, and the session goes on.
  bad = {
    @() ballTreeBuild('abc', [1 2 3]),               'points (argument 1) must be a real D x N double matrix'
    @() ballTreeBuild(single([1 2]), [1 1]),          'points (argument 1)'
    @() ballTreeBuild({1, 2}, [1 1]),                 'points (argument 1)'
    @() ballTreeBuild([1 2; 3 4], 1),                 'weights (argument 2) must be a real double array of at least 2 values'
    @() ballTreeBuild([1 2], int32([1 1])),           'weights (argument 2)'
    @() ballTreeBuild([1 2] + 1i, [1 1]),             'points (argument 1)'
    @() densityBuild(rand(2, 5), ones(1, 5), ones(3, 1)), 'bandwidths (argument 3) must be a real 2 x 1 or 2 x 5 double array'
    @() densityBuild(rand(2, 5), ones(1, 5), ones(2, 3)), 'bandwidths (argument 3)'
    @() densityBuild(rand(2, 5), ones(1, 4), ones(2, 1)), 'weights (argument 2)'
    @() densityBuild(rand(2, 5), ones(1, 5), ones(2, 1), NaN), 'kernel type (argument 4)'
    @() densityBuild(rand(2, 5), ones(1, 5), ones(2, 1), 'x'), 'kernel type (argument 4)'
  };
  for k = 1:rows(bad)
    err = dt_expect_error(bad{k, 1}, bad{k, 2}, 1);
    assert(err.identifier, 'densitytrees:badInput');
  end

  % Help text sits beside the modules.
  assert(~isempty(strfind(evalc('help ballTreeBuild'), 'tree = ballTreeBuild(points, weights)')));
  assert(~isempty(strfind(evalc('help densityBuild'), 'densityBuild(points, weights, bandwidths')));
  disp('test_build_plugins: passed');
end

function ballTreeBuild_noOutput()
  ballTreeBuild([1 2], [1 1]);
end
