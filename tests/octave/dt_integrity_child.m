function dt_integrity_child(what)
% DT_INTEGRITY_CHILD  The parts of test_integrity that run in a child Octave:
%   'chain'      a density of 10^5 points relinked into a chain (node i holds
%                leaf N+i and node i+1), with boxes, weights, means and
%                bandwidths recomputed to match, through every plug-in that
%                walks trees (but entropyDirection, which Octave cannot
%                hand a density object): each must refuse it;
%   'interrupt'  a long productSampleExact, interrupted by the parent with
%                SIGINT, then a short call.
  rand('seed', 15); randn('seed', 15);
  switch what
    case 'chain'
      N = 1e5;
      d = densityBuild(rand(1, N), ones(1, N) / N, 0.01);
      i = 0:N - 2;
      d.leftch(i + 1) = uint32(N + i);
      d.rightch(i + 1) = uint32(i + 1);
      d.rightch(N - 1) = uint32(2 * N - 1);
      d.lower(i + 1) = uint32(N + i);
      d.upper(i + 1) = uint32(2 * N - 1);
      c = d.centers; r = d.ranges; w = d.weights; m = d.means; h = d.bandwidth;
      for n = N - 1:-1:1                      % node n - 1, bottom up
        L = double(d.leftch(n)) + 1;
        R = double(d.rightch(n)) + 1;
        lo = min(c(L) - r(L), c(R) - r(R));
        hi = max(c(L) + r(L), c(R) + r(R));
        c(n) = (hi + lo) / 2;
        r(n) = (hi - lo) / 2;
        w(n) = w(L) + w(R);
        s = w(L) + w(R) + 2^-52;
        m(n) = w(L) / s * m(L) + w(R) / s * m(R);
        h(n) = w(L) / s * (h(L) + m(L)^2) + w(R) / s * (h(R) + m(R)^2) - m(n)^2;
      end
      d.centers = c; d.ranges = r; d.weights = w; d.means = m; d.bandwidth = h;
      p = densityBuild(rand(1, 50), ones(1, 50) / 50, 0.1);
      % entropyDirection takes only objects of a class Octave does not hand
      % to modules; every other plug-in that walks trees, with its outputs.
      calls = {
        @() densityEvaluate(d, 1e-3),                      1
        @() densityEvaluate(p, d, 1e-3),                   1
        @() densityGradient(d, 1e-3, 1e-3, 'position'),    2
        @() gibbsProduct1({d, p}, 10, 1),                  2
        @() gibbsProduct2({d, p}, 10, 1),                  2
        @() gibbsProductMultiscale1({d, p}, 10, 1),        2
        @() gibbsProductMultiscale2({d, p}, 10, 1),        2
        @() squaredDifferenceIntegral(d, d, 1e-3),         1
        @() productSampleEpsilon({d, p}, 10, 1e-3),        2
        @() productSampleExact({d, p}, 10),                2
        @() ballTreeNearest(d, [0 0.5], 3),                2
      };
      refused = 0;
      for k = 1:rows(calls)
        try
          outs = cell(1, calls{k, 2});
          [outs{:}] = calls{k, 1}();
          printf('call %d accepted the chain\n', k);
          exit(1);
        catch err
          if strcmp(err.identifier, 'densitytrees:badInput') && ~isempty(strfind(err.message, 'in half'))
            refused = refused + 1;
          else
            printf('call %d: %s (%s)\n', k, err.message, err.identifier);
          end
        end
      end
      printf('chain refused by %d calls\n', refused);
    case 'interrupt'
      ps = cell(1, 10);
      for k = 1:10
        ps{k} = densityBuild(randn(1, 8), ones(1, 8) / 8, 0.5);
      end
      printf('started\n');
      fflush(stdout);
      try
        productSampleExact(ps, 10);
        printf('the long call finished\n');
      catch err
        printf('caught %s: %s\n', err.identifier, err.message);
      end
      x = densityEvaluate(ps{1}, 1e-3);
      printf('next call fine: %d values\n', numel(x));
  end
end
