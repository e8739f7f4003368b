function [available, cleanup] = dt_heap_probe()
% DT_HEAP_PROBE  Builds dt_heap_in_use (the bytes the C allocator has handed
%   out, from glibc's mallinfo2) into a temporary folder and puts it on the
%   path. available is false, with nothing built, where the C library has no
%   mallinfo2; any other build failure is an error. cleanup removes the folder
%   and the path entry when it is cleared.
  here = fileparts(mfilename('fullpath'));
  out = tempname();
  mkdir(out);
  cleanup = onCleanup(@() remove(out));
  [status, text] = system(sprintf('cd "%s" && mkoctfile --mex "%s" -o "%s" 2>&1', out, ...
                                  fullfile(here, 'dt_heap_in_use.cpp'), fullfile(out, 'dt_heap_in_use.mex')));
  available = status == 0;
  if ~available && ~isempty(strfind(text, 'mallinfo2'))
    return;
  end
  assert(available, text);
  addpath(out);
end

function remove(folder)
  if any(strcmp(strsplit(path(), pathsep()), folder))
    rmpath(folder);
  end
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
