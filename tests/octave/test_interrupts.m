% TEST_INTERRUPTS  Ctrl-C in a child octave-cli (SIGINT to its process group,
% as a terminal sends it) reaches the calls that answer it since the
% variates are fetched in parts and every rule polls: densityBandwidth's
% likelihood, densitySample, a Gibbs sampler and the sharded evaluation on the
% serial and the local engines. Each ends with densitytrees:interrupted
% within 2 s of the signal, and a sharded call leaves no worker running.
1;

% Runs dt_interrupt_child(what) in a new octave-cli in a session of its own,
% signals its process group a second after it reports "started", and returns
% what it printed and the time of the signal.
function [out, signalled] = interrupted_child(what)
  here = fileparts(mfilename('fullpath'));
  modules = fileparts(which('densityEvaluate'));
  cluster = fileparts(which('dtShardEvaluate'));
  code = sprintf('addpath(''%s''); addpath(''%s''); addpath(''%s''); dt_interrupt_child(''%s'')', ...
                 modules, cluster, here, what);
  octave = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  log = [tempname() '.log'];
  stamp = [tempname() '.time'];
  script = [tempname() '.sh'];
  fid = fopen(script, 'w');
  fprintf(fid, 'setsid "%s" --no-gui --no-window-system --norc --quiet --no-history --eval "%s" > "%s" 2>&1 &\n', ...
          octave, code, log);
  fprintf(fid, 'child=$!\n');
  fprintf(fid, 'for i in $(seq 1200); do grep -q started "%s" && break; sleep 0.1; done\n', log);
  fprintf(fid, 'sleep 1; date +%%s.%%N > "%s"; kill -INT -- -$child\n', stamp);
  fprintf(fid, 'wait $child\n');
  fclose(fid);
  status = system(['bash ' script]);
  out = fileread(log);
  signalled = str2double(strtrim(fileread(stamp)));
  delete(script);
  delete(log);
  delete(stamp);
  assert(status == 0, sprintf('the child Octave for %s ended with status %d:\n%s', what, status, out));
end

for what = {'bandwidth', 'sample', 'gibbs', 'shardSerial', 'shardLocal'}
  [out, signalled] = interrupted_child(what{1});
  caught = regexp(out, 'caught (\S+) at (\S+)', 'tokens', 'once');
  assert(~isempty(caught), '%s: the call was not interrupted:\n%s', what{1}, out);
  assert(strcmp(caught{1}, 'densitytrees:interrupted'), '%s: ended with %s:\n%s', what{1}, caught{1}, out);
  delay = str2double(caught{2}) - signalled;
  assert(delay < 2, '%s: the error came %.2f s after the signal', what{1}, delay);
  if strncmp(what{1}, 'shard', 5)
    assert(~isempty(strfind(out, 'workers left: 0')), '%s: workers still running:\n%s', what{1}, out);
  end
  printf('%s: interrupted %.2f s after the signal\n', what{1}, delay);
end
disp('test_interrupts: passed');
