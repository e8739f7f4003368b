function dt_test_setup(mexDir, root)
% DT_TEST_SETUP  Puts the built modules on the path for an Octave test.
%   dt_test_setup(mexDir, root) adds mexDir (the modules and their help files)
%   and the cluster layer's folder to the path and records both folders in
%   the environment, for tests that need the project's sources
%   (DENSITYTREES_ROOT) or modules (DENSITYTREES_MEX).
  addpath(mexDir);
  addpath(fullfile(root, 'cluster'));
  setenv('DENSITYTREES_ROOT', root);
  setenv('DENSITYTREES_MEX', mexDir);
  more off;
end
