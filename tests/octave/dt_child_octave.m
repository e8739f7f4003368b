function [out, signalled] = dt_child_octave(code, signal, setup)
% DT_CHILD_OCTAVE  Runs CODE in a new octave-cli and returns what it printed.
%   [out, signalled] = dt_child_octave(code, signal) with SIGNAL 'none' waits
%   for the child; with 'process' it sends the child SIGINT a second after
%   it prints "started", with 'group' it starts the child in a session of its
%   own and signals the whole process group (as a terminal's Ctrl-C does, so
%   the child's own worker processes get it too). SIGNALLED is the time of
%   the signal (time() units; NaN with 'none'). SETUP, when given, is a shell
%   line run before the child starts, in its shell (for example
%   'ulimit -v 2000000'). The child must end with status 0.
  octave = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  log = [tempname() '.log'];
  stamp = [tempname() '.time'];
  script = [tempname() '.sh'];
  start = '';
  target = '$child';
  if strcmp(signal, 'group')
    start = 'setsid ';
    target = '-- -$child';
  end
  fid = fopen(script, 'w');
  if nargin > 2
    fprintf(fid, '%s\n', setup);
  end
  fprintf(fid, '%s"%s" --no-gui --no-window-system --norc --quiet --no-history --eval "%s" > "%s" 2>&1 &\n', ...
          start, octave, code, log);
  fprintf(fid, 'child=$!\n');
  if ~strcmp(signal, 'none')
    fprintf(fid, 'for i in $(seq 1200); do grep -q started "%s" && break; sleep 0.1; done\n', log);
    fprintf(fid, 'sleep 1; date +%%s.%%N > "%s"; kill -INT %s\n', stamp, target);
  end
  fprintf(fid, 'wait $child\n');
  fclose(fid);
  status = system(['bash ' script]);
  out = fileread(log);
  signalled = NaN;
  if exist(stamp, 'file')
    signalled = str2double(strtrim(fileread(stamp)));
    delete(stamp);
  end
  delete(script);
  delete(log);
  assert(status == 0, sprintf('the child Octave ended with status %d:\n%s', status, out));
end
