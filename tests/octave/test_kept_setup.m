function test_kept_setup()
% The series method's set-up kept between calls, in Octave: a second call,
% a saved and loaded copy and a fresh module all give the same bits; an
% edited copy is checked as ever (refused, or its perm followed); a rebuilt
% density with one point moved gets its own values; and `clear
% densityEvaluate` gives back the memory the kept set-up held.
  % The heap is measured by glibc's mallinfo2; elsewhere that part is skipped.
  [haveHeap, cleanup] = dt_heap_probe();
  out = tempname();
  mkdir(out);
  files = onCleanup(@() confirm_and_remove(out));

  randn('seed', 4); rand('seed', 4);
  N = 40000; M = 3000;
  x = [randn(3, N / 2), 3 + 0.5 * randn(3, N / 2)];
  p = densityBuild(x, ones(1, N) / N, 0.02 * ones(3, 1));
  y = 4 * rand(3, M) - 1;
  opts = {1e-3, 'Method', 'series'};

  clear densityEvaluate
  if haveHeap
    before = dt_heap_in_use();
  end
  first = densityEvaluate(p, y, opts{:});
  if haveHeap
    held = dt_heap_in_use() - before;
    % The layout of 40000 points, their weights, node sums, spreads and
    % radii: several megabytes.
    assert(held > 5e6, sprintf('the kept set-up holds %.0f bytes', held));
  end
  second = densityEvaluate(p, y, opts{:});
  assert(isequal(first, second), 'a second call differs from the first');
  file = fullfile(out, 'p.mat');
  save('-binary', file, 'p');
  q = load(file);
  assert(isequal(densityEvaluate(q.p, y, opts{:}), first), 'a loaded copy differs');
  own = densityEvaluate(p, opts{:});

  % Edited after its set-up is kept: what the structure check refuses is
  % refused still (perm naming a point twice, an internal weight, a link:
  % none of them in what the set-up is made from), and a valid edit the set-up
  % is not made from (two perm entries swapped) moves the own points' values.
  bad = @(s, field, k, v) setfield(s, field, subsasgn(s.(field), substruct('()', {k}), v));
  edits = {
    bad(p, 'perm', N + 2, p.perm(N + 1)),    'node 40001 has the perm entry of an earlier leaf'
    bad(p, 'weights', 2, 2 * p.weights(2)),  'node 1 has "weights"'
    bad(p, 'leftch', 1, 0),                  'node 0 has a child link out of range'
  };
  for k = 1:rows(edits)
    err = dt_expect_error(@() densityEvaluate(edits{k, 1}, y, opts{:}), edits{k, 2}, 1);
    assert(err.identifier, 'densitytrees:badInput');
  end
  leaves = [N + 1, N + 2];
  swapped = p;
  swapped.perm(leaves) = p.perm(fliplr(leaves));
  expected = own;
  expected(p.perm(leaves) + 1) = own(p.perm(fliplr(leaves)) + 1);
  assert(isequal(densityEvaluate(swapped, opts{:}), expected), 'swapped perm entries left the values in place');

  % One point moved: a new density, its own values; then the first again.
  x2 = x;
  x2(:, 7) = x2(:, 7) + 0.5;
  p2 = densityBuild(x2, ones(1, N) / N, 0.02 * ones(3, 1));
  moved = densityEvaluate(p2, y, opts{:});
  movedOwn = densityEvaluate(p2, opts{:});
  assert(~isequal(movedOwn, own), 'the moved point changed nothing');
  assert(isequal(densityEvaluate(p, y, opts{:}), first), 'the first density changed after the second');

  % Fresh modules give the same bits, and clearing gives the memory back.
  clear densityEvaluate
  if haveHeap
    start = dt_heap_in_use();
    again = densityEvaluate(p, y, opts{:});
    kept = dt_heap_in_use() - start;
    clear densityEvaluate
    after = dt_heap_in_use() - start;
    assert(kept > held / 2 && after < kept / 10, ...
           sprintf('%.0f bytes held after a call, %.0f after clear', kept, after));
  end
  assert(isequal(densityEvaluate(p2, y, opts{:}), moved), 'a fresh module differs (moved)');
  assert(isequal(densityEvaluate(p2, opts{:}), movedOwn), 'a fresh module differs (moved, own points)');
  clear densityEvaluate
  assert(isequal(densityEvaluate(p, y, opts{:}), first), 'a fresh module differs');
  assert(isequal(densityEvaluate(p, opts{:}), own), 'a fresh module differs (own points)');
end

function confirm_and_remove(folder)
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
