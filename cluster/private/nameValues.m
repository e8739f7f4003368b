function options = nameValues(args, defaults)
% NAMEVALUES  Reads name-value options (names matched without regard to case)
%   into a copy of DEFAULTS, a structure whose field names are the options
%   allowed; an unknown name or a missing value is an error naming it.
  options = defaults;
  names = fieldnames(defaults);
  if mod(numel(args), 2) ~= 0
    error('densitytrees:badInput', 'options: expected name-value pairs (got %d trailing arguments)', numel(args));
  end
  for k = 1:2:numel(args)
    if ~ischar(args{k})
      error('densitytrees:badInput', 'options: argument %d must be an option name', k);
    end
    match = find(strcmpi(args{k}, names));
    if isempty(match)
      error('densitytrees:badInput', 'options: unknown option ''%s'' (expected %s)', args{k}, ...
            strjoin(strcat('''', names, ''''), ', '));
    end
    options.(names{match}) = args{k + 1};
  end
  if isfield(options, 'Engine')
    engine = options.Engine;
    if ~isstruct(engine) || ~isscalar(engine) || ~all(isfield(engine, {'kind', 'workers', 'connections', 'threads'}))
      error('densitytrees:badInput', 'Engine: must be an engine from dtEngine');
    end
  end
end
