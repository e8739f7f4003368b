function results = runTasks(engine, tasks)
% RUNTASKS  Hands the tasks to the engine and checks that every one came back.
%   results = runTasks(engine, tasks) calls dtShardWorker on every task with
%   the engine's own map (a loop, parcellfun, netcellfun or parfor) and returns
%   the results in the order of the tasks. A failed task, or an engine that
%   returns fewer results than it was given, ends the call with an error that
%   names the tasks concerned.
  n = numel(tasks);
  try
    switch engine.kind
      case 'serial'
        results = cell(1, n);
        for k = 1:n
          results{k} = dtShardWorker(tasks{k});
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
    error('densitytrees:engineFailed', 'engine ''%s'' failed while running %d tasks: %s', ...
          engine.kind, n, err.message);
  end

  % Nothing is dropped: every task must have come back, each with its own name.
  if ~iscell(results) || numel(results) ~= n
    error('densitytrees:engineFailed', 'engine ''%s'' returned %d results for %d tasks', ...
          engine.kind, numel(results), n);
  end
  results = reshape(results, 1, n);
  failed = {};
  for k = 1:n
    r = results{k};
    if ~isstruct(r) || ~isfield(r, 'ok') || ~isfield(r, 'name') || ~strcmp(r.name, tasks{k}.name)
      failed{end + 1} = sprintf('%s: no result came back from the worker', tasks{k}.name);  %#ok<AGROW>
    elseif ~r.ok
      failed{end + 1} = sprintf('%s on %s: %s', r.name, r.host, r.message);  %#ok<AGROW>
    end
  end
  if ~isempty(failed)
    shown = failed(1:min(5, numel(failed)));
    more = '';
    if numel(failed) > numel(shown)
      more = sprintf('\n(and %d more failed tasks)', numel(failed) - numel(shown));
    end
    error('densitytrees:workerFailed', '%d of %d tasks failed:\n%s%s', numel(failed), n, ...
          strjoin(shown, sprintf('\n')), more);
  end
end
