function err = dt_expect_error(f, expected, nout)
% DT_EXPECT_ERROR  Checks that calling f raises an error whose message holds expected.
%   err = dt_expect_error(@() ballTreeBuild(1), 'Takes 2 input arguments', 1)
%   calls f asking for nout outputs (none when nout is left out). The session
%   must survive the call: a crash ends the test run instead.
  if nargin < 3
    nout = 0;
  end
  try
    if nout == 0
      f();
    else
      outs = cell(1, nout);
      [outs{:}] = f();
    end
  catch err
    if isempty(strfind(err.message, expected))
      error('dt:test', 'expected an error containing "%s", got "%s"', expected, err.message);
    end
    return;
  end
  error('dt:test', 'expected an error containing "%s", but the call succeeded', expected);
end
