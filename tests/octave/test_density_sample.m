% TEST_DENSITY_SAMPLE  densitySample in Octave, for the three kernels with
% shared and per-point bandwidths: the mean and covariance of the draws
% against the mixture's, a Kolmogorov-Smirnov test per dimension against the
% mixture's distribution function written here, the chosen points' counts
% against the weights, repeatability, threads, and the messages.
1;

% The mixture's distribution function in one dimension at t: points m,
% weights w (summing to 1), bandwidths h (one per point).
function F = mixtureCdf(t, m, w, h, type)
  F = zeros(size(t));
  for j = 1:numel(m)
    u = (t - m(j)) / h(j);
    switch type
      case 0
        G = 0.5 * erfc(-(t - m(j)) / sqrt(2 * h(j)));
      case 1
        u = min(max(u, -1), 1);
        G = (2 + 3 * u - u .^ 3) / 4;
      otherwise
        G = (u < 0) .* exp(u) / 2 + (u >= 0) .* (1 - exp(-u) / 2);
    end
    F = F + w(j) * G;
  end
end

rand('seed', 12); randn('seed', 12);
D = 2; N = 7; n = 100000;
x = [randn(D, 4), 3 + 0.5 * randn(D, 3)];
w = 0.2 + rand(1, N);  w(3) = 0;
W = w / sum(w);
for type = 0:2
  for perPoint = [false true]
    if type == 0
      scale = 0.1;
    else
      scale = 0.5;
    end
    bw = scale * (0.5 + rand(D, 1 + perPoint * (N - 1)));
    h = repmat(bw, 1, N / columns(bw));
    what = sprintf('type %d per-point %d', type, perPoint);
    p = densityBuild(x, w, bw, type);
    [s, ind] = densitySample(p, n);
    assert(isequal(size(s), [D n]) && isequal(size(ind), [1 n]) && isa(ind, 'double'), what);
    % Mean and covariance of the mixture: a kernel of bandwidth h has
    % variance h (Gaussian), h^2 / 5 (Epanechnikov), 2 h^2 (Laplacian).
    v = {h, h .^ 2 / 5, 2 * h .^ 2}{type + 1};
    m = x * W';
    C = (x - m) .* W * (x - m)' + diag(v * W');
    assert(max(abs(mean(s, 2) - m)) < 5 * sqrt(max(diag(C)) / n), [what ': mean']);
    assert(max(max(abs(cov(s') - C))) < 0.03 * max(diag(C)), [what ': covariance']);
    % Kolmogorov-Smirnov, each dimension: the largest gap between the draws'
    % empirical distribution and the mixture's, against its 0.1% critical value.
    for d = 1:D
      t = sort(s(d, :));
      F = mixtureCdf(t, x(d, :), W, h(d, :), type);
      gap = max(max((1:n) / n - F), max(F - (0:n - 1) / n));
      assert(gap < 1.95 / sqrt(n), sprintf('%s: dimension %d, KS gap %g', what, d, gap));
    end
    % The points chosen: never the one of zero weight, each about its share.
    counts = accumarray(ind', 1, [N 1])';
    assert(counts(3) == 0, [what ': a point of zero weight was chosen']);
    assert(all(abs(counts / n - W) < 5 * sqrt(W .* (1 - W) / n) + 1e-12), [what ': choices']);
    % Epanechnikov draws stay within their own kernel's support.
    if type == 1
      assert(all(all(abs(s - x(:, ind)) <= h(:, ind))), [what ': support']);
    end
  end
end

% The host's generators drive the draws: the same seeds, the same draws; one
% thread or many, the same bits.
p = densityBuild(x, w, 0.3 * ones(D, N), 2);
rand('seed', 5); randn('seed', 5);
[a, ia] = densitySample(p, 300000);
previous = getenv('DENSITYTREES_THREADS');
setenv('DENSITYTREES_THREADS', '1');
rand('seed', 5); randn('seed', 5);
[b, ib] = densitySample(p, 300000);
setenv('DENSITYTREES_THREADS', previous);
assert(isequal(a, b) && isequal(ia, ib));
rand('seed', 6);
assert(~isequal(densitySample(p, 10), a(:, 1:10)));
% Zero draws: empty outputs of the right shapes.
[e, ie] = densitySample(p, 0);
assert(isequal(size(e), [D 0]) && isequal(size(ie), [1 0]));

% Messages, counts first, then malformed input.
dt_expect_error(@() densitySample(p), 'Takes 2 input arguments');
dt_expect_error(@() densitySample(p, 1), 'Outputs 2 results', 3);
bad = {
  {densityBuild([0 1], [0 0], 0.1), 5}, 'the weights sum to 0'
  {densityBuild([0 1], [1 -1], 0.1), 5}, 'the weight of point 2 is -1'
  {densityBuild(zeros(1, 0), [], 0.1), 5}, 'has no points'
  {setfield(densityBuild([0 1], [1 1], 0.1), 'type', 3), 5}, 'has kernel type 3'
  {ballTreeBuild([0 1], [1 1]), 5}, 'density field "means" is missing'
  {p, -1}, 'n (argument 2) must not be negative'
  {p, NaN}, 'n (argument 2) must be finite'
};
for k = 1:rows(bad)
  args = bad{k, 1};
  err = dt_expect_error(@() densitySample(args{:}), bad{k, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
disp('test_density_sample: ok');
