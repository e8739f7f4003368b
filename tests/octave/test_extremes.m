% TEST_EXTREMES  Inputs at the edges of double precision and requests the
% plug-ins cannot serve: each gives the right value, against a reference
% computed here (scaled sums, closed forms), or the named refusal.
1;
rand('seed', 13);
warnings = warning();
warning('off', 'densitytrees:belowResolution');
warning('off', 'densitytrees:notImproved');
warning('off', 'densitytrees:weightsNotNormalised');

% The value of each call against its reference, relative error allowed.
gauss = @(v) 1 / sqrt(2 * pi * v);
x4 = [0 1 2 3];
% Weighted spread of x4 with weights [1 t t t] (t tiny): the mean is 6t, the
% variance 14t to first order, and n = 1 / sum(w.^2) is 1.
t = 1e-300;
scottHuge = (14 * t) * (1 / (1 + 3 * t^2) * (1 + 3 * t)^2)^(-2 / 5);
equalWeights = densityBandwidth(x4, [1 1 1 1], 'scott');
% The spread of [0 1 2 1e300], computed on coordinates scaled by 1e-300.
xs = [0 1 2 1e300] / 1e300;
sdHuge = sqrt(mean((xs - mean(xs)) .^ 2)) * 1e300;
p3 = densityBuild([1.7e308 0 0; 0 0 -1.7e308], [1 1 1] / 3, [0.1; 0.1]);
values = {
  @() densityBandwidth(x4, [1e300 1 1 1], 'scott'), scottHuge, 1e-12
  @() densityBandwidth(x4, 1e-310 * [1 1 1 1], 'scott'), equalWeights, 0
  @() densityBandwidth(x4, 1e-310 * [1 1 1 1], 'likelihood'), densityBandwidth(x4, [1 1 1 1], 'likelihood'), 0
  @() densityBandwidth([0 1 2 1e300], [1 1 1 1], 'scott', 1), sqrt(5) * sdHuge * 4^(-1 / 5), 1e-12
  @() densityBandwidth([0 1 2 1e300], [1 1 1 1], 'silverman', 2), sdHuge * (4 / 12)^(1 / 5) / sqrt(2), 1e-12
  @() densityEvaluate(p3, [1.7e308; 0], 0), gauss(0.1)^2 / 3, 1e-12
  @() densityEvaluate(p3, [1.7e308; 0], 1e-3, 'Method', 'series'), gauss(0.1)^2 / 3, 1e-3
  @() densityEvaluate(densityBuild([1e308 1e308], [0.5 0.5], 1), 0), gauss(1) * [1 1], 1e-12
  @() densityEvaluate(densityBuild([-1.7e308 1.7e308], [0.5 0.5], 1, 2), [1.7e308 0], 0), [0.25 0], 1e-12
  @() densityEvaluate(densityBuild(0.5, 1, 1e-17, 1), [0.5 0.6], 0), [7.5e16 0], 1e-12
  @() densityEvaluate(densityBuild(0.5, 1, 1e-36), [0.5 0.6], 0), [gauss(1e-36) 0], 1e-12
  @() densityEvaluate(densityBuild(0.5, 1, 1e-36), [0.5 0.6], 1e-3, 'Method', 'series'), [gauss(1e-36) 0], 1e-3
  @() densityEvaluate(densityBuild(0, 1, 1e-200, 1), 0, 1e-3), 7.5e199, 1e-12
  @() densityEvaluate(densityBuild(0, 1, 1e-200, 1), 0, 1e-3, 'Method', 'series'), 7.5e199, 1e-3
  % One point of weight 0.5 left out of itself: the density there is 0 (a
  % point of weight 1 cannot be left out: refused, see test_weights_log).
  @() densityGradient(densityBuild(0, 0.5, 0.3), 0, 0, 'position'), NaN, 0
  @() densityGradient(densityBuild(0, 0.5, 0.3), 0, 0, 'position', 'Method', 'series'), NaN, 0
  @() densityGradient(densityBuild([0 5], [0.5 0.5], 1, 1), [0 2.5 5], 0, 1e-3, 'position'), [NaN NaN], 0
  @() densityGradient(densityBuild([0 5], [0.5 0.5], 1, 1), [0 2.5 5], 0, 1e-3, 'position', 'Method', 'series'), [NaN NaN], 0
  % Location 0.25 halfway between the kernels at 0 and 0.5 (the others are
  % 2e307 away): each gets (0.25 - x) / 2, the kernel at 2e307 nothing.
  @() densityGradient(densityBuild([2e307 -2e307 0 0.5], [1 1 1 1] / 4, 1), [2e307 0.25], 0, 0, 'position'), ...
      [0 0 0.125 -0.125], 1e-12
};
for k = 1:rows(values)
  got = values{k, 1}();
  expected = values{k, 2};
  same = isequal(isnan(got), isnan(expected)) && all(abs(got(~isnan(got)) - expected(~isnan(expected))) ...
                                                   <= values{k, 3} * abs(expected(~isnan(expected))));
  assert(same, 'case %d: got %s, expected %s', k, mat2str(got, 6), mat2str(expected, 6));
