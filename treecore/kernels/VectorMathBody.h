// The loops of one instruction set. VectorMath.cpp includes this file once per target, inside that
// target's namespace and compile options, with DT_VM_WIDTH set to the doubles per vector; there is
// deliberately no include guard.
//
// Every lane runs the same operations in the same order whatever the width. A multiply-add is written
// as fmadd: one rounding where the target has FMA (DT_VM_FMA), a rounded product and a rounded sum
// where it has not. Every other product that feeds an addition passes through `rounded` first, which
// keeps the compiler from fusing the two on its own; so each target's results are fixed by this
// source, whatever the compiler's contraction setting, and the targets with FMA agree bit for bit.

using Vd = double __attribute__((vector_size(8 * DT_VM_WIDTH)));
using Vu = unsigned long long __attribute__((vector_size(8 * DT_VM_WIDTH)));
constexpr std::size_t W = DT_VM_WIDTH;

// Every lane x, and lanes read from memory, for vectors V of elements T.
template <class V, class T>
DT_VM_INLINE V splatOf(T x) {
  V v;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(T); ++l) v[l] = x;
  return v;
}
template <class V, class T>
DT_VM_INLINE V loadOf(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
DT_VM_INLINE Vd splat(double x) { return splatOf<Vd>(x); }
DT_VM_INLINE Vd loadu(const double* p) { return loadOf<Vd>(p); }
DT_VM_INLINE void storeu(double* p, Vd v) { std::memcpy(p, &v, sizeof v); }

// The product a * b, rounded on its own before any addition uses it.
DT_VM_INLINE Vd rounded(Vd p) {
  DT_VM_OPAQUE(p);
  return p;
}
DT_VM_INLINE Vd mul(Vd a, Vd b) { return rounded(a * b); }
// a * b + c.
DT_VM_INLINE Vd fmadd(Vd a, Vd b, Vd c) {
#ifdef DT_VM_FMA
  return DT_VM_FMA(a, b, c);
#else
  return mul(a, b) + c;
#endif
}
// The same bits read as the other type.
DT_VM_INLINE Vu bits(Vd x) { return (Vu)x; }
DT_VM_INLINE Vd fromBits(Vu x) { return (Vd)x; }

// exp on every lane. x = k ln2 + r with k the nearest integer to x / ln2 (found by adding and
// subtracting 1.5 * 2^52) and |r| <= ln2 / 2 + tiny, r exact up to the low half of ln2 (Cody-Waite);
// exp(r) = 1 + (r + r^2 p(r)) with p a degree-10 fit of (exp(r) - 1 - r) / r^2 of error 1.4e-18;
// then 2^k applied as two factors 2^k1 2^k2, k1 + k2 = k, each a normal double, so that results near
// overflow stay finite and those below the normal range round once (gradual underflow). Arguments are
// clamped to 710 above, where exp is +inf; below -745.14 exp rounds to 0, which those lanes give
// without the arithmetic: their last product would be a subnormal underflowing to 0, which the
// processor takes several times as long for (far-apart pairs at small bandwidths are mostly such).
// A NaN passes both tests and gives NaN.
DT_VM_INLINE Vd expLanes(Vd x) {
  const Vd hi = splat(710.0), cut = splat(-745.14), zero = splat(0.0);
  const auto under = x < cut;
  x = x > hi ? hi : x;
  x = under ? zero : x;
  const Vd shift = splat(0x1.8p52);
  const Vd t = fmadd(x, splat(0x1.71547652b82fep+0), shift);  // x / ln2 + 1.5 * 2^52, rounded to integer
  const Vd k = t - shift;
  const Vd r = fmadd(-k, splat(0x1.a39ef35793c76p-33), fmadd(-k, splat(0x1.62e42fee00000p-1), x));
  Vd p = splat(0x1.1f730349868cep-29);
  p = fmadd(p, r, splat(0x1.af4de97ca4194p-26));
  p = fmadd(p, r, splat(0x1.27e4db646b17ep-22));
  p = fmadd(p, r, splat(0x1.71de0231960ebp-19));
  p = fmadd(p, r, splat(0x1.a01a01a6d889cp-16));
  p = fmadd(p, r, splat(0x1.a01a01abe7fe1p-13));
  p = fmadd(p, r, splat(0x1.6c16c16c162d4p-10));
  p = fmadd(p, r, splat(0x1.11111111100dcp-7));
  p = fmadd(p, r, splat(0x1.5555555555556p-5));
  p = fmadd(p, r, splat(0x1.5555555555557p-3));
  p = fmadd(p, r, splat(0.5));
  const Vd y = 1.0 + fmadd(r * r, p, r);
  // The low bits of t hold k; kb = k + 2048 > 0 after the cut, h = k1 + 1024.
  const Vu kb = bits(t) - 0x4338000000000000ull + 2048u;
  const Vu h = kb >> 1;
  const Vu e1 = (h - 1u) << 52, e2 = (kb - h - 1u) << 52;  // biased exponents k1 + 1023, k2 + 1023
  const Vd value = (y * fromBits(e1)) * fromBits(e2);
  return under ? zero : value;
}

void vexpLoop(const double* x, double* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    const Vd a = expLanes(loadu(x + i)), b = expLanes(loadu(x + i + W));
    storeu(y + i, a);
    storeu(y + i + W, b);
  }
  for (; i + W <= n; i += W) storeu(y + i, expLanes(loadu(x + i)));
  if (i < n) {
    double buf[W] = {};
    for (std::size_t l = 0; l < n - i; ++l) buf[l] = x[i + l];
    storeu(buf, expLanes(loadu(buf)));
    for (std::size_t l = 0; l < n - i; ++l) y[i + l] = buf[l];
  }
}

// The arguments of one block sum.
struct BlockArgs {
  std::size_t D;
  const double* pts;
  std::size_t ptsStride;
  const double* w;
  std::size_t nPts;
  const double* scale;
  std::size_t scaleStride;
  const double* loc;
  std::size_t locStride;
  std::size_t nLoc;
  double* sums;
};

