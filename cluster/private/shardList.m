function shards = shardList(given, argument)
% SHARDLIST  The shards of a sharded call as one structure array with the
%   fields "name", "density", "file", "D", "N", "weight", "scale",
%   "checksum" ('' where none was written), "region" (the part of space
%   its points occupy, from shardRegion; [] where unknown, and then the shard
%   is evaluated at every location) and "halo" (its structure with the
%   copies of its neighbours' points near it, from dtShardBuild; [] without).
%   GIVEN is what dtShardBuild returned (such an array), a cell array of
%   density structures or a single density structure (each then of scale 1
%   and named "shard K").
  prefix = sprintf('shards (argument %d)', argument);
  if isstruct(given) && isfield(given, 'scale') && isfield(given, 'density')
    fields = {'name', 'density', 'file', 'D', 'N', 'weight', 'scale'};
    missing = fields(~isfield(given, fields));
    if ~isempty(missing)
      error('densitytrees:badInput', '%s: shards lack the field "%s" (use what dtShardBuild returns)', prefix, ...
            missing{1});
    end
    shards = reshape(given, 1, []);
    if ~isfield(shards, 'checksum')
      [shards.checksum] = deal('');
    end
    if ~isfield(shards, 'region')
      [shards.region] = deal([]);
    end
    if ~isfield(shards, 'halo')
      [shards.halo] = deal([]);
    end
  elseif isstruct(given) && isscalar(given)
    shards = fromDensities({given}, prefix);
  elseif iscell(given)
    shards = fromDensities(reshape(given, 1, []), prefix);
  else
    error('densitytrees:badInput', '%s: must be shards from dtShardBuild, or a cell array of density structures', prefix);
  end
  if isempty(shards)
    error('densitytrees:badInput', '%s: must hold at least one shard', prefix);
  end
  for s = 1:numel(shards)
    sh = shards(s);
    if ~ischar(sh.name) || isempty(sh.name)
      error('densitytrees:badInput', '%s: shard %d has no name', prefix, s);
    end
    if isempty(sh.density) && (~ischar(sh.file) || isempty(sh.file))
      error('densitytrees:badInput', '%s: shard "%s" has neither a density structure nor a file', prefix, sh.name);
    end
    if ~isnumeric(sh.scale) || ~isscalar(sh.scale) || ~isreal(sh.scale) || ~isfinite(sh.scale) || sh.scale < 0
      error('densitytrees:badInput', '%s: shard "%s" field "scale" must be a finite non-negative scalar', prefix, sh.name);
    end
    if ~isnumeric(sh.D) || ~isscalar(sh.D) || ~isnumeric(sh.N) || ~isscalar(sh.N) || sh.N < 1
      error('densitytrees:badInput', '%s: shard "%s" must have at least one point and a dimension', prefix, sh.name);
    end
    if ~ischar(sh.checksum)
      error('densitytrees:badInput', '%s: shard "%s" field "checksum" must be text', prefix, sh.name);
    end
    % A file is trusted only as the density its checksum names: without one
    % a replaced file could not be told from the one saved.
    if isempty(sh.density) && isempty(sh.checksum)
      error('densitytrees:badInput', ['%s: shard "%s" is kept in file "%s" but its record has no "checksum", ' ...
                                      'so the file cannot be checked; use the record dtShardBuild returned'], ...
            prefix, sh.name, sh.file);
    end
    if ~isempty(sh.region) && ~(isstruct(sh.region) && isscalar(sh.region) ...
                                && all(isfield(sh.region, {'lower', 'upper', 'bandwidthLow', 'bandwidthHigh', ...
                                                           'type', 'weight', 'positive'})))
      error('densitytrees:badInput', '%s: shard "%s" field "region" must be what dtShardBuild recorded, or []', ...
            prefix, sh.name);
    end
    if ~isempty(sh.halo) && ~(isstruct(sh.halo) && isscalar(sh.halo) ...
                              && all(isfield(sh.halo, {'density', 'file', 'checksum', 'N', 'weight', 'outside'})) ...
                              && all(isfield(sh.halo.outside, {'box', 'weight', 'bandwidthLow', 'bandwidthHigh', ...
                                                               'type', 'positive'})))
      error('densitytrees:badInput', '%s: shard "%s" field "halo" must be what dtShardBuild recorded, or []', ...
            prefix, sh.name);
    end
    if ~isempty(sh.halo) && isempty(sh.halo.density) && isempty(sh.halo.checksum)
      error('densitytrees:badInput', ['%s: shard "%s" keeps its halo in file "%s" but the record has no ' ...
                                      '"checksum" for it, so the file cannot be checked'], prefix, sh.name, ...
            sh.halo.file);
    end
    if sh.D ~= shards(1).D
      error('densitytrees:badInput', '%s: shard "%s" has dimension %d, shard "%s" has %d', prefix, sh.name, ...
            sh.D, shards(1).name, shards(1).D);
    end
  end
end

function shards = fromDensities(densities, prefix)
  shards = struct('name', {}, 'density', {}, 'file', {}, 'D', {}, 'N', {}, 'weight', {}, 'scale', {}, ...
                  'checksum', {}, 'region', {}, 'halo', {});
  for s = 1:numel(densities)
    p = densities{s};
    if ~isstruct(p) || ~isscalar(p) || ~all(isfield(p, {'D', 'N', 'weights', 'means', 'bandwidth'}))
      error('densitytrees:badInput', '%s: element %d must be a density structure from densityBuild', prefix, s);
    end
    if ~isnumeric(p.D) || ~isscalar(p.D) || ~isnumeric(p.N) || ~isscalar(p.N) || isempty(p.weights)
      error('densitytrees:badInput', '%s: element %d has malformed fields "D", "N" or "weights"', prefix, s);
    end
    shards(s) = struct('name', sprintf('shard %d', s), 'density', p, 'file', '', 'D', double(p.D), ...
                       'N', double(p.N), 'weight', p.weights(1), 'scale', 1, 'checksum', '', ...
                       'region', shardRegion(p), 'halo', []);
  end
end