end

% Refusals, each naming the argument and what is supported.
zeroWeights = densityBuild([0 1 2 3 4], zeros(1, 5), 0.2);
other = densityBuild([0 1], [0.5 0.5], 0.2);
asymmetric = [2 1; 0 2];
refusals = {
  @() densityBandwidth([0 1 2 1e300], [1 1 1 1], 'scott'), 'beyond the range of double precision', 1
  @() densityBandwidth([0 1 2 1e300], [1 1 1 1], 'likelihood'), 'beyond the range of double precision', 1
  @() densityBandwidth(1e-200 * x4, [1 1 1 1], 'silverman'), 'beyond the range of double precision', 1
  @() densityBuild(0, 1, 1, -1), 'kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov) or 2', 1
  @() densityBuild(0, 1, 1, 3), 'kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov) or 2', 1
  @() densityBuild([0 1], [1e308 1e308], 1), 'weights (argument 2) have magnitudes that sum beyond', 1
  @() densityGradient(densityBuild([1e308 0], [0.5 0.5], 1), 0, 0, 'position'), 'beyond +-2.2e307', 1
  @() gibbsProduct1({zeroWeights, other}, 4, 0), 'the weights sum to 0; sampling needs', 2
  @() gibbsProduct2({zeroWeights, other}, 4, 0), 'the weights sum to 0; sampling needs', 2
  @() gibbsProductMultiscale1({zeroWeights, other}, 4, 0), 'the weights sum to 0; sampling needs', 2
  @() gibbsProductMultiscale2({zeroWeights, other}, 4, 0), 'the weights sum to 0; sampling needs', 2
  @() productSampleExact({zeroWeights, other}, 4), 'the weights sum to 0; sampling needs', 2
  @() productSampleEpsilon({zeroWeights, other}, 4, 1e-3), 'the weights sum to 0; sampling needs', 2
  @() densitySample(zeroWeights, 4), 'the weights sum to 0; sampling needs', 2
  @() gibbsProduct1({densityBuild([0 1], [1 1], 1e-300), other}, 4, 1), 'needs variances from 3e-154', 2
  @() squaredDifferenceIntegral(densityBuild([0 1], [1 1], 1e-300), other, 0), 'needs variances from 3e-154', 1
  @() reducedSetWeights(asymmetric, [1 1]), 'Q (argument 1) must be symmetric', 1
};
for k = 1:rows(refusals)
  err = dt_expect_error(refusals{k, 1}, refusals{k, 2}, refusals{k, 3});
  assert(strcmp(err.identifier, 'densitytrees:badInput'), 'refusal %d: identifier %s', k, err.identifier);
end

% Kernels narrower than the spacing of doubles are warned of.
warning('on', 'densitytrees:belowResolution');
lastwarn('');
densityEvaluate(densityBuild(0.5, 1, 1e-17, 1), [0.5 0.6], 0);
[~, id] = lastwarn();
assert(strcmp(id, 'densitytrees:belowResolution'), 'no warning below the resolution (got "%s")', id);

