function [shards, info] = dtShardBuild(sources, varargin)
% DTSHARDBUILD  Builds the shards of a density on the workers of an engine.
%   shards = dtShardBuild(sources) builds one density structure per source
%   with densityBuild, each on a worker, and returns them as a 1 x S structure
%   array for dtShardEvaluate, with the fields
%     "name"     the shard's name (used in messages and file names)
%     "density"  the density structure, or [] when it was saved to a file
%     "file"     the file holding the structure (variable "density"), or ''
%     "D", "N"   its dimension and number of points
%     "weight"   the sum of its stored point weights
%     "scale"    the factor its values are multiplied by (1 unless 'Normalize')
%     "checksum" for a shard saved to a file, the MD5 digest of the density
%                written there (with "D" and "N", the identity a worker checks
%                when it loads the file); '' for a structure kept in memory
%     "region"   the part of space its points occupy: "lower" and "upper"
%                (their bounding box), "bandwidthLow" and "bandwidthHigh"
%                (the range of their bandwidths per dimension), "type",
%                "weight" and "positive" (no negative weight); dtShardEvaluate
%                uses it to evaluate the shard only where it can matter ([]
%                for a full covariance, which is then evaluated everywhere)
%     "halo"     for a source with a halo (dtSpatialShards, 'Halo'): the
%                structure of the region's points and the copies of the
%                neighbours' points near it, "density" or "file" (<name>.halo.mat)
%                with its "checksum", "N" and "weight", its "box" and "outside" (the
%                weight, bandwidth range and signs of the points beyond the
%                box), which dtShardEvaluate charges to the tolerance; [] for
%                a source without one
%   [shards, info] = dtShardBuild(...) also returns info.seconds(s) (the time
%   of densityBuild), info.memory(s) (the worker's largest resident size, kB),
%   info.host{s} and info.wall.
%
%   Inputs
%     sources  a cell array, one element per shard: a structure with the
%              fields "points" (D x N), "weights" (1 x N), "bandwidth" (D x 1
%              or D x N) and optionally "type" (0, 1, 2) and "name", or a
%              function handle that returns such a structure when called on
%              the worker (to read the shard's part of the data there, so
%              the whole data set never passes through the caller), or a
%              region of dtSpatialShards (read there part by part)
%
%   Options (name-value pairs)
%     'Engine'     an engine from dtEngine (default: dtEngine('serial'))
%     'Folder'     a folder the workers save the shards to, one file
%                  <name>.mat each, instead of returning the structures; the
%                  caller then holds only the file names. Every worker that
%                  later evaluates a shard must see the folder at the same
%                  path (the same machine or a shared file system).
%     'Normalize'  true: every shard's "scale" is 1 / (the sum of all shards'
%                  weights), so the whole density has total weight 1 whatever
%                  the scale of each source's weights. Default false: the
%                  weights are taken as given, on the scale of the whole.
%     'Names'      a cell array of the shards' names (default: a structure
%                  source's field "name", else 'shard1', 'shard2', ...)
%
%   densityBuild stores the weights as given; the values of the shards add
%   up to the whole's when their weights, times their scale, are those the
%   whole would have.
%
%   Example
%     part = @(k) struct('points', randn(3, 1e5) + k, 'weights', ones(1, 1e5) / 4e5, ...
%                        'bandwidth', 0.01 * ones(3, 1));
%     shards = dtShardBuild({@() part(1), @() part(2), @() part(3), @() part(4)}, ...
%                           'Engine', dtEngine('local', 4), 'Folder', tempdir());
%
%   See also DTSHARDEVALUATE, DTSPATIALSHARDS, DTENGINE, DENSITYBUILD.
  started = tic;
  if nargin < 1 || ~iscell(sources) || isempty(sources)
    error('densitytrees:badInput', 'sources (argument 1): must be a non-empty cell array of sources');
  end
  options = nameValues(varargin, struct('Engine', dtEngine('serial'), 'Folder', '', 'Normalize', false, ...
                                        'Names', {{}}));
  if ~ischar(options.Folder)
    error('densitytrees:badInput', 'Folder: must be a folder name');
  end
  if ~isempty(options.Folder) && ~exist(options.Folder, 'dir')
    error('densitytrees:badInput', 'Folder: "%s" is not a folder', options.Folder);
  end
  if ~(islogical(options.Normalize) || isnumeric(options.Normalize)) || ~isscalar(options.Normalize)
    error('densitytrees:badInput', 'Normalize: must be true or false');
  end
  S = numel(sources);
  if ~iscell(options.Names) || ~(isempty(options.Names) || numel(options.Names) == S)
    error('densitytrees:badInput', 'Names: must be a cell array of %d names, one per source', S);
  end
  names = cell(1, S);
  tasks = cell(1, S);
  for s = 1:S
    source = sources{s};
    names{s} = sprintf('shard%d', s);
    if ~isempty(options.Names)
      names{s} = options.Names{s};
    elseif isstruct(source) && isscalar(source) && isfield(source, 'name')
      names{s} = source.name;
    end
    if ~isstruct(source) && ~isa(source, 'function_handle')
      error('densitytrees:badInput', 'sources (argument 1): element %d must be a structure or a function handle', s);
    end
    % The name becomes a file name on the workers: letters, digits, '_', '-'
    % only, and short enough for <name>.mat to fit the 255 bytes that file
    % systems allow a name.
    if ~ischar(names{s}) || isempty(regexp(names{s}, '^[A-Za-z0-9_-]+$', 'once'))
      error('densitytrees:badInput', ...
            'sources (argument 1): the name of element %d must be letters, digits, ''_'' or ''-''', s);
    end
    % A source with a halo also writes <name>.halo.mat.
    room = 251;
    if isstruct(source) && isscalar(source) && isfield(source, 'halo') && ~isempty(source.halo)
      room = 246;
    end
    if numel(names{s}) > room
      error('densitytrees:badInput', ...
            'sources (argument 1): the name of element %d has %d characters; at most %d fit a file name', ...
            s, numel(names{s}), room);
    end
    tasks{s} = struct('kind', 'build', 'name', sprintf('shard "%s"', names{s}), ...
                      'threads', options.Engine.threads, 'source', source, 'shardName', names{s}, ...
                      'folder', options.Folder);
  end
  if numel(unique(names)) < S
    error('densitytrees:badInput', 'sources (argument 1): the shards'' names must differ');
  end
  results = runTasks(options.Engine, tasks);
  shards = results{1}.value;
  info = struct('seconds', zeros(1, S), 'memory', zeros(1, S), 'host', {cell(1, S)}, 'wall', NaN);
  for s = 1:S
    shards(s) = results{s}.value;
    info.seconds(s) = results{s}.seconds;
    info.memory(s) = results{s}.memory;
    info.host{s} = results{s}.host;
  end
  if any([shards.D] ~= shards(1).D)
    error('densitytrees:badInput', 'sources (argument 1): the shards have different dimensions (%s)', ...
          mat2str([shards.D]));
  end
  if options.Normalize
    total = sum([shards.weight]);
    if ~(total > 0) || ~isfinite(total)
      error('densitytrees:badInput', 'Normalize: the shards'' weights sum to %g, which cannot be normalised', total);
    end
    [shards.scale] = deal(1 / total);
  end
  info.wall = toc(started);
