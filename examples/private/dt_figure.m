function fig = dt_figure()
% DT_FIGURE  An invisible figure for the tour's pictures (gnuplot when it is
%   the only toolkit, as in octave-cli without a display).
  if exist('OCTAVE_VERSION', 'builtin') && ~any(strcmp(available_graphics_toolkits(), graphics_toolkit()))
    graphics_toolkit('gnuplot');
  end
  warning('off', 'Octave:gnuplot-graphics');
  fig = figure('visible', 'off');
end
