#include "treecore/series/DensitySetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/ContentKey.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace series {

namespace {

using index = BallTree::index;

// Density nodes of MOMENT_MIN to MOMENT_MAX points bound their far field's
// truncation from their points' distances rather than from their radius
// (larger nodes are rarely expanded, and would cost a pass over many points).
constexpr index MOMENT_MIN = 16;
constexpr index MOMENT_MAX = 8192;

// The per-point layout: each weight over its kernel's width with per-point
// bandwidths, so that every sum is sum_j w_j K_j with the unnormalised K of
// the direct sums.
template <class Kernel>
std::vector<double> sumWeights(const BallTreeDensity& dens, unsigned threads) {
  const index N = dens.N, D = dens.D;
  std::vector<double> pw(N);
  const bool perPoint = dens.variableBandwidth != 0;
  parallel::forRange(N, 1 << 15, threads, [&](size_t b, size_t e) {
    for (index j = index(b); j < index(e); ++j) {
      const index leaf = N + j;
      double w = dens.weights[leaf];
      if (perPoint) {
        const double* h = dens.bandwidthMaxOf(leaf);
        for (index d = 0; d < D; ++d) w /= Kernel::width(h[d]);
      }
      pw[j] = w;
    }
  });
  return pw;
}

std::vector<double> weightsOf(const BallTreeDensity& dens, unsigned threads) {
  std::vector<double> pw;
  kernels::withKernel(dens.type, [&](auto kernel) { pw = sumWeights<decltype(kernel)>(dens, threads); });
  return pw;
}

}  // namespace

unsigned DensitySetup::maxOrderFor(unsigned D) {
  // Beyond these the terms grow faster than a direct sum could cost.
  static const unsigned orders[] = {0, 32, 24, 16, 12, 10, 8};
  return D < 7 ? orders[D] : 6;
}

DensitySetup::DensitySetup(const BallTreeDensity& dens, unsigned threads)
    : type(dens.type),
      D(dens.D),
      N(dens.N),
      perPoint(dens.variableBandwidth != 0),
      node(dens, weightsOf(dens, threads), threads) {
  kernels::withKernel(type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    Z = Kernel::normalisation(dens);
    // Scales of the direct sums: one per dimension, or one per point.
    if (perPoint) {
      pscale.resize(size_t(D) * N);
      for (index j = 0; j < N; ++j) {
        const double* h = dens.bandwidthMaxOf(N + j);
        for (index d = 0; d < D; ++d) pscale[size_t(d) * N + j] = Kernel::sumScale(h[d]);
      }
    } else {
      pscale.resize(D);
      for (index d = 0; d < D; ++d) pscale[d] = Kernel::sumScale(dens.bandwidthMax[d]);
    }
    // Node sizes are measured in kernel widths (the widest, with per-point
    // bandwidths).
    widthScale.resize(D);
    const double* hroot = dens.bandwidthMaxOf(0);
    for (index d = 0; d < D; ++d) {
      const double width = Kernel::width(hroot[d]);
      widthScale[d] = width > 0 ? 1.0 / width : 1.0;
    }
    if (!perPoint && Kernel::convexBounds) node.computeSpreads(dens);
    if (Kernel::momentSums && !perPoint && D > 0 && D <= POLY_MAX_DIM) {
      h2.resize(D);
      bool usable = true;
      for (index d = 0; d < D; ++d) {
        const double h = dens.bandwidthMax[d];
        usable = usable && h > 0 && std::isfinite(h);
        h2[d] = h * h;
      }
      if (usable) {
        em.reset(new EpanechnikovMoments(D));
        node.usePolynomials(dens, *em);
      }
    }
    if (Kernel::expansions && !perPoint && D > 0 && D <= SERIES_MAX_DIM) {
      useSeries = true;
      invs.resize(D);
      for (index d = 0; d < D; ++d) {
        const double v = dens.bandwidthMax[d];
        if (!(v > 0) || !std::isfinite(v)) useSeries = false;
        invs[d] = 1.0 / std::sqrt(2 * v);
      }
    }
  });
  for (const double w : node.w) nonNegative = nonNegative && w >= 0;
  if (!useSeries) return;
  gs.reset(new GaussSeries(D, maxOrderFor(D)));
  node.scaleCoordinates(invs.data());
  node.useSeries(dens, *gs, gs->maxOrder(), false, MOMENT_MIN, MOMENT_MAX);
  // The weights as floats over a common factor, the largest |weight|.
  double wmax = 0.0, wmin = INFINITY;
  for (const double a : node.wAbs)
    if (a > 0) {
      wmax = std::max(wmax, a);
      wmin = std::min(wmin, a);
    }
  if (!(wmax > 0) || !std::isfinite(wmax)) return;
  floatsUsable = true;
  floatScale = wmax;
  floatLogSpan = std::log(wmax / wmin) * (1 + 1e-12) + 1e-12;
  pwFloat.resize(N);
  for (index j = 0; j < N; ++j) pwFloat[j] = float(node.w[j] / wmax);
}

