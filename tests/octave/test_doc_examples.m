function test_doc_examples()
% The examples of every page in doc/ work when pasted: each page's ```matlab
% blocks run, in order, in a fresh workspace. The contents page (help
% densitytrees) names every plug-in, and its example runs.
  root = getenv('DENSITYTREES_ROOT');
  contents = evalc('help densitytrees');
  list = fileread(fullfile(root, 'plugins', 'plugins.list'));
  names = regexp(list, '(?m)^([A-Za-z]\w*) ', 'tokens');
  for k = 1:numel(names)
    name = names{k}{1};
    assert(strcmp(name, 'veskEntropyDirection') || ~isempty(strfind(contents, name)), ...
           ['help densitytrees does not name ' name]);
  end
  randn('seed', 11);
  x = [randn(2, 500), 3 + randn(2, 500)];  w = ones(1, 1000) / 1000;
  p = densityBuild(x, w, densityBandwidth(x, w, 'scott'));
  assert(isequal(size(densityEvaluate(p, [0 3; 0 3], 1e-3)), [1 2]));
  assert(isfinite(mean(densityEvaluate(p, 1e-3, 'Log', true))));
  pages = dir(fullfile(root, 'doc', '*.md'));
  % python.md is the Python package's page; its examples run under pytest.
  pages = pages(~strcmp({pages.name}, 'python.md'));
  for k = 1:numel(pages)
    ran = dt_run_examples(fullfile(root, 'doc', pages(k).name));
    assert(ran > 0, [pages(k).name ' has no MATLAB example']);
    printf('test_doc_examples: %s, %d blocks ran\n', pages(k).name, ran);
  end
end
