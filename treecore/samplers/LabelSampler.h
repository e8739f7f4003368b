// Working state and label operations shared by the Gibbs product samplers.
//
// The samplers draw points from the product of Ndens Gaussian mixtures, each a
// density tree. The product is a mixture over label tuples (one node of each
// tree); a Gibbs sampler over the tuple settles the labels and the point is
// then drawn from the product of the selected Gaussians.
//
// All randomness comes from two caller-owned blocks, uniform (0, 1) and
// standard normal variates, read strictly in order through the cursors randU
// and randN; nothing here generates random numbers or checks block lengths.
//
// The state holds views of the caller's densities and pointers into the
// caller's outputs and variate blocks; all of them must outlive the sampler.
// Scratch arrays are allocated once, in the constructor, and reused for every
// sample, so no sampling loop allocates.
//
// Every sample starts afresh and reads a fixed number of variates of each
// block, so sample s reads its own slice at s times that number: samples can
// be drawn in parallel, in contiguous chunks, each chunk with its own state,
// and give the same bits as one sweep over all of them (drawSamples).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/BallTreeDensity.h"

namespace gibbs {

using index = BallTree::index;

// The candidates of a single-scale draw: the N leaves of a density, in slot order.
struct LeafRange {
  index first;
  index operator()(index k) const { return first + k; }
};

// The candidates of a multiscale draw: the nodes of one level list, in list order.
struct NodeList {
  const index* nodes;
  index operator()(index k) const { return nodes[k]; }
};

// The largest N among the densities (0 when there are none).
index largestN(index Ndens, const BallTreeDensity* densities);

// The dimension of the first density (0 when there are none).
inline index dimensionOf(index Ndens, const BallTreeDensity* densities) {
  return Ndens > 0 ? densities[0].D : 0;
}

// The sum of N over the densities.
double totalN(index Ndens, const BallTreeDensity* densities);

// What one sample reads from each variate block.
struct SampleSlice {
  size_t uniforms, normals;
};

// A density's weights relative to their sum, as the draws take them:
// relative(w) = scale w / total. Weights that sum to 1 (to rounding) are
// taken as they are (scale = total = 1, the same bits); a sum that overflows
// is taken of the weights scaled by a power of two. The draws then depend on the
// weights' proportions alone, not on their scale.
struct WeightShare {
  double scale = 1, total = 1;
  double relative(double w) const { return scale * w / total; }
};
WeightShare weightShareOf(const BallTreeDensity& density);

class LabelSampler {
 public:
  // densities: Ndens Gaussian density trees of one dimension (the first one's D).
  // points: D x Np output, labels: Ndens x Np output, both column-major.
  // conditional: also allocate Calmost and Malmost (the gibbs1 sweeps need them).
  LabelSampler(index Ndens, const BallTreeDensity* densities, double* points, index* labels,
               const double* uniforms, const double* normals, bool conditional);

  // Columns j of particles and variance from the node ind[j] of density j.
  void calcIndices();
  // Draws y (Ndim values) from the product of the selected components; reads Ndim normals.
  void samplePoint(double* y);
  // Column of the current sample in the label output: 1-based input index of
  // each density's selected kernel.
  void writeLabels();
  // Moves the output cursors to the next sample's columns.
  void nextSample();
  // Runs drawOne() for each of Np samples, moving to the next sample's
  // columns after each; stops early when a stop is requested.
  template <class DrawOne>
  void eachSample(index Np, const DrawOne& drawOne) {
    for (index s = 0; s < Np && !parallel::stopRequested(); ++s) {
      drawOne();
      nextSample();
    }
  }
  // The end of a sample that is drawn from its final labels: writes them and
  // draws the point (Ndim normals).
  void writeLabelsAndPoint() {
    writeLabels();
    samplePoint(newPoints);
  }
  // Puts every cursor at sample s: its output columns and, with `slice` read
  // per sample, its slices of the variate blocks.
  void startAt(size_t s, const SampleSlice& slice);