// Each kernel as a state per lane: first() with the coordinate difference t and the scale s of
// dimension 0, add() for each further dimension, value() at the end (with no dimension: start()).
struct GaussianKernel {
  Vd a;
  DT_VM_INLINE void start() { a = splat(0.0); }
  DT_VM_INLINE void first(Vd t, Vd s) { a = (t * t) * s; }
  DT_VM_INLINE void add(Vd t, Vd s) { a = fmadd(t * t, s, a); }
  DT_VM_INLINE Vd value() const { return expLanes(-a); }
};
struct LaplacianKernel {
  Vd a;
  DT_VM_INLINE void start() { a = splat(0.0); }
  DT_VM_INLINE void first(Vd t, Vd s) { a = magnitude(t) * s; }
  DT_VM_INLINE void add(Vd t, Vd s) { a = fmadd(magnitude(t), s, a); }
  static DT_VM_INLINE Vd magnitude(Vd t) { return fromBits(bits(t) & 0x7fffffffffffffffull); }
  DT_VM_INLINE Vd value() const { return expLanes(-a); }
};
struct EpanechnikovKernel {
  Vd k;
  DT_VM_INLINE void start() { k = splat(1.0); }
  DT_VM_INLINE void first(Vd t, Vd s) { k = factor(t, s); }
  DT_VM_INLINE void add(Vd t, Vd s) { k = k * factor(t, s); }
  static DT_VM_INLINE Vd factor(Vd t, Vd s) {
    const Vd f = fmadd(-(t * t), s, splat(1.0)), zero = splat(0.0);
    return f < zero ? zero : f;
  }
  DT_VM_INLINE Vd value() const { return k; }
};

// Kahan's compensated sum: c carries the low part lost by the last addition, with its sign flipped.
DT_VM_INLINE void compensatedAdd(Vd& s, Vd& c, Vd term) {
  const Vd y = term - c;
  const Vd next = s + y;
  c = (next - s) - y;
  s = next;
}

// Locations a block processes at once in V vectors, points per tile (the tile's coordinates stay in
// the second-level cache while every location block of a super-block passes over them), locations per
// super-block (their running sums wait on the stack between tiles).
constexpr std::size_t kTilePoints = 2048;
constexpr std::size_t kSuperBlock = 256;

// Coordinate d of the location block at i: V vectors. A partial block (rem < W locations, V = 1)
// repeats its last location in the spare lanes.
template <std::size_t V>
DT_VM_INLINE void loadLocations(const BlockArgs& a, std::size_t d, std::size_t i, std::size_t rem, Vd* out) {
  const double* row = a.loc + d * a.locStride + i;
  if (V == 1 && rem < W) {
    double buf[W];
    for (std::size_t l = 0; l < W; ++l) buf[l] = row[l < rem ? l : rem - 1];
    out[0] = loadu(buf);
  } else {
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) out[v] = loadu(row + v * W);
  }
}

// The kernel between point j and each of the block's V location vectors.
template <class Kernel, bool PerPoint, std::size_t V>
DT_VM_INLINE void kernelAt(const BlockArgs& a, std::size_t i, std::size_t rem, std::size_t j, Kernel* k) {
  if (a.D == 0) {
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) k[v].start();
  }
  for (std::size_t d = 0; d < a.D; ++d) {
    const Vd y = splat(a.pts[d * a.ptsStride + j]);
    const Vd sd = splat(PerPoint ? a.scale[d * a.scaleStride + j] : a.scale[d]);
    Vd xd[V];
    loadLocations<V>(a, d, i, rem, xd);
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) {
      if (d == 0)
        k[v].first(xd[v] - y, sd);
      else
        k[v].add(xd[v] - y, sd);
    }
  }
}

// Points [j0, j1) against the locations of one block, from i on: V * W of them, or rem < W when V is 1.
// s and c are the block's running sums and compensations, V * W doubles each.
template <class Kernel, bool PerPoint, std::size_t V>
DT_VM_INLINE void locationBlock(const BlockArgs& a, std::size_t i, std::size_t rem, std::size_t j0,
                                std::size_t j1, double* sBlock, double* cBlock) {
  Vd s[V], c[V];
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) {
    s[v] = loadu(sBlock + v * W);
    c[v] = loadu(cBlock + v * W);
  }
  for (std::size_t j = j0; j < j1; ++j) {
    Kernel k[V];
    kernelAt<Kernel, PerPoint, V>(a, i, rem, j, k);
    const Vd wj = splat(a.w[j]);
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) compensatedAdd(s[v], c[v], mul(wj, k[v].value()));
  }
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) {
    storeu(sBlock + v * W, s[v]);
    storeu(cBlock + v * W, c[v]);
  }
}

// Vectors per full location block.
constexpr std::size_t kBlockVectors = DT_VM_BLOCK_VECTORS;

// The last, partial block of a super-block: its locations copied once into rows of W, the spare
// lanes repeating the last location, so that the loop over the points reads whole vectors. Beyond
// kTailDims dimensions the block is read lane by lane instead.
constexpr std::size_t kTailDims = 32;

struct TailBlock {
  double rows[kTailDims * W];
  BlockArgs args;
  bool copied;

  TailBlock(const BlockArgs& a, std::size_t i, std::size_t rem) : args(a), copied(a.D <= kTailDims) {
    if (!copied) return;
    for (std::size_t d = 0; d < a.D; ++d)
      for (std::size_t l = 0; l < W; ++l)
        rows[d * W + l] = a.loc[d * a.locStride + i + (l < rem ? l : rem - 1)];
    args.loc = rows;
    args.locStride = W;
  }
};

// Every location against every point, a super-block of locations at a time; each(args, i, rem, j0,
// j1, offset) runs one location block (rem locations from i, offset within the super-block) over the
// points [j0, j1).
template <class Each>
DT_VM_INLINE void superBlockPass(const BlockArgs& a, std::size_t sb, std::size_t n, Each each) {
  constexpr std::size_t VW = kBlockVectors * W;
  const std::size_t full = n / W * W;
  TailBlock tail(a, sb + full, n - full);
  for (std::size_t j0 = 0; j0 < a.nPts; j0 += kTilePoints) {
    const std::size_t j1 = a.nPts - j0 < kTilePoints ? a.nPts : j0 + kTilePoints;
    std::size_t i = 0;
    for (; i + VW <= n; i += VW)
      each(std::integral_constant<std::size_t, kBlockVectors>(), a, sb + i, VW, j0, j1, i);
    for (; i + W <= n; i += W) each(std::integral_constant<std::size_t, 1>(), a, sb + i, W, j0, j1, i);
    if (i < n) {
      if (tail.copied)
        each(std::integral_constant<std::size_t, 1>(), tail.args, 0, W, j0, j1, i);
      else
        each(std::integral_constant<std::size_t, 1>(), a, sb + i, n - i, j0, j1, i);
    }
  }
}