end

%!test
%! # Two shards of one density, built on the serial engine: each the density
%! # densityBuild makes of its part, with its size and weight recorded.
%! randn ('seed', 6);
%! x = randn (2, 300);  w = ones (1, 300) / 300;  bw = [0.1; 0.2];
%! sources = {struct('points', x(:, 1:120), 'weights', w(1:120), 'bandwidth', bw), ...
%!            struct('points', x(:, 121:end), 'weights', w(121:end), 'bandwidth', bw)};
%! shards = dtShardBuild (sources);
%! assert ([shards.N], [120 180]);
%! assert ([shards.D], [2 2]);
%! assert ([shards.weight], [0.4 0.6], 1e-12);
%! state = warning ('off', 'densitytrees:weightsNotNormalised');  # a part's weights sum to 0.4
%! part = densityBuild (x(:, 1:120), w(1:120), bw);
%! warning (state);
%! assert (isequal (shards(1).density, part));
%!demo
%! # A density of 20000 points in four shards, one source per shard.
%! x = randn (3, 20000);  w = ones (1, 20000) / 20000;
%! sources = arrayfun (@(k) struct ('points', x(:, k:4:end), 'weights', w(k:4:end), ...
%!                                  'bandwidth', 0.05 * ones (3, 1)), 1:4, 'UniformOutput', false);
%! [shards, info] = dtShardBuild (sources);
%! printf ('%d shards of %s points, built in %.3f s\n', numel (shards), mat2str ([shards.N]), info.wall);
