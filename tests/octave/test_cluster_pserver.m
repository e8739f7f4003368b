% TEST_CLUSTER_PSERVER  The cluster engine over real Octave servers: two
% server processes of the parallel package's pserver, reachable only from a
% private network namespace on 127.0.0.1 and 127.0.0.2, started and stopped
% by dt_cluster_servers.sh within a time bound; the client's checks are in
% dt_cluster_client.m.
here = fileparts(mfilename('fullpath'));
assert(~isempty(which('dtShardEvaluate')), 'the cluster layer is not on the path');
% The client gets this process's modules (found by their module files: an
% installed package also has help scripts of the same names) and layer.
setenv('DT_CLUSTER_PATH', strjoin({fileparts(file_in_loadpath(['densityEvaluate.' mexext()])), ...
                                   fileparts(which('dtShardEvaluate')), here}, pathsep));
command = sprintf(['bash ''%s'' 90 octave-cli --no-gui --no-window-system --norc --quiet --no-history ' ...
                   '--eval "addpath(getenv(''DT_CLUSTER_PATH'')); dt_cluster_client" 2>&1'], fullfile(here, 'dt_cluster_servers.sh'));
[status, output] = system(command);
printf('%s', output);
if status ~= 0 || isempty(strfind(output, 'dt_cluster_client: passed'))
  error('dt:test', 'the cluster test failed (status %d)', status);
end
disp('test_cluster_pserver: passed');