size_t DensitySetup::bytes() const {
  size_t b = sizeof(*this) + node.bytes() +
             sizeof(double) * (pscale.size() + widthScale.size() + invs.size()) +
             sizeof(float) * pwFloat.size();
  return b;
}

SetupKey setupKey(const BallTreeDensity& dens, unsigned threads) {
  // What a set-up is made from, and no more: every node's centre (the leaves'
  // are the points), the leaves' weights, the internal nodes' links and
  // leaf ranges, and the bandwidths (the shared one, or the per-point
  // bandwidths' largest of every node). The rest of the structure is read
  // from the call's own view.
  const size_t N = dens.N, D = dens.D;
  return contentkey::of({dens.D ^ (uint64_t(dens.N) << 32), dens.type, uint64_t(dens.variableBandwidth)},
                        {
                            {dens.centers, sizeof(double) * D * 2 * N},
                            {dens.weights + N, sizeof(double) * N},
                            {dens.leftch, sizeof(index) * N},
                            {dens.rightch, sizeof(index) * N},
                            {dens.lower, sizeof(index) * N},
                            {dens.upper, sizeof(index) * N},
                            {dens.bandwidthMax, sizeof(double) * D * (dens.variableBandwidth ? 2 * N : 1)},
                        },
                        threads);
}

namespace {

// The machine's physical memory, and what of it is free now.
uint64_t physicalMemory() {
#if defined(__unix__) || defined(__APPLE__)
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return uint64_t(pages) * uint64_t(pageSize);
#endif
  return uint64_t(4) << 30;
}
// Free now: on Linux the memory available for new allocations without
// swapping ("MemAvailable:", free pages and the page cache the kernel gives
// back); only the free pages where that line is missing. A machine whose
// cache fills most of its memory (after reading large files) still has room.
uint64_t freeMemory() {
#if defined(__linux__)
  {
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (info != nullptr) {
      char line[256];
      unsigned long long kB = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, info) != nullptr)
        found = std::sscanf(line, "MemAvailable: %llu kB", &kB) == 1;
      std::fclose(info);
      if (found) return uint64_t(kB) * 1024;
    }
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return uint64_t(pages) * uint64_t(pageSize);
#endif
  return physicalMemory();
}

// The kept set-ups, most recently used first.
struct Kept {
  SetupKey key;
  std::shared_ptr<const DensitySetup> setup;
  size_t bytes;
};

struct Cache {
  std::mutex lock;
  std::list<Kept> entries;
  uint64_t hits = 0, misses = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const DensitySetup> acquire(const BallTreeDensity& density, unsigned threads, bool keep) {
  if (!keep) return std::make_shared<const DensitySetup>(density, threads);
  const SetupKey key = setupKey(density, threads);
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> hold(c.lock);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
      if (it->key == key) {
        c.entries.splice(c.entries.begin(), c.entries, it);
        ++c.hits;
        return it->setup;
      }
    ++c.misses;
  }
  // Made outside the lock: another call may make the same set-up meanwhile,
  // and the later one to finish replaces the earlier in the cache.
  auto setup = std::make_shared<const DensitySetup>(density, threads);
  // Kept only while the machine has room: each process (a cluster's
  // workers are several) keeps what fits in half the memory free now.
  const size_t bytes = setup->bytes();
  const uint64_t budget = physicalMemory() / 4;
  if (bytes > budget || bytes > freeMemory() / 2) return setup;
  std::lock_guard<std::mutex> hold(c.lock);
  c.entries.remove_if([&](const Kept& k) { return k.key == key; });
  c.entries.push_front({key, setup, bytes});
  size_t total = 0, count = 0;
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    total += it->bytes;
    ++count;
    if (count > MAX_KEPT || total > budget) {
      total -= it->bytes;
      --count;
      it = c.entries.erase(it);
    } else {
      ++it;
    }
  }
  return setup;
}

void clearSetups() {
  Cache& c = cache();
  std::list<Kept> gone;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    gone.swap(c.entries);
  }
}

KeptSetups keptSetups() {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  KeptSetups k;
  for (const Kept& e : c.entries) {
    ++k.count;
    k.bytes += e.bytes;
  }
  k.hits = c.hits;
  k.misses = c.misses;
  return k;
}

}  // namespace series
