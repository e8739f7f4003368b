% DENSITYTREESTOUR  The tour of densitytrees: runs every examples/demo_*.m in name order.
%   Each step prints what it did; this script prints a table of the steps and
%   the time each took. Run from the examples folder with the modules on the
%   path (`make demo` does both).
more off;
here = fileparts(mfilename('fullpath'));
steps = dir(fullfile(here, 'demo_*.m'));
names = sort({steps.name});
elapsed = zeros(1, numel(names));
for k = 1:numel(names)
  [~, step] = fileparts(names{k});
  fprintf('\n== %s ==\n', step);
  started = tic;
  feval(step);
  elapsed(k) = toc(started);
end
fprintf('\n%-28s %10s\n', 'step', 'seconds');
for k = 1:numel(names)
  [~, step] = fileparts(names{k});
  fprintf('%-28s %10.3f\n', step, elapsed(k));
end