  index Ndens;                      // number of densities in the product
  index Ndim;                       // dimension, from the first density
  const BallTreeDensity* trees;     // the densities, in the caller's order
  index maxN;                       // largest N among the densities
  std::vector<index> ind;           // current label (node index) of each density
  std::vector<double> particles;    // Ndim x Ndens: mean column of each selected node
  std::vector<double> variance;     // Ndim x Ndens: variance column of each selected node
  std::vector<double> Calmost;      // Ndim: variance of the product of all selected but one
  std::vector<double> Malmost;      // Ndim: mean of that product
  std::vector<double> p;            // maxN: candidate values, then their running sums
  std::vector<WeightShare> shares;  // Ndens: each density's weights relative to their sum
  const double* randU;              // next uniform variate
  const double* randN;              // next normal variate
  double* newPoints;                // column of the sample being drawn
  index* newIndices;                // label column of the sample being drawn
  // The start of the outputs and of the variate blocks, for startAt.
  double* const points0;
  index* const labels0;
  const double* const uniforms0;
  const double* const normals0;

 protected:
  // Variance C and mean M, in dimension d, of the product of the selected
  // Gaussians of every density except `skip` (skip = Ndens: all of them).
  void productExcept(index skip, index d, double& C, double& M) const;

  // The cumulative draw over n >= 1 candidates with values p[0 .. n-1]: turns
  // them into running sums and picks the first candidate whose sum reaches
  // the next uniform, the last one when none does (also when the sums are not
  // numbers). Always consumes one uniform; with one candidate it is not read.
  template <class Candidates>
  index cumulativeDraw(const Candidates& c, index n);

  // Label of density i drawn from the candidate weights alone.
  template <class Candidates>
  void drawByWeight(index i, const Candidates& c, index n);
  // Label of density i drawn with values exp(-e / 2) w, e = exponent(node),
  // normalised by their total.
  template <class Candidates, class Exponent>
  void drawByExponent(index i, const Candidates& c, index n, const Exponent& exponent);
  // Label of density a drawn from its conditional given the other labels, and
  // its columns of particles and variance refreshed.
  template <class Candidates>
  void drawGivenOthers(index a, const Candidates& c, index n);
  // Label of density i drawn from its conditional given the point x (the
  // columns of particles and variance are left to the caller).
  template <class Candidates>
  void drawGivenPoint(index i, const double* x, const Candidates& c, index n);

 private:
  void selectColumn(index j);

