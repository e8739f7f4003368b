function test_readme()
% The README's MATLAB examples work when pasted: every ```matlab block runs,
% in order, in one workspace (the build and install blocks are tested
% elsewhere and left out here).
  ran = dt_run_examples(fullfile(getenv('DENSITYTREES_ROOT'), 'README.md'));
  assert(ran > 0, 'the README has no MATLAB example');
  printf('test_readme: %d blocks ran\n', ran);
end