template <class Kernel, bool PerPoint>
void blockSumShaped(const BlockArgs& a) {
  double s[kSuperBlock + W], c[kSuperBlock + W];
  for (std::size_t sb = 0; sb < a.nLoc; sb += kSuperBlock) {
    const std::size_t n = a.nLoc - sb < kSuperBlock ? a.nLoc - sb : kSuperBlock;
    for (std::size_t l = 0; l < n + W; ++l) s[l] = c[l] = 0.0;
    superBlockPass(a, sb, n,
                   [&](auto V, const BlockArgs& b, std::size_t i, std::size_t rem, std::size_t j0,
                       std::size_t j1, std::size_t offset) DT_VM_LAMBDA_INLINE {
                     locationBlock<Kernel, PerPoint, decltype(V)::value>(b, i, rem, j0, j1, s + offset,
                                                                         c + offset);
                   });
    for (std::size_t l = 0; l < n; ++l) a.sums[sb + l] += s[l] - c[l];
  }
}

template <class Kernel>
void blockSum(std::size_t D, const double* pts, std::size_t ptsStride, const double* w, std::size_t nPts,
              const double* scale, std::size_t scaleStride, const double* loc, std::size_t locStride,
              std::size_t nLoc, double* sums) {
  if (nPts == 0 || nLoc == 0) return;
  const BlockArgs a{D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums};
  if (scaleStride)
    blockSumShaped<Kernel, true>(a);
  else
    blockSumShaped<Kernel, false>(a);
}

// The Gaussian sums with their gradient sums: G_id = sum_j w_j K_ij s_dj (x_d - y_d). The dimensions
// of the gradient go in groups of at most kGradientGroup per pass over the points (the running sums of
// a group wait on the stack between tiles); the first group's pass also forms the kernel sums.
constexpr std::size_t kGradientGroup = 8;
constexpr std::size_t kGradientSuperBlock = 128;

// Running sums of one location block: the kernel sum's and the group's G gradient sums', each a row
// of pitch doubles starting at the block's first location.
struct GradientRows {
  double *s, *c, *gs, *gc;
  std::size_t pitch;
};

// The group's dimensions are g0 .. g0 + G - 1.
struct GradientGroup {
  std::size_t g0, G;
  bool withSums;
};

// Variance: the sums of the variance derivative's factor instead, s_dj (1 - 2 s_dj (x_d - y_d)^2).
template <bool PerPoint, bool Variance, std::size_t V>
DT_VM_INLINE void gradientBlock(const BlockArgs& a, std::size_t i, std::size_t rem, std::size_t j0,
                                std::size_t j1, const GradientGroup& group, const GradientRows& rows) {
  const std::size_t G = group.G;
  Vd s[V], c[V], gs[kGradientGroup][V], gc[kGradientGroup][V];
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) {
    s[v] = loadu(rows.s + v * W);
    c[v] = loadu(rows.c + v * W);
    for (std::size_t g = 0; g < G; ++g) {
      gs[g][v] = loadu(rows.gs + g * rows.pitch + v * W);
      gc[g][v] = loadu(rows.gc + g * rows.pitch + v * W);
    }
  }
  for (std::size_t j = j0; j < j1; ++j) {
    GaussianKernel k[V];
    kernelAt<GaussianKernel, PerPoint, V>(a, i, rem, j, k);
    const Vd wj = splat(a.w[j]);
    Vd wk[V];
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) {
      wk[v] = mul(wj, k[v].value());
      if (group.withSums) compensatedAdd(s[v], c[v], wk[v]);
    }
    DT_VM_UNROLL
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t d = group.g0 + g;
      const Vd y = splat(a.pts[d * a.ptsStride + j]);
      const Vd sd = splat(PerPoint ? a.scale[d * a.scaleStride + j] : a.scale[d]);
      Vd xd[V];
      loadLocations<V>(a, d, i, rem, xd);
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) {
        if constexpr (Variance) {
          // s - 2 s^2 t^2 = s - 2 q q with q = s t.
          const Vd q = mul(sd, xd[v] - y);
          compensatedAdd(gs[g][v], gc[g][v], mul(wk[v], sd - mul(q + q, q)));
        } else {
          compensatedAdd(gs[g][v], gc[g][v], mul(wk[v], sd * (xd[v] - y)));
        }
      }
    }
  }
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) {
    storeu(rows.s + v * W, s[v]);
    storeu(rows.c + v * W, c[v]);
    for (std::size_t g = 0; g < G; ++g) {
      storeu(rows.gs + g * rows.pitch + v * W, gs[g][v]);
      storeu(rows.gc + g * rows.pitch + v * W, gc[g][v]);
    }
  }
}

template <bool PerPoint, bool Variance>
void gradientShaped(const BlockArgs& a, double* grad, std::size_t gradStride) {
  constexpr std::size_t pitch = kGradientSuperBlock + W;
  double s[pitch], c[pitch], gs[kGradientGroup * pitch], gc[kGradientGroup * pitch];
  for (std::size_t sb = 0; sb < a.nLoc; sb += kGradientSuperBlock) {
    const std::size_t n = a.nLoc - sb < kGradientSuperBlock ? a.nLoc - sb : kGradientSuperBlock;
    // With no dimension, one pass forms the kernel sums alone.
    std::size_t g0 = 0;
    do {
      const GradientGroup group{g0, a.D - g0 < kGradientGroup ? a.D - g0 : kGradientGroup, g0 == 0};
      for (std::size_t l = 0; l < pitch; ++l) s[l] = c[l] = 0.0;
      for (std::size_t l = 0; l < group.G * pitch; ++l) gs[l] = gc[l] = 0.0;
      superBlockPass(a, sb, n,
                     [&](auto V, const BlockArgs& b, std::size_t i, std::size_t rem, std::size_t j0,
                         std::size_t j1, std::size_t offset) DT_VM_LAMBDA_INLINE {
                       gradientBlock<PerPoint, Variance, decltype(V)::value>(
                           b, i, rem, j0, j1, group,
                           {s + offset, c + offset, gs + offset, gc + offset, pitch});
                     });
      if (group.withSums)
        for (std::size_t l = 0; l < n; ++l) a.sums[sb + l] += s[l] - c[l];
      for (std::size_t g = 0; g < group.G; ++g)
        for (std::size_t l = 0; l < n; ++l)
          grad[(g0 + g) * gradStride + sb + l] += gs[g * pitch + l] - gc[g * pitch + l];
      g0 += group.G;
    } while (g0 < a.D);
  }
}

