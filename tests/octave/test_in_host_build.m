function test_in_host_build()
% The in-host build script compiles every plug-in of the source list with
% Octave's own mex, and the modules it writes work and carry their help.
  root = getenv('DENSITYTREES_ROOT');
  addpath(root);
  out = tempname();
  names = buildPlugins(out);
  listed = regexp(fileread(fullfile(root, 'plugins', 'plugins.list')), '(?m)^([A-Za-z]\w*)', 'tokens');
  listed = cellfun(@(c) c{1}, listed, 'UniformOutput', false);
  assert(sort(names), sort(listed));
  for k = 1:numel(names)
    assert(exist(fullfile(out, [names{k} '.mex']), 'file') == 3, names{k});
    assert(exist(fullfile(out, [names{k} '.m']), 'file') == 2, [names{k} ' help']);
  end
  dt_check_exports(cellfun(@(n) fullfile(out, [n '.mex']), names, 'UniformOutput', false));
  addpath(out);   % in front of the CMake-built modules
  assert(strncmp(which('ballTreeBuild'), out, numel(out)));
  t = ballTreeBuild([3 1 2], [0.2 0.3 0.5]);
  assert(t.perm, uint32([0 0 0 1 2 0]));
  assert(~isempty(strfind(evalc('help ballTreeBuild'), 'ballTreeBuild(points, weights)')));
  rmpath(out);
  confirm_recursive_rmdir(false, 'local');
  rmdir(out, 's');
  disp('test_in_host_build: passed');
end
