function density = struct(p)
% STRUCT  The density structure inside a vesk object: struct(vesk(s)) is s.
  density = builtin('struct', p);
end