void gaussianGradient(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                      std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                      std::size_t locStride, std::size_t nLoc, double* sums, double* grad,
                      std::size_t gradStride) {
  if (nPts == 0 || nLoc == 0) return;
  const BlockArgs a{D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums};
  if (scaleStride)
    gradientShaped<true, false>(a, grad, gradStride);
  else
    gradientShaped<false, false>(a, grad, gradStride);
}

void gaussianVarianceGradient(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                              std::size_t nPts, const double* scale, std::size_t scaleStride,
                              const double* loc, std::size_t locStride, std::size_t nLoc, double* sums,
                              double* grad, std::size_t gradStride) {
  if (nPts == 0 || nLoc == 0) return;
  const BlockArgs a{D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums};
  if (scaleStride)
    gradientShaped<true, true>(a, grad, gradStride);
  else
    gradientShaped<false, true>(a, grad, gradStride);
}

// Single precision: twice the lanes of the doubles, for the Gaussian sums whose caller charges the
// larger rounding to its error budget (see blockSumGaussianFloat).
using Vf = float __attribute__((vector_size(8 * DT_VM_WIDTH)));
using Vuf = unsigned __attribute__((vector_size(8 * DT_VM_WIDTH)));
constexpr std::size_t WF = 2 * DT_VM_WIDTH;

DT_VM_INLINE Vf splatf(float x) { return splatOf<Vf>(x); }
DT_VM_INLINE Vf loaduf(const float* p) { return loadOf<Vf>(p); }
DT_VM_INLINE Vf roundedf(Vf p) {
  DT_VM_OPAQUE(p);
  return p;
}
DT_VM_INLINE Vf fmaddf(Vf a, Vf b, Vf c) {
#ifdef DT_VM_FMAF
  return DT_VM_FMAF(a, b, c);
#else
  return roundedf(a * b) + c;
#endif
}

// exp(-a) for 0 <= a <= 86 on every lane (a is clamped to [0, 86]; a NaN gives NaN). -a = k ln2 + r,
// k the nearest integer to -a / ln2 (add and subtract 1.5 * 2^23), r = -a - k ln2 with ln2 split in
// a 16-bit high part (k ln2_hi exact, so the first difference is exact) and a low part; exp(r) by its
// Taylor polynomial of degree 6 in Horner's form; 2^k (k >= -124, a normal float) applied exactly.
DT_VM_INLINE Vf expNegLanesf(Vf a) {
  const Vf zero = splatf(0.0f), hi = splatf(86.0f);
  a = a < zero ? zero : a;
  a = a > hi ? hi : a;
  const Vf x = -a;
  const Vf shift = splatf(0x1.8p23f);
  const Vf t = fmaddf(x, splatf(0x1.715476p+0f), shift);
  const Vf k = t - shift;
  const Vf r = fmaddf(-k, splatf(0x1.7f7d1cp-20f), fmaddf(-k, splatf(0x1.62e4p-1f), x));
  Vf p = splatf(1.0f / 720.0f);
  p = fmaddf(p, r, splatf(1.0f / 120.0f));
  p = fmaddf(p, r, splatf(1.0f / 24.0f));
  p = fmaddf(p, r, splatf(1.0f / 6.0f));
  p = fmaddf(p, r, splatf(0.5f));
  p = fmaddf(p, r, splatf(1.0f));
  p = fmaddf(p, r, splatf(1.0f));
  // The low bits of t hold k (two's complement); 127 + k is the biased exponent of 2^k.
  const Vuf e = ((Vuf)t - 0x4b400000u + 127u) << 23;
  return p * (Vf)e;
}

// Locations per block: V vectors of WF lanes. Points per float partial sum, before it is added to the
// lane's double sum.
constexpr std::size_t kFloatBlockVectors = DT_VM_BLOCK_VECTORS;
constexpr std::size_t kFloatRun = 16;
constexpr std::size_t kFloatMaxDims = 32;
constexpr std::size_t kFloatRuns = 4;

// The block's coordinates stay in registers over the points: Dims of them, Dims = 0 meaning D known
// only at run time (read from memory at each point instead).
template <std::size_t V, std::size_t Dims>
DT_VM_INLINE void floatLocationBlock(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                                     std::size_t nPts, const float* loc, std::size_t locStride, double* acc) {
  constexpr std::size_t held = Dims > 0 ? Dims : 1;
  Vf x[held][V];
  if (Dims > 0)
    for (std::size_t d = 0; d < held; ++d) {
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) x[d][v] = loaduf(loc + d * locStride + v * WF);
    }
  const std::size_t dims = Dims > 0 ? Dims : D;
  for (std::size_t j0 = 0; j0 < nPts; j0 += kFloatRun) {
    const std::size_t j1 = nPts - j0 < kFloatRun ? nPts : j0 + kFloatRun;
    Vf s[V];
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) s[v] = splatf(0.0f);
    for (std::size_t j = j0; j < j1; ++j) {
      Vf a[V];
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) a[v] = splatf(0.0f);
      DT_VM_UNROLL
      for (std::size_t d = 0; d < dims; ++d) {
        const Vf y = splatf(pts[d * ptsStride + j]);
        DT_VM_UNROLL
        for (std::size_t v = 0; v < V; ++v) {
          const Vf t = (Dims > 0 ? x[d][v] : loaduf(loc + d * locStride + v * WF)) - y;
          a[v] = fmaddf(t, t, a[v]);
        }
      }
      const Vf wj = splatf(w[j]);
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) s[v] = s[v] + roundedf(wj * expNegLanesf(a[v]));
    }
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v)
      for (std::size_t l = 0; l < WF; ++l) acc[v * WF + l] += double(s[v][l]);
  }
}

