function package_check(tarball, testsDir, root)
% PACKAGE_CHECK  Installs the package tarball into a temporary prefix with
%   pkg install, loads it with pkg load densitytrees, and runs every Octave
%   test against the installed copy (not the build's modules).
  prefix = tempname();
  mkdir(prefix);
  pkg('prefix', fullfile(prefix, 'share'), fullfile(prefix, 'arch'));
  pkg('local_list', fullfile(prefix, 'octave_packages'));
  pkg('install', '-local', tarball);
  pkg('load', 'densitytrees');
  setenv('DENSITYTREES_ROOT', root);
  setenv('DENSITYTREES_MEX', '');
  more off;

  % Every plug-in comes from the package, with its help.
  names = regexp(fileread(fullfile(root, 'plugins', 'plugins.list')), '(?m)^([A-Za-z]\w*)', 'tokens');
  modules = cell(1, numel(names));
  for k = 1:numel(names)
    name = names{k}{1};
    modules{k} = which(name);
    assert(strncmp(modules{k}, prefix, numel(prefix)), [name ' does not come from the package']);
    text = evalc(['help ' name]);
    assert(~isempty(strfind(text, [name '('])), [name ' has no help']);
  end
  dt_check_exports(modules);

  tests = dir(fullfile(testsDir, 'test_*.m'));
  for k = 1:numel(tests)
    [~, name] = fileparts(tests(k).name);
    if strcmp(name, 'test_in_host_build')
      continue;   % builds its own modules
    end
    fprintf('package: %s\n', name);
    feval(name);
  end
  pkg('unload', 'densitytrees');
  confirm_recursive_rmdir(false, 'local');
  rmdir(prefix, 's');
  disp('package_check: passed');
end
