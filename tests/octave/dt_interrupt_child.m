function dt_interrupt_child(what)
% DT_INTERRUPT_CHILD  A long call of test_interrupts in a child Octave, which
%   the parent interrupts with SIGINT (to the child's process group, as a
%   terminal's Ctrl-C does) a second after it prints "started". The child
%   prints "caught <identifier> at <time>" with the time the error reached
%   it, and for the sharded calls how many worker processes it still has.
%     'bandwidth'    densityBandwidth's likelihood search (one thread)
%     'sample'       densitySample of 4e7 draws (mostly fetching variates)
%     'sampleLarge'  densitySample of 1.5e8 draws (gigabytes of variates and
%                    samples, whose arrays are made without a fill)
%     'gibbs'        gibbsProduct1 with 2e7 label draws
%     'seriesGradient'  densityGradient by 'series' of a Laplacian density,
%                    every point pair summed (9e8 pairs)
%     'shardSerial'  dtShardEvaluate on the serial engine, six tasks
%     'shardLocal'   the same on two local processes
%     'shardLocalParent'  the same, the signal sent to this process alone
  setenv('DENSITYTREES_THREADS', '1');
  rand('seed', 1); randn('seed', 1);
  switch what
    case 'bandwidth'
      call = @() densityBandwidth(rand(2, 3e4), ones(1, 3e4), 'likelihood');
    case 'sample'
      p = densityBuild(0, 1, 1);
      call = @() densitySample(p, 4e7);
    case 'sampleLarge'
      p = densityBuild(0, 1, 1);
      call = @() densitySample(p, 1.5e8);
    case 'gibbs'
      a = densityBuild(randn(1, 50), ones(1, 50) / 50, 0.1);
      b = densityBuild(randn(1, 40), ones(1, 40) / 40, 0.1);
      call = @() gibbsProduct1_both({a, b}, 2e5, 100);
    case 'seriesGradient'
      p = densityBuild(rand(2, 3e4), ones(1, 3e4) / 3e4, [0.2; 0.2], 2);
      call = @() densityGradient(p, 1e-3, 1e-3, 'position', 'Method', 'series');
    case {'shardSerial', 'shardLocal', 'shardLocalParent'}
      pkg('load', 'parallel');
      x = rand(3, 4e5);
      w = ones(1, 4e5) / 4e5;
      shards = {densityBuild(x(:, 1:2e5), w(1:2e5), 0.3 * ones(3, 1), 1), ...
                densityBuild(x(:, 2e5 + 1:end), w(2e5 + 1:end), 0.3 * ones(3, 1), 1)};
      chunks = {rand(3, 2e4), rand(3, 2e4), rand(3, 2e4)};
      if strcmp(what, 'shardLocalParent')
        % Longer tasks, so that the signal finds parcellfun waiting for a
        % result rather than reading one.
        chunks = {rand(3, 5e4), rand(3, 5e4), rand(3, 5e4)};
      end
      if strcmp(what, 'shardSerial')
        engine = dtEngine('serial', 'Threads', 1);
      else
        engine = dtEngine('local', 2, 'Threads', 1);
      end
      call = @() dtShardEvaluate(shards, chunks, 0, 'Engine', engine);
  end
  printf('started\n');
  fflush(stdout);
  try
    call();
    printf('the long call finished at %.3f\n', time());
  catch err
    printf('caught %s at %.3f (%s)\n', err.identifier, time(), err.message);
  end
  if strncmp(what, 'shard', 5)
    [~, text] = system(sprintf('ps -o comm= --ppid %d', getpid()));
    names = strsplit(strtrim(text), "\n");
    printf('workers left: %d\n', sum(~cellfun(@isempty, names) & ~ismember(names, {'sh', 'ps'})));
  end
  fflush(stdout);
end

function gibbsProduct1_both(cells, Np, Niter)
  [~, ~] = gibbsProduct1(cells, Np, Niter);
end
