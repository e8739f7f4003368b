function test_integrity()
% Input that would give silent garbage, in real Octave: non-finite numbers,
% impossible bandwidths, NaN tolerances and edited structures get errors
% with their identifiers; the fixed messages carry theirs; column cell arrays
% and an invalid thread cap warn; a vertex optimum of the weights; a call
% too large for the machine; a chain of 10^5 nodes and Ctrl-C (SIGINT) in a
% child Octave.
  p = densityBuild([0 1 2 4 5 7], ones(1, 6) / 6, 0.2);
  q = densityBuild([0.5 3 6], ones(1, 3) / 3, 0.3);
  t = ballTreeBuild([0 1 2; 3 4 5], [1 1 1]);
  bad = @(s, field, k, v) setfield(s, field, subsasgn(s.(field), substruct('()', {k}), v));

  cases = {
    @() ballTreeBuild([0 Inf 2], [1 1 1]),                  'points (argument 1) holds Inf at row 1, column 2'
    @() ballTreeBuild([0 1 2], [1 NaN 1]),                  'weights (argument 2) holds NaN at row 1, column 2'
    @() densityBuild([0 1 2], [1 1 1], 0),                  'bandwidths (argument 3) holds 0 at row 1, column 1'
    @() densityBuild([0 1 2], [1 1 1], [0.1 -1 0.1]),       'bandwidths (argument 3) holds -1 at row 1, column 2'
    @() densityBuild([0 1 2], [1 1 1], NaN),                'bandwidths (argument 3) holds NaN'
    @() densityEvaluate(p, NaN),                            'tolerance (argument 2) is NaN'
    @() densityEvaluate(p, bad(q, 'centers', 5, NaN), 0),   'locations (argument 2): ball tree field "centers" holds NaN at row 1, column 5 (node 4)'
    @() densityEvaluate(bad(p, 'weights', 8, Inf), 1e-3),   'density (argument 1): density field "weights" holds Inf at row 1, column 8 (node 7)'
    @() densityGradient(p, NaN, 0, 'position'),             'tolEval (argument 2) is NaN'
    @() squaredDifferenceIntegral(p, q, NaN),               'tolerance (argument 3) is NaN'
    @() productSampleEpsilon({p, q}, 5, NaN),               'tolerance (argument 3) is NaN'
    @() productSampleExact({p, bad(q, 'bandwidth', 4, -1)}, 5), 'cell 2 of densities (argument 1): density field "bandwidth" holds -1'
    @() gibbsProduct1_both({p, bad(q, 'means', 5, NaN)}),    'density 2 of densities (argument 1)'
    @() ballTreeNearest(t, [0 NaN; 3 4], 1),                'queries (argument 2) holds NaN at row 1, column 2'
    @() reducedSetWeights([1 0; 0 Inf], [1 1]),             'Q (argument 1) holds Inf at row 2, column 2'
    @() reducedSetWeights(eye(2), [1 NaN]),                 'b (argument 2) holds NaN at row 1, column 2'
    @() reducedSetWeights(eye(2), [1 -1]),                  'b (argument 2) holds -1 at row 1, column 2'
  };
  for k = 1:rows(cases)
    err = dt_expect_error(cases{k, 1}, cases{k, 2}, 1);
    assert(err.identifier, 'densitytrees:badInput');
  end

  % Edited structures: each field one node off, named with the node.
  edits = {
    bad(p, 'ranges', 1, 0),                   'node 0 has a box ("centers", "ranges") that does not contain its children''s boxes'
    bad(p, 'weights', 2, 2 * p.weights(2)),   'node 1 has "weights"'
    bad(p, 'means', 3, p.means(3) + 0.1),     'node 2 has "means"'
    bad(p, 'bandwidth', 2, 2 * p.bandwidth(2)), 'node 1 has "bandwidth"'
    bad(p, 'means', 8, 9),                    'node 7 is a leaf whose "means" differ from its point'
    bad(p, 'perm', 9, p.perm(8)),             'node 8 has the perm entry of an earlier leaf'
  };
  for k = 1:rows(edits)
    err = dt_expect_error(@() densityEvaluate(edits{k, 1}, 1e-3), edits{k, 2}, 1);
    assert(err.identifier, 'densitytrees:badInput');
    assert(~isempty(strfind(err.message, '(the structure may have been edited)')) || k == 0);
  end

  % The fixed messages keep their text and carry an identifier.
  err = dt_expect_error(@() ballTreeBuild(1), 'Takes 2 input arguments', 1);
  assert(err.identifier, 'densitytrees:usage');
  err = dt_expect_error(@() gibbsProduct1({p}, 1, 1), 'Outputs 2 results', 3);
  assert(err.identifier, 'densitytrees:usage');
  lap = densityBuild([0 1], [1 1], 1, 2);
  err = dt_expect_error(@() productSampleExact({p, lap}, 3), 'Sorry -- only Gaussian kernels supported', 2);
  assert(err.identifier, 'densitytrees:unsupported');
  err = dt_expect_error(@() entropyDirection(p), 'Takes one TOLV class variable', 1);
  assert(err.identifier, 'densitytrees:unsupported');

  % A column of cells: the first (one per column) is the density, and a warning
  % says how many were ignored; the samples are those of the row.
  lastwarn('');
  rand('state', 1); randn('state', 1);
  [a, la] = gibbsProduct1({p; q}, 20, 1);
  [msg, id] = lastwarn();
  assert(id, 'densitytrees:cellShape');
  assert(~isempty(strfind(msg, 'is a 2 x 1 cell array: its first cell in linear order (one per column) is the density and the other cell is ignored')), msg);
  rand('state', 1); randn('state', 1);
  [b, lb] = gibbsProduct1({p}, 20, 1);
  assert(isequal(a, b) && isequal(la, lb));

  % An invalid thread cap warns once per value and caps nothing.
  old = getenv('DENSITYTREES_THREADS');
  restore = onCleanup(@() setenv('DENSITYTREES_THREADS', old));
  for value = {'not a number', '0'}
    setenv('DENSITYTREES_THREADS', value{1});
    lastwarn('');
    densityEvaluate(p, 1e-3);
    [~, id] = lastwarn();
    assert(id, 'densitytrees:threads');
    lastwarn('');
    densityEvaluate(p, 1e-3);
    [~, id] = lastwarn();
    assert(isempty(id), 'the same value warned twice');
  end
  setenv('DENSITYTREES_THREADS', old);

  % A vertex optimum: both methods return it (the update keeps a zero weight at 0).
  for method = [2 3]
    assert(reducedSetWeights(1000 * eye(2), 1000 * [2; 0.1], method), [1 0]);
  end

  % A request within the 32-bit limits but beyond the machine's memory is
  % refused at once.
  [~, meminfo] = system('awk ''/MemTotal/ {print $2}'' /proc/meminfo');
  if str2double(meminfo) * 1024 < 60e9
    err = dt_expect_error(@() gibbsProduct1({p}, 2e9, 0), 'this call needs', 2);
    assert(err.identifier, 'densitytrees:outOfMemory');
    err = dt_expect_error(@() productSampleEpsilon({p, p}, 2^31 - 1, 1e-3), 'this call needs', 2);
    assert(err.identifier, 'densitytrees:outOfMemory');
  end

  % In a child Octave, so that a crash is seen: a chain of 10^5 nodes with
  % consistent boxes, weights and moments, through every plug-in that walks
  % trees; and Ctrl-C during a long call.
  modules = fileparts(which('densityEvaluate'));
  out = child_octave(modules, 'chain', false);
  assert(~isempty(strfind(out, 'chain refused by 11 calls')), out);
  out = child_octave(modules, 'interrupt', true);
  assert(~isempty(strfind(out, 'caught densitytrees:interrupted')), out);
  assert(~isempty(strfind(out, 'next call fine')), out);
end

% Both outputs of gibbsProduct1, which takes no fewer.
function points = gibbsProduct1_both(cells)
  [points, ~] = gibbsProduct1(cells, 5, 1);
end

% Runs dt_integrity_child(what) in a new octave-cli and returns what it
% printed; with interrupt set, sends it SIGINT a second after it reports that
% its long call has started.
function out = child_octave(modules, what, interrupt)
  here = fileparts(mfilename('fullpath'));
  code = sprintf('addpath(''%s''); addpath(''%s''); dt_integrity_child(''%s'')', modules, here, what);
  signal = 'none';
  if interrupt
    signal = 'process';
  end
  out = dt_child_octave(code, signal);
end
