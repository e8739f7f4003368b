function engine = dtEngine(kind, varargin)
% DTENGINE  Chooses where the sharded densitytrees calls run their tasks.
%   engine = dtEngine() or dtEngine('serial') runs every task in this process,
%   one after another.
%   engine = dtEngine('local', nproc) runs them in NPROC local Octave
%   processes with parcellfun (Octave's parallel package: pkg load parallel).
%   parcellfun starts its processes once and keeps them between calls;
%   parcellfun_set_nproc(0) ends them.
%   engine = dtEngine('cluster', connections) runs them on the servers of an
%   Octave cluster with netcellfun; CONNECTIONS comes from pconnect (see
%   doc/cluster.md for starting pserver and connecting).
%   engine = dtEngine('parfor') runs them in a MATLAB parfor loop on the
%   current parallel pool (started with parpool, local or on a cluster). In
%   Octave parfor is a plain loop, so this engine runs serially there.
%   engine = dtEngine(..., 'Threads', k) lets each task's plug-in calls use K
%   threads (DENSITYTREES_THREADS is set to K around them in the worker).
%   The default for 'local' is each process's share of this machine's cores
%   (nproc() / NPROC, at least 1), so that the processes together use every
%   core once; 1 for 'cluster' and 'parfor', whose workers share the
%   machines' cores among themselves; the caller's own setting for 'serial'.
%
%   The engine is a plain structure with the fields "kind", "workers",
%   "connections" and "threads"; pass it as the 'Engine' option of
%   dtShardBuild and dtShardEvaluate. No scheduler or transport of its own is
%   involved: the tasks are handed to parcellfun, netcellfun or parfor.
%
%   Example
%     pkg load parallel
%     engine = dtEngine('local', 4);
%     values = dtShardEvaluate(shards, chunks, 1e-3, 'Engine', engine);
%
%   See also DTSHARDBUILD, DTSHARDEVALUATE, PARCELLFUN, NETCELLFUN, PCONNECT.
  if nargin < 1
    kind = 'serial';
  end
  if ~ischar(kind) || ~any(strcmp(kind, {'serial', 'local', 'cluster', 'parfor'}))
    error('densitytrees:badInput', ...
          'kind (argument 1): must be ''serial'', ''local'', ''cluster'' or ''parfor''');
  end
  engine = struct('kind', kind, 'workers', 1, 'connections', [], 'threads', 1);
  rest = varargin;
  switch kind
    case 'serial'
      engine.threads = [];
    case 'local'
      if isempty(rest) || ~isnumeric(rest{1}) || ~isscalar(rest{1}) || ~isreal(rest{1}) ...
         || ~isfinite(rest{1}) || rest{1} < 1 || rest{1} ~= fix(rest{1})
        error('densitytrees:badInput', 'nproc (argument 2): must be a positive whole number of processes');
      end
      engine.workers = double(rest{1});
      engine.threads = max(1, floor(nproc() / engine.workers));
      rest = rest(2:end);
      requireParallel('local');
    case 'cluster'
      if isempty(rest) || isnumeric(rest{1}) || ischar(rest{1}) || iscell(rest{1}) || isstruct(rest{1})
        error('densitytrees:badInput', ...
              'connections (argument 2): must be the connections object that pconnect returns');
      end
      engine.connections = rest{1};
      engine.workers = max(1, numel(rest{1}) - 1);
      rest = rest(2:end);
      requireParallel('cluster');
    case 'parfor'
      engine.workers = 0;   % the pool's size, known only to the pool
  end
  if mod(numel(rest), 2) ~= 0
    error('densitytrees:badInput', 'options: expected name-value pairs after the engine''s arguments');
  end
  for k = 1:2:numel(rest)
    name = rest{k};
    value = rest{k + 1};
    if ~ischar(name) || ~strcmpi(name, 'Threads')
      error('densitytrees:badInput', 'options: unknown option (the engine takes ''Threads'')');
    end
    if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~isfinite(value) || value < 1 ...
       || value ~= fix(value)
      error('densitytrees:badInput', 'Threads: must be a positive whole number of threads');
    end
    engine.threads = double(value);
  end
end

function requireParallel(kind)
  % parcellfun and netcellfun come from Octave's parallel package.
  if exist('parcellfun', 'file') || exist('netcellfun', 'file')
    return;
  end
  if exist('OCTAVE_VERSION', 'builtin')
    try
      pkg('load', 'parallel');
    catch
    end
  end
  if ~exist('parcellfun', 'file')
    error('densitytrees:noEngine', ...
          'engine ''%s'' needs Octave''s parallel package (Debian: octave-parallel; then pkg load parallel)', kind);
  end
end

%!test
%! # The serial engine by default and by name; 'Threads' is recorded as given.
%! e = dtEngine ();
%! assert (e.kind, 'serial');
%! assert (e.workers, 1);
%! assert (isequal (dtEngine ('serial'), e));
%! assert (dtEngine ('serial', 'Threads', 3).threads, 3);
%!error <kind \(argument 1\): must be 'serial', 'local', 'cluster' or 'parfor'> dtEngine ('nonsense')
%!demo
%! # An engine is a plain structure; pass it as 'Engine' to dtShardBuild and
%! # dtShardEvaluate (with pkg load parallel, dtEngine ('local', 4) runs the
%! # tasks in four local processes).
%! engine = dtEngine ('serial', 'Threads', 2)
