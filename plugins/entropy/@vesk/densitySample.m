function varargout = densitySample(varargin)
% DENSITYSAMPLE  densitySample with a vesk object: see help densitySample (the plug-in).
%   Every vesk object among the arguments goes to the plug-in as its
%   density structure, struct(p): Octave hands no object of this class to a
%   module.
  objects = cellfun(@(a) isa(a, 'vesk'), varargin);
  varargin(objects) = cellfun(@struct, varargin(objects), 'UniformOutput', false);
  [varargout{1:max(nargout, 1)}] = densitySample(varargin{:});
end
