function built = buildPlugins(outdir)
% BUILDPLUGINS  Compile every densitytrees plug-in with this host's mex command.
%
%   buildPlugins            compiles into <project>/build/mex
%   buildPlugins(outdir)    compiles into outdir
%   names = buildPlugins(...) also returns the names of the plug-ins built.
%
%   Run it at the MATLAB or GNU Octave prompt from any folder. It needs a C++17
%   compiler that the host's mex uses (MATLAB: run "mex -setup C++" once).
%   The sources of each plug-in come from plugins/plugins.list, the same list
%   the CMake build reads. The help files are copied beside the modules, so
%   that "help densityEvaluate" works once the folder is on the path:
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

  lines = strsplit(fileread(fullfile(root, 'plugins', 'plugins.list')), "\n");
  built = {};
  for k = 1:numel(lines)
    line = strtrim(lines{k});
    if isempty(line) || line(1) == '#'
      continue;
    end
    words = strsplit(line);
    name = words{1};
    sources = cellfun(@(s) fullfile(root, s), words(2:end), 'UniformOutput', false);
    fprintf('building %s\n', name);
    if isOctave
      mex(['-I' root], '-o', fullfile(outdir, [name '.' mexext()]), sources{:});
    else
      % -lut: MATLAB's interrupt state (utIsInterruptPending), polled during long calls.
      mex('-silent', ['-I' root], 'CXXFLAGS=$CXXFLAGS -std=c++17 -fvisibility=hidden', ...
          '-outdir', outdir, '-output', name, sources{:}, '-lut');
    end
    built{end + 1} = name; %#ok<AGROW>
  end

  helpFiles = dir(fullfile(root, 'plugins', '*', '*.m'));
  for k = 1:numel(helpFiles)
    copyfile(fullfile(helpFiles(k).folder, helpFiles(k).name), outdir);
  end
end

function finish(previous, scratch)
  cd(previous);
  rmdir(scratch, 's');
end
