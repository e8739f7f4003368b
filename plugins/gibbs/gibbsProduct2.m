% GIBBSPRODUCT2  Samples a product of Gaussian mixtures by Gibbs sampling.
%   [points, labels] = gibbsProduct2(densities, Np, Niter)
%
%   Draws Np samples from the product p(x) ~ p_1(x) p_2(x) ... p_Ndens(x) of
%   Gaussian kernel density estimates by Gibbs sampling over the mixture
%   labels (one kernel of each density per sample), then draws the point from
%   the product of the selected Gaussians.
%   Each iteration draws a point from the product of the selected kernels and
%   then redraws every label given that point; after the last iteration the
%   point is drawn anew from the final labels.
%   Every sample starts afresh, so the samples are independent of one another.
%
%   Inputs
%     densities  cell array of density structures (from densityBuild), all with
%                Gaussian kernels (type 0) and the same dimension D; the number
%                of densities Ndens is the number of columns of the cell array
%                (a column of cells counts as one density, its first cell)
%     Np         number of samples (truncated toward zero)
%     Niter      number of Gibbs iterations per sample (0: labels by weight alone)
%                (truncated toward zero)
%     A fourth and fifth argument are accepted and have no effect.
%
%   Outputs
%     points     D x Np double matrix, column s holding sample s
%     labels     Ndens x Np uint32 matrix: entry (j, s) is the index (from 1) of
%                the kernel of density j that sample s used, counted in the
%                order in which that density's points were given to densityBuild
%
%   Random numbers come from the host's rand and randn, so results repeat
%   under the same rand/randn state.
%
%   Threads
%     Large calls share their samples among the machine's cores; the result is
%     the same, bit for bit, on any number of threads. The number of threads
%     is the hardware concurrency, capped by the environment variable
%     DENSITYTREES_THREADS when it holds a positive integer; set it before
%     starting MATLAB or Octave (for example DENSITYTREES_THREADS=1 for one
%     thread). Small calls run on one thread.
%
%   Example
%     p1 = densityBuild([-1 0 1], [0.3 0.4 0.3], 0.5);
%     p2 = densityBuild([0.5 2], [0.5 0.5], 0.8);
%     [x, labels] = gibbsProduct2({p1, p2}, 1000, 5);
%     hist(x, 40);
%
%   See also gibbsProduct1, gibbsProductMultiscale1, gibbsProductMultiscale2, densityBuild.
