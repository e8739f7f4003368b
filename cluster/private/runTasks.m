function results = runTasks(engine, tasks)
% RUNTASKS  Hands the tasks to the engine and checks that every one came back.
%   results = runTasks(engine, tasks) calls dtShardWorker on every task with
%   the engine's own map (a loop, parcellfun, netcellfun or parfor) and returns
%   the results in the order of the tasks. A failed task, or an engine that
%   returns fewer results than it was given, ends the call with an error that
%   names the tasks concerned: densitytrees:badInput when every failure is
%   one of the caller's input (a shard that does not match its record, say),
%   densitytrees:workerFailed otherwise.
%
%   An interrupt (Ctrl-C) stops the call at the first interrupted task:
%   every task carries the call's stop marker, a file the interrupted worker
%   leaves; tasks that start after it end at once, the serial loop stops,
%   the local engine's processes are ended, and the call ends with
%   densitytrees:interrupted.
  n = numel(tasks);
  marker = [tempname() '.stop'];
  % Each task's progress file exists while a worker runs it, so that the
  % tasks a dying worker held can be named (where the workers share this
  % machine's temporary folder).
  progress = [tempname() '.run'];
  mkdir(progress);
  for k = 1:n
    tasks{k}.stopMarker = marker;
    tasks{k}.progressFile = fullfile(progress, sprintf('%d', k));
  end
  cleanup = onCleanup(@() removeMarker(marker, progress));  %#ok<NASGU> removes both when the call ends
  try
    switch engine.kind
      case 'serial'
        results = cell(1, n);
        for k = 1:n
          results{k} = dtShardWorker(tasks{k});
          if ~results{k}.ok && strcmp(results{k}.identifier, 'densitytrees:interrupted')
            interrupted(engine, tasks{k}.name);
          end
        end
      case 'local'
        results = parcellfun(min(engine.workers, n), @dtShardWorker, tasks, ...
                             'UniformOutput', false, 'VerboseLevel', 0);
      case 'cluster'
        % The servers need this layer and the plug-ins on their path, as the
        % caller finds them (so the same folders must exist there: a shared
        % file system or the same installation). The plug-ins' folders go
        % first, found by their module files: an installed package also keeps
        % their help files, scripts of the same names, in the layer's folder.
        plugins = cellfun(@(f) fileparts(file_in_loadpath([f '.' mexext()])), ...
                          {'densityBuild', 'densityEvaluate', 'ballTreeBuild'}, 'UniformOutput', false);
        folders = unique([plugins, {fileparts(which('dtShardWorker'))}], 'stable');
        quoted = cellfun(@(f) ['''' strrep(f, '''', '''''') ''''], folders, 'UniformOutput', false);
        command = sprintf('addpath(%s);', strjoin(quoted, ', '));
        reval(command, engine.connections);
        results = netcellfun(engine.connections, @dtShardWorker, tasks, 'UniformOutput', false);
      case 'parfor'
        results = runParfor(tasks);
      otherwise
        error('densitytrees:badInput', 'Engine: unknown kind "%s"', engine.kind);
    end
  catch err
    if strcmp(err.identifier, 'densitytrees:interrupted')
      rethrow(err);
    end
    if exist(marker, 'file') || parentInterrupted(engine, err, tasks)
      interrupted(engine, '');
    end
    running = find(arrayfun(@(k) exist(tasks{k}.progressFile, 'file') == 2, 1:n));
    held = '';
    if ~isempty(running)
      names = cellfun(@(t) t.name, tasks(running), 'UniformOutput', false);
      held = sprintf('; no result came back from the worker running %s', strjoin(names, ', '));
    end
    error('densitytrees:engineFailed', 'engine ''%s'' failed while running %d tasks: %s%s', ...
          engine.kind, n, err.message, held);
  end
  if exist(marker, 'file')
    interrupted(engine, '');
  end

  % Nothing is dropped: every task must have come back, each with its own name.
  if ~iscell(results) || numel(results) ~= n
    error('densitytrees:engineFailed', 'engine ''%s'' returned %d results for %d tasks', ...
          engine.kind, numel(results), n);
  end
  results = reshape(results, 1, n);
  % A task of several items counts, and fails, item by item.
  failed = {};
  inputFault = [];
  total = 0;
  for k = 1:n
    r = results{k};
    items = 1;
    if isfield(tasks{k}, 'items')
      items = max(1, numel(tasks{k}.items));
    end
    total = total + items;
    if ~isstruct(r) || ~isfield(r, 'ok') || ~isfield(r, 'name') || ~strcmp(r.name, tasks{k}.name)
      failed{end + 1} = sprintf('%s: no result came back from the worker', tasks{k}.name);  %#ok<AGROW>
      inputFault(end + 1) = false;  %#ok<AGROW>
    elseif ~r.ok && isfield(r, 'failures') && ~isempty(r.failures)
      for f = 1:numel(r.failures)
        failed{end + 1} = sprintf('%s on %s: %s', r.failures{f}.name, r.host, r.failures{f}.message);  %#ok<AGROW>
        inputFault(end + 1) = strcmp(r.failures{f}.identifier, 'densitytrees:badInput');  %#ok<AGROW>
      end
    elseif ~r.ok
      failed{end + 1} = sprintf('%s on %s: %s', r.name, r.host, r.message);  %#ok<AGROW>
      inputFault(end + 1) = strcmp(r.identifier, 'densitytrees:badInput');  %#ok<AGROW>
    end
  end
  if ~isempty(failed)
    shown = failed(1:min(5, numel(failed)));
    more = '';
    if numel(failed) > numel(shown)
      more = sprintf('\n(and %d more failed tasks)', numel(failed) - numel(shown));
    end
    identifier = 'densitytrees:workerFailed';
    if all(inputFault)
      identifier = 'densitytrees:badInput';
    end
    error(identifier, '%d of %d tasks failed:\n%s%s', numel(failed), total, strjoin(shown, sprintf('\n')), more);
  end
end

function interrupted(engine, where)
  % The local engine's processes may still hold queued tasks: ending them is
  % what stops them (parcellfun starts new ones at its next call).
  if strcmp(engine.kind, 'local') && exist('parcellfun_set_nproc', 'file')
    try
      parcellfun_set_nproc(0);
    catch
    end
  end
  if isempty(where)
    error('densitytrees:interrupted', 'interrupted by the user (Ctrl-C); the engine ''%s'' was stopped', ...
          engine.kind);
  end
  error('densitytrees:interrupted', ...
        'interrupted by the user (Ctrl-C) in %s; the engine ''%s'' was stopped and no further task run', ...
        where, engine.kind);
end

function yes = parentInterrupted(engine, err, tasks)
  % A SIGINT that reaches this process breaks parcellfun's wait for a result
  % ("could not receive result") or its sending of a task's arguments ("could
  % not send args"), while its workers run on unharmed, or stop at the same
  % signal (leaving no marker when it lands before their task starts), or
  % end on the arguments the broken sending left half written. A worker that
  % died in a task leaves that task's progress file, which names it. So the
  % failure is the user's interrupt when no task is left running on a
  % worker that is gone (a zombie or no longer a child).
  yes = false;
  broken = ~isempty(strfind(err.message, 'could not receive result')) || ...
           ~isempty(strfind(err.message, 'could not send args'));
  if ~strcmp(engine.kind, 'local') || ~broken
    return;
  end
  [status, text] = system(sprintf('ps -o pid=,stat=,comm= --ppid %d', getpid()));
  if status ~= 0
    return;
  end
  alive = [];
  for line = strsplit(strtrim(text), char(10))
    fields = regexp(strtrim(line{1}), '^(\d+)\s+(\S+)\s+(.*)$', 'tokens', 'once');
    if ~isempty(fields) && ~isempty(strfind(fields{3}, 'octave')) && fields{2}(1) ~= 'Z'
      alive(end + 1) = str2double(fields{1});  %#ok<AGROW>
    end
  end
  for k = 1:numel(tasks)
    if exist(tasks{k}.progressFile, 'file') == 2
      held = str2double(strtrim(fileread(tasks{k}.progressFile)));
      if ~any(alive == held)
        return;
      end
    end
  end
  yes = true;
end

function removeMarker(marker, progress)
  if exist(marker, 'file')
    delete(marker);
  end
  if exist(progress, 'dir')
    if exist('OCTAVE_VERSION', 'builtin')
      confirm_recursive_rmdir(false, 'local');
    end
    rmdir(progress, 's');
  end
end
