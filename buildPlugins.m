function built = buildPlugins(outdir)
% BUILDPLUGINS  Compile every densitytrees plug-in with this host's mex command.
%
%   buildPlugins            compiles into <project>/build/mex
%   buildPlugins(outdir)    compiles into outdir
%   names = buildPlugins(...) also returns the names of the plug-ins built.
%
%   Run it at the MATLAB or GNU Octave prompt from any folder. It needs a C++17
%   compiler that the host's mex uses (MATLAB: run "mex -setup C++" once).
%   The library and the adapter are compiled once and linked into every
%   module with the plug-in's own sources, which come from plugins/plugins.list,
%   the same list the CMake build reads. The help files, and the vesk class
%   folder, are copied beside the modules, so that "help densityEvaluate" works
%   once the folder is on the path:
%
%     buildPlugins
%     addpath(fullfile(pwd, 'build', 'mex'))   % from the project folder
%     help densityBuild

  root = fileparts(mfilename('fullpath'));
  if nargin < 1
    outdir = fullfile(root, 'build', 'mex');
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end
  isOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;

  % Object files go to a scratch folder, not to the caller's folder.
  scratch = tempname();
  mkdir(scratch);
  previous = cd(scratch);
  restore = onCleanup(@() finish(previous, scratch));
  if isOctave
    oldFlags = getenv('CXXFLAGS');
    setenv('CXXFLAGS', '-O2 -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden');
    restoreFlags = onCleanup(@() setenv('CXXFLAGS', oldFlags));
  end
  % Only mexFunction and mexVersion leave an Octave module built by GNU ld.
  exportsOnly = {};
  if isOctave && isunix() && ~ismac()
    exportsOnly = {['-Wl,--version-script=' fullfile(root, 'host', 'exports.map')]};
  end

  % The library and the adapter, compiled once; every module links their objects.
  common = [dir(fullfile(root, 'treecore', '*', '*.cpp')); dir(fullfile(root, 'host', '*.cpp'))];
  objects = cell(1, numel(common));
  for k = 1:numel(common)
    objects{k} = compileObject(root, fullfile(common(k).folder, common(k).name), ...
                               fullfile(scratch, sprintf('obj%d', k)), isOctave);
  end

  % Each plug-in's own sources from the list; the library's and the adapter's
  % are linked above, so a word naming one of them is skipped.
  lines = strsplit(fileread(fullfile(root, 'plugins', 'plugins.list')), "\n");
  built = {};
  for k = 1:numel(lines)
    line = strtrim(lines{k});
    if isempty(line) || line(1) == '#'
      continue;
    end
    words = strsplit(line);
    name = words{1};
    own = words(2:end);
    own = own(~strncmp(own, 'treecore/', 9) & ~strncmp(own, 'host/', 5));
    sources = cellfun(@(s) fullfile(root, s), own, 'UniformOutput', false);
    fprintf('building %s\n', name);
    if isOctave
      mex(['-I' root], exportsOnly{:}, '-o', fullfile(outdir, [name '.' mexext()]), sources{:}, objects{:});
    else
      % -lut: MATLAB's interrupt state (utIsInterruptPending), polled during long calls.
      mex('-silent', ['-I' root], matlabFlags(), '-outdir', outdir, '-output', name, sources{:}, objects{:}, '-lut');
    end
    built{end + 1} = name; %#ok<AGROW>
  end

  helpFiles = [dir(fullfile(root, 'plugins', '*', '*.m')); dir(fullfile(root, 'plugins', '*.m'))];
  for k = 1:numel(helpFiles)
    copyfile(fullfile(helpFiles(k).folder, helpFiles(k).name), outdir);
  end
  % Class folders (the vesk density class) go beside them as they are.
  classDirs = dir(fullfile(root, 'plugins', '*', '@*'));
  for k = 1:numel(classDirs)
    target = fullfile(outdir, classDirs(k).name);
    if ~exist(target, 'dir')
      mkdir(target);
    end
    copyfile(fullfile(classDirs(k).folder, classDirs(k).name, '*.m'), target);
  end
end

% Compiles one source of the library or the adapter into an object in objdir,
% a folder of its own, so that sources of the same name never meet; returns
% the object's path.
function object = compileObject(root, source, objdir, isOctave)
  mkdir(objdir);
  [~, base] = fileparts(source);
  if isOctave
    object = fullfile(objdir, [base '.o']);
    mex('-c', ['-I' root], source, '-o', object);
  else
    if ispc()
      object = fullfile(objdir, [base '.obj']);
    else
      object = fullfile(objdir, [base '.o']);
    end
    mex('-c', '-silent', ['-I' root], matlabFlags(), '-outdir', objdir, source);
  end
end

% What MATLAB's mex adds to its compiler flags for every source.
function flags = matlabFlags()
  flags = 'CXXFLAGS=$CXXFLAGS -std=c++17 -fvisibility=hidden';
end

function finish(previous, scratch)
  cd(previous);
  rmdir(scratch, 's');
end
