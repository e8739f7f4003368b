function package_check(tarball, testsDir, root)
% PACKAGE_CHECK  Installs the package tarball into a temporary prefix with
%   pkg install, loads it with pkg load densitytrees, runs `test` and `demo`
%   on every plug-in (and the vesk class), and every Octave test, against
%   the installed copy (not the build's modules).
  prefix = tempname();
  mkdir(prefix);
  pkg('prefix', fullfile(prefix, 'share'), fullfile(prefix, 'arch'));
  pkg('local_list', fullfile(prefix, 'octave_packages'));
  pkg('install', '-local', tarball);
  pkg('load', 'densitytrees');
  setenv('DENSITYTREES_ROOT', root);
  setenv('DENSITYTREES_MEX', '');
  more off;

  % Every plug-in comes from the package, with its help, and passes the
  % tests of its help file; every demo runs (its figures unseen).
  names = regexp(fileread(fullfile(root, 'plugins', 'plugins.list')), '(?m)^([A-Za-z]\w*)', 'tokens');
  names = [cellfun(@(c) c{1}, names, 'UniformOutput', false), {'@vesk/vesk'}];
  if ~any(strcmp(available_graphics_toolkits(), graphics_toolkit())) || isempty(getenv('DISPLAY'))
    graphics_toolkit('gnuplot');
  end
  warning('off', 'Octave:gnuplot-graphics');
  set(0, 'defaultfigurevisible', 'off');
  modules = {};
  for k = 1:numel(names)
    name = names{k};
    assert(strncmp(which(name), prefix, numel(prefix)), [name ' does not come from the package']);
    if name(1) ~= '@'
      modules{end + 1} = which(name); %#ok<AGROW>
    end
    text = evalc(['help ' name]);
    assert(~isempty(strfind(text, [regexprep(name, '.*/', '') '('])), [name ' has no help']);
    [passed, total] = test(name, 'quiet', stdout);
    assert(total > 0 && passed == total, sprintf('test %s: %d of %d passed', name, passed, total));
    % A demo shows the package as a user should call it: it trips none of
    % its warnings (nor the host's).
    lastwarn('');
    shown = evalc(['demo ' name]);
    assert(~isempty(strfind(shown, 'example 1')), [name ' has no demo']);
    assert(isempty(strfind(shown, ': failed')), ['demo ' name ' failed: ' shown]);
    [warned, id] = lastwarn();
    assert(isempty(warned), sprintf('demo %s warned (%s): %s', name, id, warned));
    close all;
    fprintf('package: test and demo %s (%d tests)\n', name, total);
  end
  dt_check_exports(modules);

  % The cluster layer's functions pass their own tests, and their demos run
  % without a warning, as the plug-ins' do.
  for name = {'dtEngine', 'dtShardBuild', 'dtShardEvaluate', 'dtShardWorker', 'dtSpatialChunks'}
    assert(strncmp(which(name{1}), prefix, numel(prefix)), [name{1} ' does not come from the package']);
    [passed, total] = test(name{1}, 'quiet', stdout);
    assert(total > 0 && passed == total, sprintf('test %s: %d of %d passed', name{1}, passed, total));
    lastwarn('');
    shown = evalc(['demo ' name{1}]);
    assert(~isempty(strfind(shown, 'example 1')) && isempty(strfind(shown, ': failed')), ...
           ['demo ' name{1} ': ' shown]);
    [warned, id] = lastwarn();
    assert(isempty(warned), sprintf('demo %s warned (%s): %s', name{1}, id, warned));
    close all;
    fprintf('package: test and demo %s (%d tests)\n', name{1}, total);
  end

  % The pages the help texts name (doc/evaluate.md), and the pictures the
  % pages show, come with the package, where the contents page says.
  docs = fullfile(fileparts(which('densitytreesTour')), 'doc');
  named = {};
  for name = [names, {'densitytrees', 'dtEngine', 'dtShardBuild', 'dtShardEvaluate', 'dtSpatialChunks'}]
    pages = regexp(evalc(['help ' name{1}]), 'doc/(\w+\.md)', 'tokens');
    named = [named, cellfun(@(c) c{1}, pages, 'UniformOutput', false)]; %#ok<AGROW>
  end
  named = unique(named);
  assert(numel(named) >= 3, 'the help texts name only %d pages', numel(named));
  for k = 1:numel(named)
    page = fullfile(docs, named{k});
    assert(exist(page, 'file') == 2, 'a help text names %s, which the package does not hold', page);
    for picture = regexp(fileread(page), 'images/(\w+\.png)', 'tokens')
      assert(exist(fullfile(docs, 'images', picture{1}{1}), 'file') == 2, '%s shows %s, not installed', ...
             named{k}, picture{1}{1});
    end
  end
  shown = evalc('type(fullfile(fileparts(which(''densitytreesTour'')), ''doc'', ''evaluate.md''))');
  assert(~isempty(strfind(shown, 'densityEvaluate')), 'the contents page''s command shows no page');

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
