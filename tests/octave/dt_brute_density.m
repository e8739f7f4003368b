function p = dt_brute_density(x, w, bw, type, y, leaveOut)
% DT_BRUTE_DENSITY  The exact kernel sum, one location at a time: the reference
%   for the sharded tests. x D x N points, w 1 x N weights, bw D x 1 or D x N
%   bandwidths, type 0/1/2, y D x M locations; with leaveOut (y is x) each
%   point's own term is dropped and the sum divided by 1 - w_i.
  N = columns(x);
  if columns(bw) == 1
    bw = repmat(bw, 1, N);
  end
  p = zeros(1, columns(y));
  for i = 1:columns(y)
    u = y(:, i) - x;
    switch type
      case 0
        k = exp(-u .^ 2 ./ (2 * bw)) ./ sqrt(2 * pi * bw);
      case 1
        k = (abs(u) < bw) .* (1 - (u ./ bw) .^ 2) * 3 ./ (4 * bw);
      otherwise
        k = exp(-abs(u) ./ bw) ./ (2 * bw);
    end
    terms = w .* prod(k, 1);
    if nargin > 5 && leaveOut
      terms(i) = 0;
      p(i) = sum(terms) / (1 - w(i));
    else
      p(i) = sum(terms);
    end
  end
end
