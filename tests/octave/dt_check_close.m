function dt_check_close(got, expected, relative, what)
% DT_CHECK_CLOSE  Fails unless got has expected's size and every entry lies
%   within relative * |expected| of it.
  err = abs(got - expected);
  if any(size(got) ~= size(expected)) || any(err > relative * abs(expected))
    error('dt:test', '%s: largest relative error %g (allowed %g)', what, max(err ./ abs(expected)), relative);
  end
end
