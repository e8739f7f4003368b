function ran = dt_run_examples(file)
% DT_RUN_EXAMPLES  Runs every ```matlab block of a Markdown file, in order, in
%   one workspace, in a scratch folder, as a user would paste them; returns
%   how many ran. Blocks that build or install the plug-ins are tested
%   elsewhere and left out. Paths in the examples are relative to the project
%   folder; figures are drawn unseen. Blocks marked ```octave need machines
%   of their own (a cluster) and are not run.
  root = getenv('DENSITYTREES_ROOT');
  text = fileread(file);
  blocks = regexp(text, '```matlab\n(.*?)```', 'tokens');
  here = pwd();
  work = tempname();
  mkdir(work);
  cd(work);
  restore = onCleanup(@() cd(here));
  if ~any(strcmp(available_graphics_toolkits(), graphics_toolkit())) || isempty(getenv('DISPLAY'))
    graphics_toolkit('gnuplot');
  end
  warning('off', 'Octave:gnuplot-graphics');
  set(0, 'defaultfigurevisible', 'off');
  evalin('base', 'clear all');
  ran = 0;
  for k = 1:numel(blocks)
    code = blocks{k}{1};
    if ~isempty(strfind(code, 'buildPlugins')) || ~isempty(strfind(code, 'pkg install'))
      continue;
    end
    % An installed package needs no path at all.
    mexDir = getenv('DENSITYTREES_MEX');
    if isempty(mexDir)
      replacement = '';
    else
      replacement = sprintf('addpath(''%s'')', mexDir);
    end
    code = strrep(code, 'addpath(''build/mex'')', replacement);
    code = strrep(code, '''examples/data/', ['''' fullfile(root, 'examples', 'data') filesep]);
    evalin('base', code);
    ran = ran + 1;
  end
  close all;
end