// Lane k of the result: lane idx[k] of v.
DT_VM_INLINE Vf permutef(Vf v, Vuf idx) {
#if DT_VM_WIDTH == 8
  return (Vf)_mm512_maskz_permutexvar_ps(__mmask16(0xffff), (__m512i)idx, (__m512)v);
#elif DT_VM_WIDTH == 4
  return (Vf)_mm256_permutevar8x32_ps((__m256)v, (__m256i)idx);
#else
  Vf r = v;
  for (std::size_t k = 0; k < WF; ++k) r[k] = v[idx[k]];
  return r;
#endif
}

// G floats from p (2 or 4, as many as may be read) in every group of G lanes.
template <std::size_t G>
DT_VM_INLINE Vf groupsOf(const float* p) {
  static_assert(G == 2 || G == 4, "groups of two or four floats");
  if constexpr (G == 4) {
#if DT_VM_WIDTH == 8
    return (Vf)_mm512_maskz_broadcast_f32x4(__mmask16(0xffff), _mm_loadu_ps(p));
#elif DT_VM_WIDTH == 4
    return (Vf)_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
#else
    return loaduf(p);
#endif
  } else {
    // The two floats' bits as one double in every double lane.
    double pair;
    std::memcpy(&pair, p, sizeof pair);
    return (Vf)splat(pair);
  }
}

// Few locations (L of them, at most WF / 2, the spare ones copies of the last): G = WF / L points per
// vector, lane l G + g holding location l with point j + g, so that the lanes are not spent on copies
// of one location. Each location's terms are added in the points' order, as floatLocationBlock adds
// them (the same bits): the G terms of a step into lane l G one after another, their lanes moved down.
// kFloatRuns runs of kFloatRun points go at once (independent float sums, added to the doubles in
// order).
template <std::size_t L, std::size_t Dims>
DT_VM_INLINE void floatFewLocations(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                                    std::size_t nPts, const float* loc, std::size_t locStride,
                                    std::size_t nLoc, double* acc) {
  constexpr std::size_t G = WF / L;
  static_assert(G * L == WF && G >= 2 && kFloatRun % G == 0, "whole groups of points per vector");
  constexpr std::size_t held = Dims > 0 ? Dims : kFloatMaxDims;
  const std::size_t dims = Dims > 0 ? Dims : D;
  Vf x[held];
  for (std::size_t d = 0; d < dims; ++d) {
    float lanes[WF];
    for (std::size_t k = 0; k < WF; ++k) {
      const std::size_t l = k / G;
      lanes[k] = loc[d * locStride + (l < nLoc ? l : nLoc - 1)];
    }
    x[d] = loaduf(lanes);
  }
  // Lanes moved down by g.
  Vuf down[G];
  for (std::size_t k = 0; k < WF; ++k) {
    for (std::size_t g = 0; g < G; ++g) down[g][k] = unsigned(k + g < WF ? k + g : WF - 1);
  }
  // The points after the last whole step, the spare lanes repeating the last point.
  const std::size_t whole = nPts - nPts % G;
  float last[(kFloatMaxDims + 1) * G];
  for (std::size_t d = 0; d <= dims && whole < nPts; ++d)
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t j = whole + (whole + g < nPts ? g : nPts - whole - 1);
      last[d * G + g] = d < dims ? pts[d * ptsStride + j] : w[j];
    }
  // The terms of points j .. j + n - 1 (n <= G) into s: lane l G of s gets them in order.
  auto step = [&](std::size_t j, std::size_t n, Vf& s) DT_VM_LAMBDA_INLINE {
    const bool inside = j < whole;
    const float* p = inside ? pts + j : last;
    const std::size_t stride = inside ? ptsStride : G;
    Vf a = splatf(0.0f);
    DT_VM_UNROLL
    for (std::size_t d = 0; d < dims; ++d) {
      const Vf t = x[d] - groupsOf<G>(p + d * stride);
      a = fmaddf(t, t, a);
    }
    const Vf e = roundedf(groupsOf<G>(inside ? w + j : last + dims * G) * expNegLanesf(a));
    s = s + e;
    DT_VM_UNROLL
    for (std::size_t g = 1; g < G; ++g)
      if (g < n) s = s + permutef(e, down[g]);
  };
  constexpr std::size_t R = kFloatRuns;
  for (std::size_t j0 = 0; j0 < nPts; j0 += R * kFloatRun) {
    std::size_t end[R];
    Vf sum[R];
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t begin = r == 0 ? j0 : end[r - 1];
      end[r] = nPts - begin < kFloatRun ? nPts : begin + kFloatRun;
      sum[r] = splatf(0.0f);
    }
    for (std::size_t k = 0; k < kFloatRun; k += G) DT_VM_UNROLL
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t j = (r == 0 ? j0 : end[r - 1]) + k;
      if (j < end[r]) step(j, end[r] - j < G ? end[r] - j : G, sum[r]);
    }
    for (std::size_t r = 0; r < R && (r == 0 || end[r] > end[r - 1]); ++r)
      for (std::size_t l = 0; l < L; ++l) acc[l] += double(sum[r][l * G]);
  }
}

