function test_examples()
% The tour of examples/ runs as it stands, and writes every picture that the
% documentation in doc/ shows, so that the pictures never go stale.
  root = getenv('DENSITYTREES_ROOT');
  addpath(fullfile(root, 'examples'));
  here = pwd();
  work = tempname();
  mkdir(work);
  cd(work);
  restore = onCleanup(@() cd(here));
  % The tour trips none of the package's warnings, nor the host's (print's
  % about a missing Ghostscript among them).
  lastwarn('');
  densitytreesTour();
  [warned, id] = lastwarn();
  assert(isempty(warned), sprintf('the tour warned (%s): %s', id, warned));
  pages = dir(fullfile(root, 'doc', '*.md'));
  % python.md's picture comes from examples/densitytreesPython.py, run under pytest.
  pages = pages(~strcmp({pages.name}, 'python.md'));
  for k = 1:numel(pages)
    text = fileread(fullfile(root, 'doc', pages(k).name));
    pictures = regexp(text, 'images/(\w+)\.png', 'tokens');
    for p = 1:numel(pictures)
      name = [pictures{p}{1} '.png'];
      assert(exist(fullfile(work, name), 'file') == 2, sprintf('%s shows %s, which the tour did not write', pages(k).name, name));
    end
  end
  disp('test_examples: passed');
end
