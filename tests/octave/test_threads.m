function test_threads()
% TEST_THREADS  The parallel plug-ins in Octave give the same values with one
% thread (DENSITYTREES_THREADS=1) as with several, on calls large enough to
% be split; the samplers under the same rand/randn state. That several
% threads did run is shown by the processor time of the threads other than
% the calling one (Linux's /proc), which a sampler's fixed chunks give
% three quarters of its work on four threads and none on one.
  if nproc() < 2
    dt_skip('test_threads', 'one processor: every call runs on one thread');
    return;
  end
  if ~exist('/proc/thread-self/stat', 'file')
    dt_skip('test_threads', 'no /proc/thread-self to tell the threads'' processor time apart');
    return;
  end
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
  others = [];
  for threads = {'1', '4'}
    setenv('DENSITYTREES_THREADS', threads{1});
    r = struct('values', densityEvaluate(density, locations, 1e-3), 'own', densityEvaluate(density, 1e-3));
    for k = 1:numel(samplers)
      rand('state', 3); randn('state', 4);
      [r.points{k}, r.labels{k}] = samplers{k}({p1, p2}, 800, 2);
    end
    results{end + 1} = r;
    % About half a second of work in fixed chunks of samples.
    others(end + 1) = others_share(@() gibbsProduct1({p1, p2}, 40000, 2));
  end
  assert(isequal(results{1}.values, results{2}.values), 'densityEvaluate at locations differs between 1 and 4 threads');
  assert(isequal(results{1}.own, results{2}.own), 'densityEvaluate leaving one out differs between 1 and 4 threads');
  for k = 1:numel(samplers)
    name = func2str(samplers{k});
    assert(isequal(results{1}.points{k}, results{2}.points{k}), [name ': points differ between 1 and 4 threads']);
    assert(isequal(results{1}.labels{k}, results{2}.labels{k}), [name ': labels differ between 1 and 4 threads']);
  end
  printf('test_threads: %.0f%% (1 thread) and %.0f%% (4 threads) of a sampler''s time on other threads\n', ...
         100 * others(1), 100 * others(2));
  assert(others(1) <= 0.1, sprintf('with one thread, %.0f%% of the time ran on other threads', 100 * others(1)));
  assert(others(2) >= 0.4, sprintf('with four threads, only %.0f%% of the time ran on other threads', 100 * others(2)));
end

% The share of the processor time that f() took on threads other than the
% calling one: the process's time (which keeps that of threads that ended)
% less the calling thread's own.
function share = others_share(f)
  process = ticks('/proc/self/stat');
  own = ticks('/proc/thread-self/stat');
  f();
  process = ticks('/proc/self/stat') - process;
  own = ticks('/proc/thread-self/stat') - own;
  share = (process - own) / max(process, 1);
end

% User and system time, in clock ticks, from a stat file of /proc: fields 14
% and 15, counted after the command name in parentheses (which may hold
% spaces).
function t = ticks(file)
  text = fileread(file);
  fields = strsplit(strtrim(text(find(text == ')', 1, 'last') + 1:end)), ' ');
  t = str2double(fields{12}) + str2double(fields{13});
end