  // ln t for dimension d, reusing the last value computed for that dimension
  // when t is the same: candidates that share a bandwidth (every leaf of a
  // density with one shared bandwidth) then cost one logarithm per draw
  // instead of one per candidate, with identical results.
  double logOf(size_t d, double t) {
    if (!(t == logKey[d])) {
      logKey[d] = t;
      logValue[d] = std::log(t);
    }
    return logValue[d];
  }
  std::vector<double> logKey, logValue;  // Ndim each
};

// Work below which a chunk of samples is not worth a thread of its own, in
// candidate terms (one candidate of one density in one dimension, a few
// nanoseconds); starting and joining a thread costs some tens of microseconds.
constexpr double MIN_CHUNK_WORK = 2e5;

// Draws Np samples, each costing about sampleWork candidate terms and reading
// `slice`, over up to `threads` threads: the samples are split into
// contiguous chunks, one state per chunk made by make() on the calling thread
// before any worker starts, and each chunk runs sweep(state, count) from its
// first sample. Calls too small for two chunks run on the calling thread.
template <class Sampler, class Make, class Sweep>
void drawSamples(index Np, unsigned threads, double sampleWork, const SampleSlice& slice, const Make& make,
                 const Sweep& sweep) {
  const size_t chunks = parallel::chunkCount(Np, parallel::grainFor(sampleWork, MIN_CHUNK_WORK), threads);
  if (chunks <= 1) {
    Sampler state = make();
    sweep(state, Np);
    return;
  }
  std::vector<parallel::PerThread<Sampler>> states;
  states.reserve(chunks);
  for (size_t c = 0; c < chunks; ++c) states.emplace_back(make());
  parallel::forChunks(Np, chunks, [&](size_t c, size_t begin, size_t end) {
    Sampler& state = states[c].value;
    state.startAt(begin, slice);
    sweep(state, index(end - begin));
  });
}

// The iterations of gibbs1 at one set of candidates: Niter sweeps, each
// redrawing every density's label in turn given the others'
// (Sampler::sampleIndex). A lone density has no others and is not swept.
template <class Sampler>
void sweepGivenOthers(Sampler& sampler, index Niter) {
  if (sampler.Ndens < 2) return;
  // A stop is asked for between iterations too: one iteration over large
  // densities takes milliseconds, a sample of many iterations seconds.
  for (index it = 0; it < Niter && !parallel::stopRequested(); ++it)
    for (index a = 0; a < sampler.Ndens; ++a) sampler.sampleIndex(a);
}

template <class Candidates>
index LabelSampler::cumulativeDraw(const Candidates& c, index n) {
  for (index k = 1; k < n; ++k) p[k] += p[k - 1];
  const double* u = randU++;
  if (n == 1) return c(0);
  for (index k = 0; k + 1 < n; ++k)
    if (*u <= p[k]) return c(k);
  return c(n - 1);
}

template <class Candidates>
void LabelSampler::drawByWeight(index i, const Candidates& c, index n) {
  const double* w = trees[i].weights;
  const WeightShare share = shares[i];
  for (index k = 0; k < n; ++k) p[k] = share.relative(w[c(k)]);
  ind[i] = cumulativeDraw(c, n);
}

template <class Candidates, class Exponent>
void LabelSampler::drawByExponent(index i, const Candidates& c, index n, const Exponent& exponent) {
  const BallTreeDensity& tree = trees[i];
  const WeightShare share = shares[i];
  double T = 0;
  for (index k = 0; k < n; ++k) {
    const index node = c(k);
    p[k] = std::exp(-0.5 * exponent(node)) * share.relative(tree.weights[node]);
    T += p[k];
  }
  for (index k = 0; k < n; ++k) p[k] /= T;
  ind[i] = cumulativeDraw(c, n);
}

template <class Candidates>
void LabelSampler::drawGivenOthers(index a, const Candidates& c, index n) {
  const size_t D = Ndim;
  for (index d = 0; d < Ndim; ++d) productExcept(a, d, Calmost[d], Malmost[d]);
  const BallTreeDensity& tree = trees[a];
  // The leaf mean's Gaussian log-density under the product of the others
  // (variances add), less constants: sum of (mu - M)^2 / t + ln t.
  drawByExponent(a, c, n, [&](index node) {
    const double* mu = tree.means + node * D;
    const double* v = tree.bandwidth + node * D;
    double e = 0;
    for (size_t d = 0; d < D; ++d) {
      const double t = v[d] + Calmost[d];
      const double diff = mu[d] - Malmost[d];
      e += diff * diff / t + logOf(d, t);
    }
    return e;
  });
  selectColumn(a);
}

template <class Candidates>
void LabelSampler::drawGivenPoint(index i, const double* x, const Candidates& c, index n) {
  const size_t D = Ndim;
  const BallTreeDensity& tree = trees[i];
  drawByExponent(i, c, n, [&](index node) {
    const double* mu = tree.means + node * D;
    const double* v = tree.bandwidth + node * D;
    double e = 0;
    for (size_t d = 0; d < D; ++d) {
      const double diff = x[d] - mu[d];
      e += diff * diff / v[d] + logOf(d, v[d]);
    }
    return e;
  });
}

}  // namespace gibbs
