function p = vesk(density)
% VESK  A density object, the form entropyDirection takes.
%   p = vesk(density) makes an object of class "vesk" from a density
%   structure that densityBuild returned (any kernel; entropyDirection takes
%   Gaussian ones). The object holds the structure unchanged.
%   p = vesk(q) with q a vesk object returns q.
%   p = vesk() makes an empty object, with the fields of a density structure
%   and no values in them.
%
%   Methods
%     dirs = entropyDirection(p)   the entropy direction of every point (see
%                                  help entropyDirection)
%     density = struct(p)          the density structure back
%     densityEvaluate, densityGradient, densitySample, ballTreeNearest,
%     squaredDifferenceIntegral    the plug-ins that take a density, called
%                                  with the object (densityEvaluate(p, 1e-3)):
%                                  each passes every vesk argument on as its
%                                  structure. Inside a cell array (the Gibbs
%                                  and product samplers) an object cannot be
%                                  passed on: Octave refuses it before the
%                                  plug-in runs, so give struct(p) there.
%     disp(p)                      a one-line description
%
%   Errors: a density (argument 1) that is not a 1 x 1 structure with exactly
%   the fields of a densityBuild result, in their order, or that has a full
%   covariance (densityBuild(..., 'full')), gets an error with identifier
%   densitytrees:badInput.
%
%   Example
%     p = vesk(densityBuild(rand(2, 100) * 2 - 1, ones(1, 100) / 100, [0.01; 0.01]));
%     dirs = entropyDirection(p);   % 2 x 100
%     s = struct(p);  s.N           % 100
%
%   See also entropyDirection, densityBuild.
  fields = {'D', 'N', 'centers', 'ranges', 'weights', 'lower', 'upper', 'leftch', 'rightch', 'perm', ...
            'means', 'bandwidth', 'type'};
  if nargin == 0
    empty = cell(1, 2 * numel(fields));
    empty(1:2:end) = fields;
    p = class(struct(empty{:}), 'vesk');
    return;
  end
  if isa(density, 'vesk')
    p = density;
    return;
  end
  if isstruct(density) && isequal(size(density), [1 1]) && isfield(density, 'cholesky')
    error('densitytrees:badInput', ['vesk: density (argument 1) has a full covariance (densityBuild(' ...
          'points, weights, S, ''full'')); entropyDirection takes densities with diagonal bandwidths']);
  end
  if ~isstruct(density) || ~isequal(size(density), [1 1]) || ~isequal(fieldnames(density)', fields)
    error('densitytrees:badInput', ['vesk: density (argument 1) must be a 1 x 1 density structure ' ...
          'from densityBuild, with the fields %s in this order'], strjoin(fields, ', '));
  end
  p = class(density, 'vesk');
end

%!test
%! s = densityBuild (rand (2, 20), ones (1, 20) / 20, [0.01; 0.02]);
%! p = vesk (s);
%! assert (isa (p, 'vesk') && isequal (struct (p), s) && isequal (vesk (p), p));
%! assert (isa (vesk (), 'vesk'));
%! assert (! isempty (strfind (evalc ('disp (p)'), 'Gaussian density of 20 points in 2 dimensions')));

%!error <must be a 1 x 1 density structure> vesk (ballTreeBuild ([1 2], [1 1]))
%!error <has a full covariance> vesk (densityBuild ([0 1; 1 0], [0.5 0.5], eye (2), 'full'))

%!demo
%! p = vesk (densityBuild (rand (3, 50) * 2 - 1, ones (1, 50) / 50, 0.01 * ones (3, 50)))
%! s = struct (p);  s.N
