% entropyDirection and reducedSetWeights in Octave: messages and their order,
% the method table, empty and one-point problems, malformed input.

% entropyDirection: a plain structure (or anything but a vesk object) is
% refused; the vesk class's own path is tested in test_vesk.
d = densityBuild([0 0.5 0.9], [1 1 1] / 3, 0.1);
dt_expect_error(@() entropyDirection(), 'Takes 1 input arguments');
dt_expect_error(@() entropyDirection(d, d), 'Takes 1 input arguments');
dt_expect_error(@() entropyDirection(d), 'Takes one TOLV class variable');
dt_expect_error(@() entropyDirection(struct('D', 1)), 'Takes one TOLV class variable');
dt_expect_error(@() entropyDirection([1 2 3]), 'Takes one TOLV class variable');
try
  [a, b] = entropyDirection(d);
  error('dt:test', 'two outputs were accepted');
catch err
  assert(~isempty(strfind(err.message, 'Outputs 1 results')), err.message);
end

% reducedSetWeights: counts first.
dt_expect_error(@() reducedSetWeights(1), 'Takes 2-3 input arguments');
dt_expect_error(@() reducedSetWeights(1, 1, 2, 3), 'Takes 2-3 input arguments');
try
  reducedSetWeights(eye(2), [1 1]);
  error('dt:test', 'a call without an output was accepted');
catch err
  assert(~isempty(strfind(err.message, 'Outputs one result')), err.message);
end

% A kernel problem over a few points.
x = [-1 -0.2 0.1 0.9 1.5];
Q = exp(-(x' - x) .^ 2);
b = mean(Q, 2);
w2 = reducedSetWeights(Q, b);
assert(isequal(size(w2), [1 5]));
assert(abs(sum(w2) - 1) < 1e-12 && all(w2 >= 0));
assert(isequal(reducedSetWeights(Q, b, 2), w2));
assert(isequal(reducedSetWeights(Q, b, 2.7), w2));
assert(isequal(reducedSetWeights(Q, b', 2), w2));  % b as a row or a column
w3 = reducedSetWeights(Q, b, 3);
assert(abs(sum(w3) - 1) < 1e-12 && all(w3 >= 0));
for m = [0 4 0.3 17]
  assert(isequal(reducedSetWeights(Q, b, m), zeros(1, 5)));
end
% (numel asks for the one output: a call with none is refused first.)
dt_expect_error(@() numel(reducedSetWeights(Q, b, 1)), 'Sorry -- standard QP not implemented in MEX yet.');

% Empty and one-point problems; Q = I with uniform b stays uniform.
for m = [2 3]
  assert(isequal(size(reducedSetWeights([], [], m)), [1 0]));
  assert(isequal(reducedSetWeights(3, 0.2, m), 1));
  assert(max(abs(reducedSetWeights(eye(4), ones(4, 1), m) - 0.25)) < 1e-15);
end

% Malformed input: the adapter's error, with its identifier.
bad = {
  {Q(:, 1:4), b}, 'Q (argument 1) must be a real N x N double matrix (got 5 x 4 double)'
  {complex(Q), b}, 'Q (argument 1) must be a real N x N double matrix'
  {sparse(Q), b}, 'Q (argument 1)'
  {single(Q), b}, 'Q (argument 1)'
  {zeros(2, 1, 2), [1 1]}, 'Q (argument 1) must be a real N x N double matrix (got 2 x 2 double)'
  {Q, b(1:4)}, 'b (argument 2) must be a real double array of at least 5 values'
  {Q, int32(b)}, 'b (argument 2)'
  {Q, complex(b)}, 'b (argument 2)'
  {Q, b, NaN}, 'method (argument 3) must be finite'
  {Q, b, -2}, 'method (argument 3) must not be negative'
  {Q, b, 'a'}, 'method (argument 3)'
  {eye(3), [0 0 0]}, 'the starting weights b / sum(b) or their objective are not finite'
  {eye(3), [1 -1 0]}, 'b (argument 2) holds -1 at row 1, column 2; every entry must be finite and not negative'
  {[1 0.5; 0.4 1], [1 1]}, 'Q (argument 1) must be symmetric (Q(2, 1) = 0.40000000000000002 but Q(1, 2) = 0.5)'
  {[0 0; 0 2], [1 1]}, 'reducedSetWeights (multUpdate): the objective became NaN or infinite'
};
for k = 1:rows(bad)
  args = bad{k, 1};
  if k == rows(bad), args{end + 1} = 3; end
  err = dt_expect_error(@() numel(reducedSetWeights(args{:})), bad{k, 2});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), err.identifier);
end
