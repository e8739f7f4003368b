% VESKENTROPYDIRECTION  The module behind entropyDirection(vesk(p)).
%
%   dirs = veskEntropyDirection(density)
%
%   Internal: the vesk class's entropyDirection method calls it with the
%   density structure inside the object, since Octave hands no object of
%   such a class to a compiled module. It computes exactly what
%   entropyDirection computes (see help entropyDirection) and gives its
%   messages ("Takes 1 input arguments", "Outputs 1 results", "Sorry -- only
%   Gaussian kernels supported"), but takes a density structure (from
%   densityBuild) as well as a vesk object. Call entropyDirection(vesk(p))
%   instead.
%
%   See also entropyDirection, vesk.

%!test
%! p = densityBuild (rand (2, 30) * 2 - 1, ones (1, 30) / 30, [0.02; 0.05]);
%! assert (isequal (veskEntropyDirection (p), entropyDirection (vesk (p))));

%!error <only Gaussian kernels> veskEntropyDirection (densityBuild ([0 1], [1 1], 0.5, 1))

%!demo
%! # The same directions as entropyDirection(vesk(p)).
%! p = densityBuild (rand (1, 5) * 2 - 1, ones (1, 5) / 5, 0.05);
%! disp ([veskEntropyDirection(p); entropyDirection(vesk(p))]);
