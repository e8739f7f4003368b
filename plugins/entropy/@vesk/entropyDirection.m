function varargout = entropyDirection(varargin)
% ENTROPYDIRECTION  The entropy direction of every point of a vesk object.
%   dirs = entropyDirection(p) with p = vesk(density): see help
%   entropyDirection (the plug-in). The object's density structure goes to
%   the compiled module veskEntropyDirection, which computes what the
%   plug-in computes, so the call works in Octave (which hands no object of
%   this class to a module) as in MATLAB.
  for k = 1:nargin
    if isa(varargin{k}, 'vesk')
      varargin{k} = struct(varargin{k});
    end
  end
  try
    [varargout{1:max(nargout, 1)}] = veskEntropyDirection(varargin{:});
  catch err
    % Messages name the plug-in the user called.
    error(struct('message', strrep(err.message, 'veskEntropyDirection', 'entropyDirection'), ...
                 'identifier', err.identifier, 'stack', err.stack));
  end
end
