function fig = dt_figure(pixels)
% DT_FIGURE  An invisible figure for the tour's pictures (gnuplot when it is
%   the only toolkit, as in octave-cli without a display). dt_figure() is
%   800 x 560 pixels; dt_figure([width height]) takes another size.
  if nargin < 1
    pixels = [800 560];
  end
  if exist('OCTAVE_VERSION', 'builtin') && ~any(strcmp(available_graphics_toolkits(), graphics_toolkit()))
    graphics_toolkit('gnuplot');
  end
  warning('off', 'Octave:gnuplot-graphics');
  fig = figure('visible', 'off', 'position', [0 0 pixels]);
end
