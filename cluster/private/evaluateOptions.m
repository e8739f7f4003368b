function o = evaluateOptions(args)
% EVALUATEOPTIONS  What the sharded layer must know of densityEvaluate's
%   options (names in any letter case): "log" ('Log', true: the values are
%   log-densities), "absTol" (the 'AbsTol' given, 0 without), "method"
%   (whether a 'Method' is given) and "rest" (the other options, in their
%   order). Malformed options are left for the plug-in to report.
  o = struct('log', false, 'absTol', 0, 'method', false, 'rest', {{}});
  k = 1;
  while k <= numel(args)
    name = args{k};
    if ischar(name) && k < numel(args)
      value = args{k + 1};
      o.method = o.method || strcmpi(name, 'Method');
      if strcmpi(name, 'Log') && isscalar(value) && (islogical(value) || isnumeric(value))
        o.log = logical(value);
      elseif strcmpi(name, 'AbsTol') && isnumeric(value) && isscalar(value) && isreal(value)
        o.absTol = double(value);
        k = k + 2;
        continue;
      end
      o.rest(end + 1:end + 2) = args(k:k + 1);
      k = k + 2;
    else
      o.rest{end + 1} = name;
      k = k + 1;
    end
  end
end