% reducedSetWeights never returns weights worse than its start b / sum(b).
Q = [1 -0.5 0.2; -0.5 1 -0.3; 0.2 -0.3 1];
b = [0.2 0.5 0.3];
f = @(w) 0.5 * w * Q * w' - b * w';
for method = [2 3]
  warning('on', 'densitytrees:notImproved');
  w = reducedSetWeights(Q, b, method);
  assert(f(w) <= f(b / sum(b)) + 1e-15, 'method %d: the objective rose from its start', method);
end
assert(isequal(reducedSetWeights(Q, b, 3), b / sum(b)), 'method 3 did not return its start');
[~, id] = lastwarn();
assert(strcmp(id, 'densitytrees:notImproved'), 'no warning that the start was returned (got "%s")', id);

% Outputs sized by a caller's count beyond the machine's memory are refused at
% once (here, where the machine has less than the 34 GB and 80 GB asked for).
[~, text] = system('grep MemTotal /proc/meminfo');
memory = 1024 * sscanf(text, 'MemTotal: %d');
p1 = densityBuild([0 1 2], [1 1 1] / 3, 0.1);
tree = ballTreeBuild(rand(3, 3), [1 1 1]);
big = {
  @() densitySample(p1, 2e9), 80e9, 2
  @() ballTreeNearest(tree, zeros(3, 1), 2^31 - 1), 34e9, 2
};
for k = 1:rows(big)
  if memory < big{k, 2}
    started = tic();
    err = dt_expect_error(big{k, 1}, 'of memory at once', big{k, 3});
    assert(strcmp(err.identifier, 'densitytrees:outOfMemory'), 'memory %d: identifier %s', k, err.identifier);
    assert(toc(started) < 1, 'memory %d: the refusal took %.1f s', k, toc(started));
  end
end
% The same refusal where the process's own limit is what is short: in a child
% Octave whose address space is limited to 2 GB (ulimit -v), calls of 4.0 GB
% and 4.8 GB are refused up front, naming that limit, and a small call runs.
modules = fileparts(file_in_loadpath(['densityEvaluate.' mexext()]));
code = ['addpath(''' modules '''); p = densityBuild(0, 1, 1); tree = ballTreeBuild(rand(3, 3), [1 1 1]); ' ...
        'calls = {@() densitySample(p, 1e8), @() ballTreeNearest(tree, zeros(3, 1e4), 3e4)}; ' ...
        'for k = 1:2, try, calls{k}(); printf(''ran %d\n'', k); ' ...
        'catch err, printf(''refused %d %s: %s\n'', k, err.identifier, err.message); end, end, ' ...
        'x = densitySample(p, 1e5); printf(''small call: %d draws\n'', numel(x));'];
out = dt_child_octave(code, 'none', 'ulimit -v 2000000');
for k = 1:2
  refusal = regexp(out, sprintf('refused %d (\\S+): ([^\\n]*)', k), 'tokens', 'once');
  assert(~isempty(refusal), 'limited address space, call %d was not refused:\n%s', k, out);
  assert(strcmp(refusal{1}, 'densitytrees:outOfMemory'), 'limited address space, call %d: %s', k, refusal{1});
  assert(~isempty(strfind(refusal{2}, 'ulimit -v')), 'call %d does not name the limit: %s', k, refusal{2});
end
assert(~isempty(strfind(out, 'small call: 100000 draws')), 'the small call failed:\n%s', out);

% Variates are read only from a full double array: a "rand" of the user's that
% answers with a sparse one of the right size (no stored values) is refused.
shadow = tempname();
mkdir(shadow);
fid = fopen(fullfile(shadow, 'rand.m'), 'w');
fprintf(fid, 'function r = rand(sz)\n  r = sparse(sz(1), sz(2));\nend\n');
fclose(fid);
warning('off', 'Octave:shadowed-function');
addpath(shadow);
err = [];
try
  dt_expect_error(@() productSampleExact({p1}, 3), 'the host''s "rand" returned 1 x 4 sparse double where a 1 x 4 double array was expected');
catch err
end
rmpath(shadow);
confirm_recursive_rmdir(false, 'local');
rmdir(shadow, 's');
if ~isempty(err)
  rethrow(err);
end
disp('test_extremes: passed');
warning(warnings);
