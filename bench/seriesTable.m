% SERIESTABLE  The series method's table through the Octave modules: the
% slow cases of densityEvaluate and densityGradient with 'Method', 'series',
% each beside the exact vectorised loop measured in the same run.
%   Run with the modules and the benchmark modules on the path:
%     octave-cli --eval "addpath(fullfile(pwd, 'build', 'mex')); addpath(fullfile(pwd, 'build', 'bench', 'mex')); run('bench/seriesTable.m')"
%   Set `repeats` (runs per case; times and ratios are their medians) or
%   `only` (a cell array of row names) before run() to change them, and
%   DENSITYTREES_VECTOR=avx2 in the environment to cap the vector unit.
%   Three Gaussian blobs (seriesBenchData), equal weights, Silverman's
%   bandwidth h (or 0.2 h), N = M, tol 1e-3. The threads of each row are set
%   through DENSITYTREES_THREADS (1, or all the machine's). The exact loop is
%   blockSumModule's (bench/exactLoop.h: the dispatched vectorised block sums;
%   for the gradient two passes of the vectorised gradient sums, timed as
%   twice the first) on the row's threads, timed at 5000 (10^6: 2000) evenly
%   spaced locations and scaled to all; the errors are measured there
%   (gradient: at 50 location-side entries against a plain loop written
%   here, over the bound tolGrad x the sum of the entry's absolute terms).
%   peak MB: the Octave process's peak resident memory during the call.
more off;
function resetPeak()
  % Writing 5 to clear_refs resets the process's peak resident memory (Linux).
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid >= 0, fprintf(fid, '5'); fclose(fid); end
end

function mb = peakMB()
  mb = NaN;
  text = fileread('/proc/self/status');
  t = regexp(text, 'VmHWM:\s*(\d+)', 'tokens', 'once');
  if ~isempty(t), mb = str2double(t{1}) / 1024; end
end

if ~exist('repeats', 'var'), repeats = 1; end
if ~exist('only', 'var'), only = {}; end
all = nproc();
tol = 1e-3;
% name, kind (0 evaluate, 1 position gradient, 2 bandwidth gradient), D, N, bandwidth factor, threads,
% the one-thread row it is compared with
cases = {'3-D 1e5', 0, 3, 1e5, 1, 1, 0; '3-D 1e5 0.2h', 0, 3, 1e5, 0.2, 1, 0; ...
         '3-D 1e6', 0, 3, 1e6, 1, 1, 0; '5-D 1e5', 0, 5, 1e5, 1, 1, 0; ...
         '5-D 1e5 0.2h', 0, 5, 1e5, 0.2, 1, 0; '5-D 1e6', 0, 5, 1e6, 1, 1, 0; ...
         '1-D 1e5', 0, 1, 1e5, 1, 1, 0; '2-D 1e5', 0, 2, 1e5, 1, 1, 0; ...
         'grad position 3-D 1e5', 1, 3, 1e5, 1, 1, 0; 'grad bandwidth 3-D 1e5', 2, 3, 1e5, 1, 1, 0; ...
         '3-D 1e5 all', 0, 3, 1e5, 1, all, 1; '3-D 1e6 all', 0, 3, 1e6, 1, all, 3; ...
         '5-D 1e5 all', 0, 5, 1e5, 1, all, 4; '5-D 1e6 all', 0, 5, 1e6, 1, all, 6; ...
         'grad position 3-D 1e5 all', 1, 3, 1e5, 1, all, 9};
unit = blockSumModule();
printf('series method through the modules against the exact vectorised loop of the same run\n');
printf('vector unit %s; all = %d threads; %d run(s) per case, medians\n', unit, all, repeats);
printf('%-26s %6s %3s %9s %9s %6s %8s %9s %8s %8s %8s %6s\n', 'case', 'unit', 'thr', 'series s', ...
       'exact s', 'ns/pr', 'ratio', 'relerr', 'err/bnd', 'peak MB', 'speed-up', '/thr');
oneThread = NaN(rows(cases), 1);
for c = 1:rows(cases)
  [name, kind, D, N, f, thr, ref] = cases{c, :};
  wanted = isempty(only) || any(strcmp(name, only));
  for k = 1:rows(cases)
    wanted = wanted || (cases{k, 7} == c && any(strcmp(cases{k, 1}, only)));
  end
  if ~wanted, continue; end
  setenv('DENSITYTREES_THREADS', num2str(thr));
  M = N;
  [x, y, h] = seriesBenchData(D, N, M);
  h = f * h;
  w = ones(1, N) / N;
  p = densityBuild(x, w, h .^ 2);
  locs = ballTreeBuild(y, ones(1, M) / M);
  S = 5000 - 3000 * (M >= 1e6);
  sample = round(linspace(1, M, S));
  ts = zeros(1, repeats); te = ts; relerr = 0; errbnd = 0; peak = 0;
  for r = 1:repeats
    if kind == 0
      tic; sums = blockSumModule(0, x, w, 1 ./ (2 * h .^ 2), y(:, sample), 5); te(r) = toc * M / S;
      exact = sums' / ((2 * pi) ^ (D / 2) * prod(h));
    else
      tic; [~, ~] = blockSumModule(0, x, w, 1 ./ (2 * h .^ 2), y(:, sample), 5 + kind); te(r) = 2 * toc * M / S;
    end
    resetPeak();
    tic;
    if kind == 0
      v = densityEvaluate(p, locs, tol, 'Method', 'series');
    else
      [gD, gA] = densityGradient(p, locs, 0, tol, {'position', 'bandwidth'}{kind}, 'Method', 'series');
    end
    ts(r) = toc;
    peak = max(peak, peakMB());
    if kind == 0
      e = abs(v(sample) - exact);
      relerr = max(relerr, max(e ./ exact));
      errbnd = max(errbnd, max(e ./ (tol * exact)));
    else
      % The location side: u_i / p_i sum_j w_j K_ij q_ijd, q the kernel's derivative over the kernel.
      v2 = h .^ 2;
      for s = sample(1:S / 50:end)
        dlt = y(:, s) - x;
        K = w .* exp(-sum(dlt .^ 2 ./ (2 * v2), 1));
        if kind == 1
          q = -dlt ./ v2;
        else
          q = -(dlt .^ 2 ./ v2 - 1) ./ (2 * v2);
        end
        terms = (1 / M) * q .* K / sum(K);
        e = abs(gA(:, s) - sum(terms, 2));
        errbnd = max(errbnd, max(e ./ (tol * sum(abs(terms), 2))));
        relerr = max(relerr, max(e ./ abs(sum(terms, 2))));
      end
    end
  end
  series = median(ts); exactTime = median(te);
  if thr == 1, oneThread(c) = series; end
  speed = ''; per = '';
  if ref > 0 && ~isnan(oneThread(ref))
    speed = sprintf('%.2f', oneThread(ref) / series); per = sprintf('%.2f', oneThread(ref) / series / thr);
  end
  printf('%-26s %6s %3d %9.3f %8.1f~ %6.2f %8.2f %9.2e %8.3f %8.0f %8s %6s\n', name, unit, thr, series, ...
         exactTime, exactTime / (N * M) * 1e9, median(te ./ ts), relerr, errbnd, peak, speed, per);
  fflush(stdout);
end
unsetenv('DENSITYTREES_THREADS');

