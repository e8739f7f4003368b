% TEST_INTERRUPTS  Ctrl-C in a child octave-cli (SIGINT to its process group,
% as a terminal sends it) reaches the calls that answer it since the
% variates are fetched in parts and every rule polls: densityBandwidth's
% likelihood, densitySample, a Gibbs sampler, the series gradient's sum over
% point pairs and the sharded evaluation on the serial and the local
% engines. Each ends with densitytrees:interrupted within 2 s of the signal
% (densitySample of 1.5e8 draws within 1 s), and a sharded call leaves no
% worker running; so does the local engine's call when SIGINT reaches the
% calling process alone: parcellfun's wait for a result then breaks only
% when a worker sends one, so that case is bounded by its tasks' length (a
% few seconds) rather than 2 s; and a signal that lands while parcellfun
% reads a result is taken by parcellfun, whose call then completes (never
% engineFailed).
1;

here = fileparts(mfilename('fullpath'));
% The modules' own folder (an installed package keeps the help files apart).
modules = fileparts(file_in_loadpath(['densityEvaluate.' mexext()]));
cluster = fileparts(which('dtShardEvaluate'));
for what = {'bandwidth', 'sample', 'sampleLarge', 'gibbs', 'seriesGradient', 'shardSerial', 'shardLocal', 'shardLocalParent'}
  % The modules go first on the child's path: the layer's folder may hold
  % the help files of the same names.
  code = sprintf('addpath(''%s''); addpath(''%s''); addpath(''%s''); dt_interrupt_child(''%s'')', ...
                 here, cluster, modules, what{1});
  signal = 'group';
  bound = 2;
  % A call that makes gigabytes of arrays answers within a second too: none
  % is filled by the host without a look at the interrupt.
  if strcmp(what{1}, 'sampleLarge')
    bound = 1;
  end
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

% SIGTERM during a threaded Gibbs call: Octave's exit, which its interrupt
% check raises on the calling thread, waits until the call's threads have
% stopped, so the process ends as Octave ends it (status 1, "stopping
% myself"), never aborted by the C++ runtime ("terminate called ...",
% status 134). A few signal times, since the workers' phase varies.
for delay = [0.5 1.5 2.5]
  termLog = [tempname() '.log'];
  termScript = [tempname() '.sh'];
  code = sprintf(['addpath(''%s''); setenv(''DENSITYTREES_THREADS'', ''4''); sigterm_dumps_octave_core(false); ' ...
                  'randn(''seed'', 1); a = densityBuild(randn(1, 50), ones(1, 50) / 50, 0.1); ' ...
                  'b = densityBuild(randn(1, 40), ones(1, 40) / 40, 0.1); printf(''started\\n''); fflush(stdout); ' ...
                  '[x, l] = gibbsProduct1({a, b}, 2e5, 1000); printf(''finished\\n'');'], modules);
  fid = fopen(termScript, 'w');
  fprintf(fid, '"%s" --no-gui --no-window-system --norc --quiet --no-history --eval "%s" > "%s" 2>&1 &\n', ...
          fullfile(OCTAVE_HOME(), 'bin', 'octave-cli'), code, termLog);
  fprintf(fid, 'child=$!\nfor i in $(seq 1200); do grep -q started "%s" && break; sleep 0.1; done\n', termLog);
  fprintf(fid, 'sleep %g; kill -TERM $child; wait $child; exit $?\n', delay);
  fclose(fid);
  status = system(['bash ' termScript]);
  out = fileread(termLog);
  delete(termScript);
  delete(termLog);
  assert(isempty(strfind(out, 'terminate called')) && status ~= 134, ...
         'SIGTERM after %g s aborted the process (status %d):\n%s', delay, status, out);
  assert(isempty(strfind(out, 'finished')), 'SIGTERM after %g s: the call ran to its end:\n%s', delay, out);
end
disp('test_interrupts: SIGTERM ends a threaded call cleanly');