template <std::size_t Dims>
void gaussianFloatShaped(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                         std::size_t nPts, const float* loc, std::size_t locStride, std::size_t nLoc,
                         double* sums) {
  constexpr std::size_t VW = kFloatBlockVectors * WF;
  double acc[VW];
  std::size_t i = 0;
  for (; i + VW <= nLoc; i += VW) {
    for (std::size_t l = 0; l < VW; ++l) acc[l] = 0.0;
    floatLocationBlock<kFloatBlockVectors, Dims>(D, pts, ptsStride, w, nPts, loc + i, locStride, acc);
    for (std::size_t l = 0; l < VW; ++l) sums[i + l] += acc[l];
  }
  // The rest a vector at a time; the last one's spare lanes repeat its last location (at most
  // kFloatMaxDims dimensions, copied).
  float rows[kFloatMaxDims * WF];
  for (; i < nLoc; i += WF) {
    const std::size_t rem = nLoc - i < WF ? nLoc - i : WF;
    if (rem <= WF / 2) {
      // At most half a vector of them left: several points per vector.
      for (std::size_t l = 0; l < WF / 2; ++l) acc[l] = 0.0;
      if (rem <= WF / 4)
        floatFewLocations<WF / 4, Dims>(D, pts, ptsStride, w, nPts, loc + i, locStride, rem, acc);
      else
        floatFewLocations<WF / 2, Dims>(D, pts, ptsStride, w, nPts, loc + i, locStride, rem, acc);
      for (std::size_t l = 0; l < rem; ++l) sums[i + l] += acc[l];
      break;
    }
    const float* block = loc + i;
    std::size_t stride = locStride;
    if (rem < WF) {
      for (std::size_t d = 0; d < D; ++d)
        for (std::size_t l = 0; l < WF; ++l)
          rows[d * WF + l] = loc[d * locStride + i + (l < rem ? l : rem - 1)];
      block = rows;
      stride = WF;
    }
    for (std::size_t l = 0; l < WF; ++l) acc[l] = 0.0;
    floatLocationBlock<1, Dims>(D, pts, ptsStride, w, nPts, block, stride, acc);
    for (std::size_t l = 0; l < rem; ++l) sums[i + l] += acc[l];
  }
}

// The dimensions of the series method's expansions get loops of their own.
void gaussianFloat(std::size_t D, const float* pts, std::size_t ptsStride, const float* w, std::size_t nPts,
                   const float* loc, std::size_t locStride, std::size_t nLoc, double* sums) {
  if (nPts == 0 || nLoc == 0) return;
  switch (D) {
    case 1:
      return gaussianFloatShaped<1>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
    case 2:
      return gaussianFloatShaped<2>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
    case 3:
      return gaussianFloatShaped<3>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
    case 4:
      return gaussianFloatShaped<4>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
    case 5:
      return gaussianFloatShaped<5>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
    default:
      return gaussianFloatShaped<0>(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
  }
}

// The Gaussian gradient sums in single precision: a block of V vectors of locations held in
// registers over the points, sums += sum_j w_j exp(-a_ij) and grad_d += sum_j w_j exp(-a_ij) t_ijd
// (t = loc - pts), runs of kFloatRun points summed in float and each run's sums added to doubles.
// Variance: the factor 1 - 2 t_ijd^2 in place of t_ijd, formed in one multiply-add.
template <std::size_t V, std::size_t Dims, bool Variance = false>
DT_VM_INLINE void floatGradientBlock(const float* pts, std::size_t ptsStride, const float* w,
                                     std::size_t nPts, const float* loc, std::size_t locStride, double* acc,
                                     double* accG) {
  Vf x[Dims][V];
  for (std::size_t d = 0; d < Dims; ++d) {
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) x[d][v] = loaduf(loc + d * locStride + v * WF);
  }
  for (std::size_t j0 = 0; j0 < nPts; j0 += kFloatRun) {
    const std::size_t j1 = nPts - j0 < kFloatRun ? nPts : j0 + kFloatRun;
    Vf s[V], g[Dims][V];
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) s[v] = splatf(0.0f);
    for (std::size_t d = 0; d < Dims; ++d)
      for (std::size_t v = 0; v < V; ++v) g[d][v] = splatf(0.0f);
    for (std::size_t j = j0; j < j1; ++j) {
      Vf a[V], t[Dims][V];
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) a[v] = splatf(0.0f);
      DT_VM_UNROLL
      for (std::size_t d = 0; d < Dims; ++d) {
        const Vf y = splatf(pts[d * ptsStride + j]);
        DT_VM_UNROLL
        for (std::size_t v = 0; v < V; ++v) {
          t[d][v] = x[d][v] - y;
          a[v] = fmaddf(t[d][v], t[d][v], a[v]);
        }
      }
      const Vf wj = splatf(w[j]);
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) {
        const Vf k = roundedf(wj * expNegLanesf(a[v]));
        s[v] = s[v] + k;
        for (std::size_t d = 0; d < Dims; ++d) {
          if constexpr (Variance) {
            const Vf q = t[d][v] + t[d][v];
            g[d][v] = fmaddf(k, fmaddf(-q, t[d][v], splatf(1.0f)), g[d][v]);
          } else {
            g[d][v] = fmaddf(k, t[d][v], g[d][v]);
          }
        }
      }
    }
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v)
      for (std::size_t l = 0; l < WF; ++l) {
        acc[v * WF + l] += double(s[v][l]);
        for (std::size_t d = 0; d < Dims; ++d) accG[d * V * WF + v * WF + l] += double(g[d][v][l]);
      }
  }
}

template <std::size_t Dims, bool Variance>
void gaussianGradientFloatShaped(const float* pts, std::size_t ptsStride, const float* w, std::size_t nPts,
                                 const float* loc, std::size_t locStride, std::size_t nLoc, double* sums,
                                 double* grad, std::size_t gradStride) {
  constexpr std::size_t VW = kFloatBlockVectors * WF;
  double acc[VW], accG[Dims * VW];
  std::size_t i = 0;
  for (; i + VW <= nLoc; i += VW) {
    for (std::size_t l = 0; l < VW; ++l) acc[l] = 0.0;
    for (std::size_t l = 0; l < Dims * VW; ++l) accG[l] = 0.0;
    floatGradientBlock<kFloatBlockVectors, Dims, Variance>(pts, ptsStride, w, nPts, loc + i, locStride, acc,
                                                           accG);
    for (std::size_t l = 0; l < VW; ++l) sums[i + l] += acc[l];
    for (std::size_t d = 0; d < Dims; ++d)
      for (std::size_t l = 0; l < VW; ++l) grad[d * gradStride + i + l] += accG[d * VW + l];
  }
  // The last locations one vector at a time, the spare lanes repeating the last location.
  float rows[Dims * WF];
  for (; i < nLoc; i += WF) {
    const std::size_t rem = nLoc - i < WF ? nLoc - i : WF;
    for (std::size_t d = 0; d < Dims; ++d)
      for (std::size_t l = 0; l < WF; ++l)
        rows[d * WF + l] = loc[d * locStride + i + (l < rem ? l : rem - 1)];
    for (std::size_t l = 0; l < WF; ++l) acc[l] = 0.0;
    for (std::size_t l = 0; l < Dims * WF; ++l) accG[l] = 0.0;
    floatGradientBlock<1, Dims, Variance>(pts, ptsStride, w, nPts, rows, WF, acc, accG);
    for (std::size_t l = 0; l < rem; ++l) sums[i + l] += acc[l];
    for (std::size_t d = 0; d < Dims; ++d)
      for (std::size_t l = 0; l < rem; ++l) grad[d * gradStride + i + l] += accG[d * WF + l];
  }
}

