function post_install(desc)
% POST_INSTALL  Puts each plug-in's help file beside its module.
%   Octave finds the help of a MEX function in a .m file of the same name in
%   the module's own folder; pkg install puts modules and .m files into two
%   different folders, so the help files are copied to the modules' folder.
  arch = [__octave_config_info__('canonical_host_type') '-' __octave_config_info__('api_version')];
  archdir = fullfile(desc.archprefix, arch);
  modules = dir(fullfile(archdir, ['*.' mexext()]));
  for k = 1:numel(modules)
    [~, name] = fileparts(modules(k).name);
    help = fullfile(desc.dir, [name '.m']);
    if exist(help, 'file')
      copyfile(help, archdir);
    end
  end
end
