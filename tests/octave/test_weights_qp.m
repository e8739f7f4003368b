% reducedSetWeights on random reduced-set problems built from Gaussian kernel
% matrices: both methods against Octave's own qp, and against the two solvers
% written out here in Octave, step by step.
1;

% (Qw)_i summed over j in increasing order, as the solvers sum it.
function qw = ordered_products(Q, w)
  qw = zeros(1, numel(w));
  for j = 1:numel(w)
    qw = qw + Q(:, j)' * w(j);
  end
end

function f = ordered_objective(Q, b, w)
  qw = ordered_products(Q, w);
  f = 0;
  for k = 1:numel(w)
    f = f + w(k) * (0.5 * qw(k) - b(k));
  end
end

% The multiplicative update, iterated until the objective changes by 1e-5 or less.
function w = mult_written_out(Q, b)
  N = numel(b);
  w = b / sum(b);
  prev = ordered_objective(Q, b, w);
  while true
    qw = ordered_products(Q, w);
    r = w ./ qw;
    G = 0; H = 0;
    for i = 1:N
      G = G + r(i); H = H + r(i) * b(i);
    end
    w = ((1 - H) / G + b) .* r;
    w(w <= 1e-6) = 0;
    s = 0;
    for i = 1:N, s = s + w(i); end
    w = w / s;
    cur = ordered_objective(Q, b, w);
    if abs(cur - prev) <= 1e-5, return; end
    prev = cur;
  end
end

% The pairwise solver: sweeps over the active indices by decreasing weight.
function w = smo_written_out(Q, b)
  N = numel(b);
  w = b / sum(b);
  active = true(1, N); prev = 1e10; steps = 0; prune = true;
  while true
    maxW = -1;
    for i = 1:N
      if prune && w(i) < 1e-6, active(i) = false; end
      if active(i) && w(i) > maxW, maxW = w(i); col = i; end
    end
    saved = w;
    qw = ordered_products(Q, w);
    j = col; best = 0; c = 0;
    for i = 1:N
      if w(i) > 1e-6
        d = qw(i) - b(i) - (qw(col) - b(col));
        if abs(d) > best, j = i; c = d; best = abs(d); end
      end
    end
    out = w(j);
    if j ~= col && c ~= 0 && w(j) >= 1e-6
      h = max(w(col) + c / (Q(j, col) * (-2) + Q(j, j) + Q(col, col)), 0);
      T = w(j) + w(col);
      if T - h < 0, w(j) = 0; w(col) = T; else w(j) = T - h; w(col) = h; end
      steps = steps + 1;
    end
    active(col) = false;
    if w(j) == out, active(j) = false; end
    active(w == maxW) = false;
    active((w == w(j)) & ((1:N) ~= j)) = false;
    if any(active), prune = false; continue; end
    obj = ordered_objective(Q, b, w);
    finished = steps == 0;
    if prev < obj
      w = saved; finished = true;
    elseif abs(obj - prev) < 1e-5
      finished = true;
    end
    if finished, return; end
    active(:) = true; prev = obj; steps = 0; prune = true;
  end
end

% A reduced-set density problem: Q_ij = N(x_i; x_j, 2v) and b_i the mean over
% the sample of N(x_i; x_j, v), for points in D dimensions.
function [Q, b] = kernel_problem(N, D, v)
  x = [randn(D, ceil(N / 2)) * 0.5 - 1, randn(D, floor(N / 2)) * 0.3 + 1];
  d2 = sum(x .^ 2, 1)' + sum(x .^ 2, 1) - 2 * (x' * x);
  d2 = max(d2, 0);
  Q = exp(-d2 / (4 * v)) / (4 * pi * v) ^ (D / 2);
  b = mean(exp(-d2 / (2 * v)) / (2 * pi * v) ^ (D / 2), 2)';
end

randn('state', 42); rand('state', 42);
opts = optimset('MaxIter', 1e5);
gaps = [];
for D = [1 2]
  for N = [3 10 30 60]
    [Q, b] = kernel_problem(N, D, 0.1);
    f = @(w) 0.5 * w(:)' * Q * w(:) - b(:)' * w(:);
    [~, best, info] = qp(ones(N, 1) / N, Q, -b(:), ones(1, N), 1, zeros(N, 1), [], opts);
    assert(info.info == 0, 'qp did not solve the problem');
    for method = [2 3]
      w = reducedSetWeights(Q, b, method);
      assert(all(w >= 0) && abs(sum(w) - 1) < 1e-12, 'weights off the simplex');
      gap = (f(w) - best) / abs(best);
      assert(gap > -1e-9, 'objective below the optimum qp finds');
      assert(gap < 2e-2, sprintf('method %d, D %d, N %d: relative gap %g', method, D, N, gap));
      gaps(end + 1, :) = [D N method gap];
      if N <= 30
        if method == 2, ref = smo_written_out(Q, b); else ref = mult_written_out(Q, b); end
        assert(isequal(w, ref), sprintf('method %d, D %d, N %d: differs from the written-out solver', method, D, N));
      end
    end
  end
end
printf('relative gap to qp: D %d N %3d method %d: %.2e\n', gaps');
