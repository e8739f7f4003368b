function test_leaks()
% Calls that fail (and some that succeed) leave no memory behind in Octave:
% the heap in use after thousands of calls is what it was. Among the inputs
% are arrays that Octave converts when a module first reads their data
% (ranges such as 1:10, diagonal matrices such as eye(2), cell arrays), whose
% dimensions the modules read before their data.
  % The heap is measured by glibc's mallinfo2; elsewhere the test is skipped.
  [available, cleanup] = dt_heap_probe();
  if ~available
    dt_skip('test_leaks', 'no mallinfo2 in this C library');
    return;
  end

  randn('seed', 14);
  p = densityBuild(randn(1, 10), ones(1, 10) / 10, 0.1);
  lap = densityBuild(1, 1, 1, 2);
  t = ballTreeBuild(1:5, ones(1, 5));
  calls = {
    'gibbsProduct1, a bad cell',          @() two(@() gibbsProduct1({p, 3}, 10, 1))
    'gibbsProduct1, a Laplacian',         @() two(@() gibbsProduct1({p, lap}, 10, 1))
    'gibbsProductMultiscale2, a column',  @() two(@() gibbsProductMultiscale2({p; p}, 10, 1))
    'productSampleEpsilon, a bad cell',   @() productSampleEpsilon({p, 3}, 10, 0.1)
    'productSampleExact, a bad cell',     @() productSampleExact({p, 3}, 10)
    'reducedSetWeights, eye(2)',          @() reducedSetWeights(eye(2), [1 1], 2)
    'reducedSetWeights, sum(b) = 0',      @() reducedSetWeights(eye(2), [0 0], 2)
    'reducedSetWeights, a short b',       @() reducedSetWeights(eye(2), 1, 3)
    'ballTreeBuild, a range',             @() ballTreeBuild(1:10, ones(1, 10))
    'densityBuild, a bad bandwidth',      @() densityBuild(1:2, [1 1], eye(3))
    'ballTreeNearest, range queries',     @() ballTreeNearest(t, 1:3, 1)
    'densityEvaluate, a NaN tolerance',   @() densityEvaluate(p, NaN)
    'densityGradient, a bad kind',        @() densityGradient(p, 0, 0, 'sideways')
  };
  state = warning('off', 'all');
  for k = 1:rows(calls)
    f = calls{k, 2};
    for i = 1:500, try, f(); catch, end, end
    before = dt_heap_in_use();
    for i = 1:3000, try, f(); catch, end, end
    grown = (dt_heap_in_use() - before) / 3000;
    assert(grown < 4, sprintf('%s: %.1f bytes left behind per call', calls{k, 1}, grown));
  end
  warning(state);
end

function r = two(f)
  [r, ~] = f();
end
