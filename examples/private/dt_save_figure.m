function saved = dt_save_figure(fig, name)
% DT_SAVE_FIGURE  Writes a figure of the tour to name.png in the current folder.
%   saved = dt_save_figure(fig, 'tree') prints the figure as tree.png with the
%   cairo PNG driver and closes it; when no plotting is available it says so
%   and returns false instead of failing.
  saved = false;
  try
    print(fig, '-dpngcairo', '-r90', [name '.png']);
    saved = true;
    fprintf('  picture: %s.png\n', name);
  catch err
    fprintf('  no picture (%s)\n', err.message);
  end
  close(fig);
end