template <bool Variance>
void gaussianGradientFloatTerms(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                                std::size_t nPts, const float* loc, std::size_t locStride, std::size_t nLoc,
                                double* sums, double* grad, std::size_t gradStride) {
  if (nPts == 0 || nLoc == 0) return;
  switch (D) {
    case 1:
      return gaussianGradientFloatShaped<1, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
    case 2:
      return gaussianGradientFloatShaped<2, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
    case 3:
      return gaussianGradientFloatShaped<3, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
    case 4:
      return gaussianGradientFloatShaped<4, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
    case 5:
      return gaussianGradientFloatShaped<5, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
    default:
      return gaussianGradientFloatShaped<6, Variance>(pts, ptsStride, w, nPts, loc, locStride, nLoc, sums,
                                                      grad, gradStride);
  }
}

// Truncated series at many points, one point per lane (see hermiteSeries and taylorSeries). The
// terms are those of a graded list: term k is its parent's times one more power in dimension step[k],
// which then has exponent lastExponent[k]; term 0 is the constant.
struct SeriesLanes {
  const dt::SeriesTerms& terms;
  const double* coeffs;
  const double* x;
  std::size_t xStride;
  const double* centre;
  double* scratch;
};

// The block's W points from i on (rem of them, the spare lanes repeating the last), less the centre.
DT_VM_INLINE void seriesPoint(const SeriesLanes& s, std::size_t d, std::size_t i, std::size_t rem, Vd& out) {
  const double* row = s.x + d * s.xStride + i;
  double buf[W];
  for (std::size_t l = 0; l < W; ++l) buf[l] = row[l < rem ? l : rem - 1];
  out = loadu(buf) - splat(s.centre[d]);
}

// One dimension's row for the series: the Hermite polynomials H_0 .. H_{order-1} at t (H_0 = 1,
// H_1 = 2t, H_{n+1} = 2t H_n - 2n H_{n-1}) or the powers t^0 .. t^{order-1}, entry n at row[n * stride].
template <bool Hermite>
DT_VM_INLINE void seriesRow(Vd t, std::size_t order, std::size_t stride, Vd* row) {
  row[0] = splat(1.0);
  if (Hermite) {
    const Vd two = t + t;
    if (order > 1) row[stride] = two;
    for (std::size_t n = 1; n + 1 < order; ++n)
      row[(n + 1) * stride] =
          fmadd(two, row[n * stride], -mul(splat(2.0 * double(n)), row[(n - 1) * stride]));
  } else {
    for (std::size_t n = 1; n < order; ++n) row[n * stride] = mul(row[(n - 1) * stride], t);
  }
}

// Points go kSeriesVectors vectors at a time, so that the multiply-adds of a term's chain overlap (the
// last few points in as few vectors as hold them: each lane's value is the same bits in any block).
constexpr std::size_t kSeriesVectors = 4;
template <std::size_t V>
struct SeriesVectors {
  Vd v[V];
};

// sum over the terms of coeffs times prod_d P_d[alpha_d] (P_d the rows of powers or Hermite values,
// `order` entries of V vectors each), in nested order from term m on: dimension d's exponent below
// `budget`, the inner dimensions' sums first, so that each term costs one multiply-add. Written through
// `sum` rather than returned: a one-vector result returned by value from these recursive calls came
// back with its upper lanes lost (GCC 12, AVX-512).
template <std::size_t V>
inline void nestedSum(const dt::SeriesTerms& T, const double* coeffs, const Vd* P, std::size_t d,
                      std::size_t budget, std::size_t& m, SeriesVectors<V>& sum) {
  const Vd* row = P + d * T.order * V;
  for (std::size_t v = 0; v < V; ++v) sum.v[v] = splat(0.0);
  if (d + 1 == T.D) {
    for (std::size_t a = 0; a < budget; ++a) {
      const Vd c = splat(coeffs[T.nested[m++]]);
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) sum.v[v] = fmadd(c, row[a * V + v], sum.v[v]);
    }
    return;
  }
  for (std::size_t a = 0; a < budget; ++a) {
    SeriesVectors<V> inner;
    nestedSum<V>(T, coeffs, P, d + 1, budget - a, m, inner);
    DT_VM_UNROLL
    for (std::size_t v = 0; v < V; ++v) sum.v[v] = fmadd(row[a * V + v], inner.v[v], sum.v[v]);
  }
}

// The values at the points from i on (rem of them, at most V * W; the spare lanes repeat the last
// point) into out.
template <bool Hermite, std::size_t V>
DT_VM_INLINE void seriesBlock(const SeriesLanes& s, std::size_t i, std::size_t rem, double* out) {
  const dt::SeriesTerms& T = s.terms;
  const std::size_t order = T.order;
  Vd* P = reinterpret_cast<Vd*>(s.scratch);  // D x order x V: Hermite values or powers
  Vd r2[V];
  for (std::size_t v = 0; v < V; ++v) r2[v] = splat(0.0);
  for (std::size_t d = 0; d < T.D; ++d) {
    Vd* row = P + d * order * V;
    for (std::size_t v = 0; v < V; ++v) {
      Vd t;
      const std::size_t at = i + v * W < i + rem ? i + v * W : i + rem - 1;
      seriesPoint(s, d, at, i + rem - at < W ? i + rem - at : W, t);
      if (Hermite) r2[v] = fmadd(t, t, r2[v]);
      seriesRow<Hermite>(t, order, V, row + v);
    }
  }
  std::size_t m = 0;
  SeriesVectors<V> sum;
  if (T.D == 0)
    for (std::size_t v = 0; v < V; ++v) sum.v[v] = splat(s.coeffs[0]);
  else
    nestedSum<V>(T, s.coeffs, P, 0, order, m, sum);
  for (std::size_t v = 0; v < V; ++v) {
    const Vd value = Hermite ? mul(expLanes(-r2[v]), sum.v[v]) : sum.v[v];
    for (std::size_t l = 0; l < W && v * W + l < rem; ++l) out[i + v * W + l] += value[l];
  }
}

