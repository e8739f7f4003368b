function test_doc_examples()
% The examples of every page in doc/ work when pasted: each page's ```matlab
% blocks run, in order, in a fresh workspace.
  root = getenv('DENSITYTREES_ROOT');
  pages = dir(fullfile(root, 'doc', '*.md'));
  for k = 1:numel(pages)
    ran = dt_run_examples(fullfile(root, 'doc', pages(k).name));
    assert(ran > 0, [pages(k).name ' has no MATLAB example']);
    printf('test_doc_examples: %s, %d blocks ran\n', pages(k).name, ran);
  end
end
