function err = dt_expect_error(f, expected)
% DT_EXPECT_ERROR  Checks that calling f raises an error whose message holds expected.
%   err = dt_expect_error(@() ballTreeBuild(1), 'Takes 2 input arguments')
%   The session must survive the call: a crash ends the test run instead.
  try
    f();
  catch err
    if isempty(strfind(err.message, expected))
      error('dt:test', 'expected an error containing "%s", got "%s"', expected, err.message);
    end
    return;
  end
  error('dt:test', 'expected an error containing "%s", but the call succeeded', expected);
end
