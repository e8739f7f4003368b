function dt_check_exports(modules)
% DT_CHECK_EXPORTS  Asserts that each module file in the cell array modules
%   exports exactly mexFunction and mexVersion (tests/exports/checkExports.sh).
  script = fullfile(getenv('DENSITYTREES_ROOT'), 'tests', 'exports', 'checkExports.sh');
  quoted = cellfun(@(m) [' ''' m ''''], modules, 'UniformOutput', false);
  [status, output] = system(['bash ''' script '''' quoted{:}]);
  assert(status == 0, 'modules export more than their entry points:\n%s', output);
end
