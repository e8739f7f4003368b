function results = runParfor(tasks)
% RUNPARFOR  The tasks in a parfor loop: on MATLAB's current parallel pool, or
%   as a plain loop where there is none (and in Octave, where parfor is a for).
  n = numel(tasks);
  results = cell(1, n);
  parfor k = 1:n
    results{k} = dtShardWorker(tasks{k});
  end
end
