% TEST_THREADS  The parallel plug-ins in Octave give the same values with one
% thread (DENSITYTREES_THREADS=1) as with several, on calls large enough to
% be split; the samplers under the same rand/randn state.
old = getenv('DENSITYTREES_THREADS');
restore = onCleanup(@() setenv('DENSITYTREES_THREADS', old));

rand('seed', 1); randn('seed', 2);
x = [randn(2, 3000), 3 + randn(2, 3000)];
density = densityBuild(x, ones(1, 6000) / 6000, [0.05; 0.05]);
locations = ballTreeBuild(4 * rand(2, 5000) - 1, ones(1, 5000));
p1 = densityBuild(randn(2, 300), ones(1, 300) / 300, [0.1; 0.1]);
p2 = densityBuild(randn(2, 250), ones(1, 250) / 250, [0.2; 0.2]);
samplers = {@gibbsProduct1, @gibbsProduct2, @gibbsProductMultiscale1, @gibbsProductMultiscale2};

results = {};
for threads = {'1', '4'}
  setenv('DENSITYTREES_THREADS', threads{1});
  r = struct('values', densityEvaluate(density, locations, 1e-3), 'own', densityEvaluate(density, 1e-3));
  for k = 1:numel(samplers)
    rand('state', 3); randn('state', 4);
    [r.points{k}, r.labels{k}] = samplers{k}({p1, p2}, 800, 2);
  end
  results{end + 1} = r;
end
assert(isequal(results{1}.values, results{2}.values), 'densityEvaluate at locations differs between 1 and 4 threads');
assert(isequal(results{1}.own, results{2}.own), 'densityEvaluate leaving one out differs between 1 and 4 threads');
for k = 1:numel(samplers)
  name = func2str(samplers{k});
  assert(isequal(results{1}.points{k}, results{2}.points{k}), [name ': points differ between 1 and 4 threads']);
  assert(isequal(results{1}.labels{k}, results{2}.labels{k}), [name ': labels differ between 1 and 4 threads']);
end
