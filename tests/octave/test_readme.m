function test_readme()
% The README's MATLAB examples work when pasted: every ```matlab block runs,
% in order, in one workspace (the build and install blocks are tested
% elsewhere and left out here).
  root = getenv('DENSITYTREES_ROOT');
  text = fileread(fullfile(root, 'README.md'));
  blocks = regexp(text, '```matlab\n(.*?)```', 'tokens');
  assert(~isempty(blocks), 'the README has no MATLAB example');
  here = pwd();
  work = tempname();
  mkdir(work);
  cd(work);
  restore = onCleanup(@() cd(here));
  ran = 0;
  for k = 1:numel(blocks)
    code = blocks{k}{1};
    if ~isempty(strfind(code, 'buildPlugins')) || ~isempty(strfind(code, 'pkg install'))
      continue;
    end
    readme_run(code);
    ran = ran + 1;
  end
  assert(ran > 0);
  printf('test_readme: %d blocks ran\n', ran);
end

function readme_run(code)
  % Paths in the examples are relative to the project folder; an installed
  % package needs no path at all.
  mexDir = getenv('DENSITYTREES_MEX');
  if isempty(mexDir)
    replacement = '';
  else
    replacement = sprintf('addpath(''%s'')', mexDir);
  end
  code = strrep(code, 'addpath(''build/mex'')', replacement);
  evalin('base', code);
end
