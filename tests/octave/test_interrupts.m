% TEST_INTERRUPTS  Ctrl-C in a child octave-cli (SIGINT to its process group,
% as a terminal sends it) reaches the calls that answer it since the
% variates are fetched in parts and every rule polls: densityBandwidth's
% likelihood, densitySample, a Gibbs sampler, the series gradient's sum over
% point pairs and the sharded evaluation on the serial and the local
% engines. Each ends with densitytrees:interrupted within 2 s of the signal,
% and a sharded call leaves no worker running; so does the local engine's
% call when SIGINT reaches the calling process alone: parcellfun's wait for
% a result then breaks only when a worker sends one, so that case is
% bounded by its tasks' length (a few seconds) rather than 2 s; and a
% signal that lands while parcellfun reads a result is taken by parcellfun,
% whose call then completes (never engineFailed).
1;

here = fileparts(mfilename('fullpath'));
% The modules' own folder (an installed package keeps the help files apart).
modules = fileparts(file_in_loadpath(['densityEvaluate.' mexext()]));
cluster = fileparts(which('dtShardEvaluate'));
for what = {'bandwidth', 'sample', 'gibbs', 'seriesGradient', 'shardSerial', 'shardLocal', 'shardLocalParent'}
  % The modules go first on the child's path: the layer's folder may hold
  % the help files of the same names.
  code = sprintf('addpath(''%s''); addpath(''%s''); addpath(''%s''); dt_interrupt_child(''%s'')', ...
                 here, cluster, modules, what{1});
  signal = 'group';
  bound = 2;
  if strcmp(what{1}, 'shardLocalParent')
    signal = 'process';
    bound = 30;
  end
  [out, signalled] = dt_child_octave(code, signal);
  caught = regexp(out, 'caught (\S+) at (\S+)', 'tokens', 'once');
  if strcmp(what{1}, 'shardLocalParent') && isempty(caught) && ~isempty(strfind(out, 'the long call finished'))
    % A signal that lands while parcellfun reads a result is taken by
    % parcellfun itself, which reads again: the call then ends normally, with
    % its values checked like any other.
    printf('%s: the signal reached parcellfun''s read of a result; the call completed\n', what{1});
    continue;
  end
  assert(~isempty(caught), '%s: the call was not interrupted:\n%s', what{1}, out);
  assert(strcmp(caught{1}, 'densitytrees:interrupted'), '%s: ended with %s:\n%s', what{1}, caught{1}, out);
  delay = str2double(caught{2}) - signalled;
  assert(delay < bound, '%s: the error came %.2f s after the signal', what{1}, delay);
  if strncmp(what{1}, 'shard', 5)
    assert(~isempty(strfind(out, 'workers left: 0')), '%s: workers still running:\n%s', what{1}, out);
  end
  printf('%s: interrupted %.2f s after the signal\n', what{1}, delay);
end
disp('test_interrupts: passed');