template <bool Hermite>
void seriesAt(const dt::SeriesTerms& terms, const double* coeffs, const double* x, std::size_t xStride,
              const double* centre, std::size_t n, double* out, double* scratch) {
  if (terms.count == 0) return;
  // Vectors in the scratch need their alignment.
  double* aligned =
      reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(scratch) + 63) & ~std::uintptr_t(63));
  const SeriesLanes s{terms, coeffs, x, xStride, centre, aligned};
  constexpr std::size_t block = kSeriesVectors * W;
  std::size_t i = 0;
  for (; i + block <= n; i += block) seriesBlock<Hermite, kSeriesVectors>(s, i, block, out);
  const std::size_t rem = n - i;
  if (rem == 0) return;
  if (rem <= W)
    seriesBlock<Hermite, 1>(s, i, rem, out);
  else if (rem <= 2 * W)
    seriesBlock<Hermite, 2>(s, i, rem, out);
  else
    seriesBlock<Hermite, kSeriesVectors>(s, i, rem, out);
}

// Sums over many sources into the coefficients (see hermiteSources and taylorSources): the sources go
// in blocks of kSourceLanes, one per lane, whatever the target's width; each lane keeps its own
// partial sums over the blocks, and the lanes' sums are added in a fixed tree at the end, so that
// the FMA targets agree bit for bit.
constexpr std::size_t kSourceLanes = 8;
constexpr std::size_t kSourceVectors = kSourceLanes / W;

// acc[m] += factor times prod_d P_d[alpha_d] for the terms in nested order from m on (dimension d's
// exponent below `budget`), kSourceVectors vectors each.
inline void nestedAccumulate(const dt::SeriesTerms& T, const Vd* P, Vd* acc, std::size_t d,
                             std::size_t budget, const Vd* factor, std::size_t& m) {
  constexpr std::size_t G = kSourceVectors;
  const Vd* row = P + d * T.order * G;
  if (d + 1 == T.D) {
    for (std::size_t a = 0; a < budget; ++a, ++m) {
      DT_VM_UNROLL
      for (std::size_t g = 0; g < G; ++g) acc[m * G + g] = fmadd(factor[g], row[a * G + g], acc[m * G + g]);
    }
    return;
  }
  for (std::size_t a = 0; a < budget; ++a) {
    Vd f[G];
    DT_VM_UNROLL
    for (std::size_t g = 0; g < G; ++g) f[g] = mul(factor[g], row[a * G + g]);
    nestedAccumulate(T, P, acc, d + 1, budget - a, f, m);
  }
}

template <bool Hermite>
void sourcesInto(const dt::SeriesTerms& T, const double* x, std::size_t xStride, const double* centre,
                 const double* w, std::size_t n, double* coeffs, double* scratch) {
  if (T.count == 0 || n == 0) return;
  constexpr std::size_t G = kSourceVectors;
  const std::size_t order = T.order;
  Vd* acc = reinterpret_cast<Vd*>((reinterpret_cast<std::uintptr_t>(scratch) + 63) & ~std::uintptr_t(63));
  Vd* P = acc + T.count * G;  // D x order x G: Hermite values or powers
  for (std::size_t k = 0; k < T.count * G; ++k) acc[k] = splat(0.0);
  for (std::size_t i = 0; i < n; i += kSourceLanes) {
    Vd we[G];
    for (std::size_t g = 0; g < G; ++g) {
      double wbuf[W];
      for (std::size_t l = 0; l < W; ++l) wbuf[l] = i + g * W + l < n ? w[i + g * W + l] : 0.0;
      Vd r2 = splat(0.0);
      for (std::size_t d = 0; d < T.D; ++d) {
        double buf[W];
        const double* from = x + d * xStride;
        for (std::size_t l = 0; l < W; ++l) {
          const std::size_t j = i + g * W + l;
          buf[l] = from[j < n ? j : n - 1];
        }
        const Vd t = loadu(buf) - splat(centre[d]);
        Vd* row = P + d * order * G;
        if (Hermite) r2 = fmadd(t, t, r2);
        seriesRow<Hermite>(t, order, G, row + g);
      }
      we[g] = Hermite ? mul(loadu(wbuf), expLanes(-r2)) : loadu(wbuf);
    }
    std::size_t m = 0;
    if (T.D == 0)
      for (std::size_t g = 0; g < G; ++g) acc[g] = acc[g] + we[g];
    else
      nestedAccumulate(T, P, acc, 0, order, we, m);
  }
  // The lanes' sums in a fixed tree, scaled by 1 / alpha! once.
  for (std::size_t m = 0; m < T.count; ++m) {
    double lanes[kSourceLanes];
    for (std::size_t g = 0; g < G; ++g) storeu(lanes + g * W, acc[m * G + g]);
    for (std::size_t width = kSourceLanes / 2; width > 0; width /= 2)
      for (std::size_t l = 0; l < width; ++l) lanes[l] = lanes[l] + lanes[l + width];
    const std::size_t k = T.D == 0 ? m : T.nested[m];
    coeffs[k] += T.inverseFactorial ? lanes[0] * T.inverseFactorial[k] : lanes[0];
  }
}

const VectorKernels kernels = {vexpLoop,
                               blockSum<GaussianKernel>,
                               blockSum<LaplacianKernel>,
                               blockSum<EpanechnikovKernel>,
                               gaussianGradient,
                               gaussianFloat,
                               seriesAt<true>,
                               seriesAt<false>,
                               sourcesInto<true>,
                               sourcesInto<false>,
                               gaussianGradientFloatTerms<false>,
                               gaussianVarianceGradient,
                               gaussianGradientFloatTerms<true>};
