function dt_skip(name, reason)
% DT_SKIP  Reports the test `name` as skipped, for `reason`: prints the line
%   "SKIPPED: <name>: <reason>", which CTest counts as a skipped test (not a
%   passed one). The caller returns after it.
  printf('SKIPPED: %s: %s\n', name, reason);
end
