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

// The bounds of an exponential kernel over the pairs of a split (pairBounds): lane l holds pair
// l / 2, the density box (l / 2) / 2 and the location box (l / 2) % 2, at its farthest (l even) or
// nearest separation, each lane's inputs chosen between two broadcast values. Each lane's exponent is
// formed with the scalar bounds' operations in their order, so that its bits are those of vexp of the
// scalar exponent.
DT_VM_INLINE Vd absLanes(Vd t) { return fromBits(bits(t) & 0x7fffffffffffffffull); }
using Mask = decltype(Vd{} < Vd{});

// The exponent of one lane as the scalar bounds form it, from its own inputs, for a lane whose
// vector sum overflowed (a square taken of the separation over sqrt(h) where it overflows) or met a
// NaN. The products are rounded on their own, as in the vector code.
template <bool Squared>
double boundExponentOfLane(std::size_t D, const PairBoxes& p, std::size_t pair, bool far) {
  const std::size_t i = pair / 2 < p.nd ? pair / 2 : 0, j = pair % 2 < p.na ? pair % 2 : 0;
  const double* h = far ? p.hFar : p.hNear;
  double s = 0.0;
  for (std::size_t k = 0; k < D; ++k) {
    const double ca = p.ca[j][k], cd = p.cd[i][k], reach = p.ra[j][k] + p.rd[i][k];
    const double diff = __builtin_fabs(ca - cd), gap = diff - reach;
    const double rounding = mul(splat(0x1p-49), (mul(splat(0.5), splat(__builtin_fabs(ca))) +
                                                 mul(splat(0.5), splat(__builtin_fabs(cd)))) +
                                                    mul(splat(0.5), splat(reach)))[0];
    const double separation = far ? diff + reach : (gap > rounding ? gap : 0.0);
    double term = Squared ? mul(splat(separation), splat(separation))[0] / h[k] : separation / h[k];
    if (Squared && __builtin_isinf(term)) {
      const double scaled = separation / __builtin_sqrt(h[k]);
      term = mul(splat(scaled), splat(scaled))[0];
    }
    s = s - term;
  }
  return Squared ? mul(splat(0.5), splat(s))[0] : s;
}

template <bool Squared>
void pairBounds(std::size_t D, const PairBoxes& p, double* kMin, double* kMax) {
  const Vd half = splat(0.5), zero = splat(0.0);
  const std::size_t lanes = 2 * 2 * p.nd;  // the second location box's lanes are there even when unused
  for (std::size_t l0 = 0; l0 < lanes; l0 += W) {
    Vu lane;
    for (std::size_t l = 0; l < W; ++l) lane[l] = l;
    lane += l0;
    // Lane l: far when l is even, location box 1 when l % 4 >= 2, density box 1 when l >= 4.
    const Vu none = Vu{} & 0u;
    const Mask isFar = (lane & 1u) == none;
    const Mask secondLoc = ((lane & 2u) != none) & (p.na > 1 ? ~Mask{} : Mask{});
    const Mask secondDens = ((lane & 4u) != none) & (p.nd > 1 ? ~Mask{} : Mask{});
    Vd s = zero;
    for (std::size_t k = 0; k < D; ++k) {
      const Vd ca = secondLoc ? splat(p.ca[p.na > 1][k]) : splat(p.ca[0][k]);
      const Vd ra = secondLoc ? splat(p.ra[p.na > 1][k]) : splat(p.ra[0][k]);
      const Vd cd = secondDens ? splat(p.cd[p.nd > 1][k]) : splat(p.cd[0][k]);
      const Vd rd = secondDens ? splat(p.rd[p.nd > 1][k]) : splat(p.rd[0][k]);
      const Vd h = isFar ? splat(p.hFar[k]) : splat(p.hNear[k]);
      const Vd reach = ra + rd;
      const Vd diff = absLanes(ca - cd);
      // The gap between the boxes, none within the rounding of their centres and sizes.
      const Vd gap = diff - reach;
      const Vd rounding =
          mul(splat(0x1p-49), (mul(half, absLanes(ca)) + mul(half, absLanes(cd))) + mul(half, reach));
      const Vd separation = isFar ? diff + reach : (gap > rounding ? gap : zero);
      s = s - (Squared ? mul(separation, separation) / h : separation / h);
    }
    Vd e = Squared ? mul(half, s) : s;
    // A lane whose sum is not finite overflowed or met a NaN: formed again on its own.
    bool redo = false;
    for (std::size_t l = 0; l < W; ++l) redo |= !(e[l] > -__builtin_inf());
    if (redo)
      for (std::size_t l = 0; l < W; ++l)
        if (!(e[l] > -__builtin_inf()))
          e[l] = boundExponentOfLane<Squared>(D, p, (l0 + l) / 2, isFar[l] != 0);
    const Vd v = expLanes(e);
    for (std::size_t l = 0; l < W && l0 + l < lanes; ++l) {
      const std::size_t pair = (l0 + l) / 2;
      ((l0 + l) % 2 == 0 ? kMin : kMax)[pair] = v[l];
    }
  }
}

// The sums of two consecutive runs of points over a small block of locations (blockSumRuns). Each
// location of each run is a lane of its own: the lanes of the first run (every location), then those
// of the second, packed into whole vectors, so that a block of 12 locations and two runs fills three
// vectors of 8 rather than four. The locations are copied once into rows in that lane order (the spare
// lanes of the last vector repeating the last lane), and at step k every lane takes the k-th point of
// its own run (coordinates, scale and weight chosen per lane between the two runs' points); a lane
// whose run has no k-th point keeps its sums as they are. Up to three vectors run side by side, so
// that their compensated chains overlap. Each lane's sum is the same operations as blockSum's over its
// run alone.
constexpr std::size_t kRunsRows = 4096;  // doubles of the copied rows

// The two runs: their first points and their lengths, and the first lane of the second run.
struct Runs {
  std::size_t first[2], count[2], split;
};

template <class Kernel, bool PerPoint, std::size_t V>
DT_VM_INLINE void runsBlock(const BlockArgs& a, const Runs& r, std::size_t l0, double* out) {
  Vd s[V], c[V];
  Mask second[V];
  Vd lane;
  for (std::size_t l = 0; l < W; ++l) lane[l] = double(l);
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) {
    s[v] = c[v] = splat(0.0);
    second[v] = lane >= splat(double(r.split) - double(l0 + v * W));
  }
  const std::size_t n0 = r.count[0], n1 = r.count[1];
  const std::size_t common = n0 < n1 ? n0 : n1, steps = n0 < n1 ? n1 : n0;
  for (std::size_t k = 0; k < steps; ++k) {
    // A run without a k-th point (or without points) takes the other run's: its lanes do not use it.
    const std::size_t j0 = k < n0 ? r.first[0] + k : r.first[1] + k;
    const std::size_t j1 = k < n1 ? r.first[1] + k : j0;
    Kernel kv[V];
    if (a.D == 0) {
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) kv[v].start();
    }
    for (std::size_t d = 0; d < a.D; ++d) {
      const Vd y0 = splat(a.pts[d * a.ptsStride + j0]), y1 = splat(a.pts[d * a.ptsStride + j1]);
      const Vd s0 = splat(PerPoint ? a.scale[d * a.scaleStride + j0] : a.scale[d]);
      const Vd s1 = PerPoint ? splat(a.scale[d * a.scaleStride + j1]) : s0;
      const double* row = a.loc + d * a.locStride + l0;
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) {
        const Vd t = loadu(row + v * W) - (second[v] ? y1 : y0);
        const Vd sd = PerPoint ? (second[v] ? s1 : s0) : s0;
        if (d == 0)
          kv[v].first(t, sd);
        else
          kv[v].add(t, sd);
      }
    }
    const Vd w0 = splat(a.w[j0]), w1 = splat(a.w[j1]);
    if (k < common) {
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) compensatedAdd(s[v], c[v], mul(second[v] ? w1 : w0, kv[v].value()));
    } else {
      // Only the longer run's lanes go on.
      const bool firstOn = k < n0;
      DT_VM_UNROLL
      for (std::size_t v = 0; v < V; ++v) {
        Vd sv = s[v], cv = c[v];
        compensatedAdd(sv, cv, mul(second[v] ? w1 : w0, kv[v].value()));
        const Mask on = firstOn ? ~second[v] : second[v];
        s[v] = on ? sv : s[v];
        c[v] = on ? cv : c[v];
      }
    }
  }
  DT_VM_UNROLL
  for (std::size_t v = 0; v < V; ++v) storeu(out + l0 + v * W, s[v] - c[v]);
}

template <class Kernel, bool PerPoint>
void blockSumRunsShaped(const BlockArgs& a, std::size_t nFirst, double* first, double* second) {
  const std::size_t n1 = a.nPts - nFirst;
  // The lanes: every location of each run that has points.
  const std::size_t runs = (nFirst > 0) + (n1 > 0), lanes = runs * a.nLoc;
  const std::size_t pitch = (lanes + W - 1) / W * W;
  if (a.D * pitch > kRunsRows || pitch > kRunsRows) {
    // Too large to copy: each run on its own.
    BlockArgs one = a;
    one.nPts = nFirst;
    one.sums = first;
    if (nFirst > 0) blockSumShaped<Kernel, PerPoint>(one);
    BlockArgs two = a;
    two.pts += nFirst;
    two.w += nFirst;
    if (PerPoint) two.scale += nFirst;
    two.nPts = n1;
    two.sums = second;
    if (n1 > 0) blockSumShaped<Kernel, PerPoint>(two);
    return;
  }
  double rows[kRunsRows];
  for (std::size_t d = 0; d < a.D; ++d) {
    const double* from = a.loc + d * a.locStride;
    double* to = rows + d * pitch;
    for (std::size_t i = 0; i < a.nLoc; ++i) to[i] = from[i];
    if (runs == 2)
      for (std::size_t i = 0; i < a.nLoc; ++i) to[a.nLoc + i] = from[i];
    for (std::size_t l = lanes; l < pitch; ++l) to[l] = from[a.nLoc - 1];
  }
  BlockArgs b = a;
  b.loc = rows;
  b.locStride = pitch;
  // With one run, every lane is its: the other's count is 0 and its lanes start past the last.
  const Runs r =
      nFirst > 0 ? Runs{{0, nFirst}, {nFirst, n1}, n1 > 0 ? a.nLoc : pitch} : Runs{{0, 0}, {0, n1}, 0};
  double out[kRunsRows];
  std::size_t l = 0;
  for (; l + 3 * W <= pitch; l += 3 * W) runsBlock<Kernel, PerPoint, 3>(b, r, l, out);
  if (l + 2 * W <= pitch)
    runsBlock<Kernel, PerPoint, 2>(b, r, l, out);
  else if (l < pitch)
    runsBlock<Kernel, PerPoint, 1>(b, r, l, out);
  if (nFirst > 0)
    for (std::size_t i = 0; i < a.nLoc; ++i) first[i] += out[i];
  if (n1 > 0)
    for (std::size_t i = 0; i < a.nLoc; ++i) second[i] += out[r.split + i];
}

template <class Kernel>
void blockSumRuns(std::size_t D, const double* pts, std::size_t ptsStride, const double* w, std::size_t nPts,
                  std::size_t nFirst, const double* scale, std::size_t scaleStride, const double* loc,
                  std::size_t locStride, std::size_t nLoc, double* first, double* second) {
  if (nPts == 0 || nLoc == 0) return;
  const BlockArgs a{D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, nullptr};
  if (scaleStride)
    blockSumRunsShaped<Kernel, true>(a, nFirst, first, second);
  else
    blockSumRunsShaped<Kernel, false>(a, nFirst, first, second);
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

// The gradient's pair terms (see gradientPairTerms): the larger side in lanes, a tile of it at a time
// copied into rows (the spare lanes repeating its last entry and masked out), the other side one entry
// at a time. Lanes go in groups of kPairLanes whatever the width.
constexpr std::size_t kPairLanes = 8;
constexpr std::size_t kPairGroup = kPairLanes / W;  // vectors per group
constexpr std::size_t kPairTile = 64;
constexpr std::size_t kPairChunk = 16;  // entries of the other side per pass over a tile
constexpr std::size_t kPairDims = dt::kGradientPairMaxDims;

// The term of dimension k of one kernel and kind, from the difference t (location minus point), the
// scale s, the exponential kernel e, and for the Epanechnikov kernel the factor fk and the product of
// the other dimensions' factors.
// The sum of kPairLanes lanes held in kPairGroup vectors, in the fixed tree lane l + lane l + width for
// width 4, 2, 1 (the vectors first, then the halves of one), so the same bits on every width.
DT_VM_INLINE double pairLaneSum(Vd* v) {
  for (std::size_t n = kPairGroup; n > 1; n /= 2)
    for (std::size_t i = 0; i < n / 2; ++i) v[i] = v[i] + v[i + n / 2];
  Vd a = v[0];
#if DT_VM_WIDTH == 8
  a = a + __builtin_shufflevector(a, a, 4, 5, 6, 7, 0, 1, 2, 3);
  a = a + __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5);
  a = a + __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6);
#elif DT_VM_WIDTH == 4
  a = a + __builtin_shufflevector(a, a, 2, 3, 0, 1);
  a = a + __builtin_shufflevector(a, a, 1, 0, 3, 2);
#else
  a = a + __builtin_shufflevector(a, a, 1, 0);
#endif
  return a[0];
}

template <dt::GradientPairKernel K, dt::GradientPairTerm T>
DT_VM_INLINE Vd pairTerm(Vd t, Vd s, Vd e, Vd fk, Vd others) {
  using GK = dt::GradientPairKernel;
  using GT = dt::GradientPairTerm;
  const Vd zero = splat(0.0);
  if constexpr (K == GK::Epanechnikov) {
    if constexpr (T == GT::Position) {
      const Vd q = mul(s, t);
      const Vd g = mul(others, -(q + q));
      return fk > zero ? g : zero;
    } else if constexpr (T == GT::Bandwidth) {
      return mul(s, mul(others, fk));
    } else {
      return fk > zero ? mul(others, splat(-2.0)) : zero;
    }
  } else if constexpr (T == GT::Weight) {
    return -e;
  } else if constexpr (K == GK::Gaussian) {
    const Vd q = mul(s, t);
    if constexpr (T == GT::Position) return mul(e, -(q + q));
    return mul(e, s - mul(q + q, q));
  } else {
    const Vd one = splat(1.0);
    const Vd sign = (t > zero ? one : zero) - (t < zero ? one : zero);
    if constexpr (T == GT::Position) return mul(e, -mul(sign, s));
    return mul(e, mul(mul(splat(0.5), s), one - mul(mul(sign, sign), s)));
  }
}

// Dims: the dimension, or 0 for one known only at run time.
template <dt::GradientPairKernel K, dt::GradientPairTerm T, bool OnPoints, std::size_t Dims>
void pairTermsShaped(const dt::GradientPairs& p) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t D = Dims ? Dims : p.D, rows = T == dt::GradientPairTerm::Weight ? 1 : D;
  const std::size_t nLane = OnPoints ? p.nPts : p.nLoc, nLoop = OnPoints ? p.nLoc : p.nPts;
  const double* laneRows = OnPoints ? p.pts : p.loc;
  const std::size_t laneStride = OnPoints ? p.ptsStride : p.locStride;
  const double* laneWeights = OnPoints ? p.w : p.r;
  const double* loopWeights = OnPoints ? p.r : p.w;
  double* laneOut = OnPoints ? p.ptsTerms : p.locTerms;
  double* loopOut = OnPoints ? p.locTerms : p.ptsTerms;
  const std::size_t laneOutStride = OnPoints ? p.ptsTermsStride : p.locTermsStride;
  const std::size_t loopOutStride = OnPoints ? p.locTermsStride : p.ptsTermsStride;
  // The own pair of loop entry m is lane m + own (points in lanes) or m - own (locations in lanes).
  const std::ptrdiff_t ownShift = OnPoints ? p.own : -p.own;
  alignas(64) double x[kPairDims][kPairTile], sc[kPairDims][kPairTile], wl[kPairTile];
  alignas(64) double acc[kPairDims][kPairTile];
  // The other side's partial sums of a chunk of its entries, per lane position of a group.
  alignas(64) double part[kPairDims][kPairChunk][kPairLanes];
  Vd iota;
  for (std::size_t l = 0; l < W; ++l) iota[l] = double(l);
  for (std::size_t t0 = 0; t0 < nLane; t0 += kPairTile) {
    const std::size_t nt = nLane - t0 < kPairTile ? nLane - t0 : kPairTile;
    const std::size_t nPad = (nt + kPairLanes - 1) / kPairLanes * kPairLanes;
    // Points in lanes carry their own scales in lanes too.
    const bool laneScales = OnPoints && p.scaleStride != 0;
    for (std::size_t k = 0; k < D; ++k) {
      const double* row = laneRows + k * laneStride + t0;
      for (std::size_t l = 0; l < nt; ++l) x[k][l] = row[l];
      for (std::size_t l = nt; l < nPad; ++l) x[k][l] = row[nt - 1];
      if (laneScales) {
        const double* scales = p.scale + k * p.scaleStride + t0;
        for (std::size_t l = 0; l < nt; ++l) sc[k][l] = scales[l];
        for (std::size_t l = nt; l < nPad; ++l) sc[k][l] = scales[nt - 1];
      }
    }
    for (std::size_t l = 0; l < nPad; ++l) wl[l] = l < nt ? laneWeights[t0 + l] : 0.0;
    for (std::size_t k = 0; k < rows; ++k)
      for (std::size_t l = 0; l < nPad; ++l) acc[k][l] = 0.0;
    const Vd ntLanes = splat(double(nt));
    for (std::size_t m0 = 0; m0 < nLoop; m0 += kPairChunk) {
      const std::size_t nm = nLoop - m0 < kPairChunk ? nLoop - m0 : kPairChunk;
      for (std::size_t g = 0; g < nPad; g += kPairLanes) {
        // The group's lanes and their sums stay in registers over the chunk.
        Vd xg[kPairDims][G], sg[kPairDims][G], wg[G], index[G], laneAcc[kPairDims][G];
        for (std::size_t v = 0; v < G; ++v) {
          const std::size_t l0 = g + v * W;
          for (std::size_t k = 0; k < D; ++k) {
            xg[k][v] = loadu(&x[k][l0]);
            if (OnPoints) sg[k][v] = laneScales ? loadu(&sc[k][l0]) : splat(p.scale[k]);
          }
          for (std::size_t k = 0; k < rows; ++k) laneAcc[k][v] = loadu(&acc[k][l0]);
          wg[v] = loadu(&wl[l0]);
          index[v] = splat(double(l0)) + iota;
        }
        for (std::size_t mm = 0; mm < nm; ++mm) {
          const std::size_t m = m0 + mm;
          Vd y[kPairDims], sm[kPairDims];
          for (std::size_t k = 0; k < D; ++k) {
            y[k] = splat(OnPoints ? p.loc[k * p.locStride + m] : p.pts[k * p.ptsStride + m]);
            if (!OnPoints) sm[k] = splat(p.scaleStride ? p.scale[k * p.scaleStride + m] : p.scale[k]);
          }
          const Vd loopWeight = splat(loopWeights[m]);
          // A lane index no lane has when the own pair lies outside the tile or is not left out.
          const std::ptrdiff_t ownLane = std::ptrdiff_t(m) + ownShift - std::ptrdiff_t(t0);
          const Vd own =
              splat(p.skipOwn && ownLane >= 0 && ownLane < std::ptrdiff_t(nt) ? double(ownLane) : -1.0);
          DT_VM_UNROLL
          for (std::size_t v = 0; v < G; ++v) {
            // D is at least 1.
            Vd t[kPairDims], s[kPairDims];
            std::size_t dim = 0;
            do {
              t[dim] = OnPoints ? y[dim] - xg[dim][v] : xg[dim][v] - y[dim];
              s[dim] = OnPoints ? sg[dim][v] : sm[dim];
            } while (++dim < D);
            const auto valid = (index[v] < ntLanes) & (index[v] != own);
            Vd e = splat(1.0);
            Vd f[kPairDims], before[kPairDims + 1];
            if constexpr (K == dt::GradientPairKernel::Epanechnikov) {
              before[0] = splat(1.0);
              for (std::size_t k = 0; k < D; ++k) {
                f[k] = EpanechnikovKernel::factor(t[k], s[k]);
                before[k + 1] = before[k] * f[k];
              }
            } else if constexpr (K == dt::GradientPairKernel::Gaussian) {
              GaussianKernel kern;
              kern.first(t[0], s[0]);
              for (std::size_t k = 1; k < D; ++k) kern.add(t[k], s[k]);
              e = kern.value();
            } else {
              LaplacianKernel kern;
              kern.first(t[0], s[0]);
              for (std::size_t k = 1; k < D; ++k) kern.add(t[k], s[k]);
              e = kern.value();
            }
            // The Epanechnikov factors of the dimensions after k, from the last one down.
            Vd after = splat(1.0);
            for (std::size_t kk = rows; kk-- > 0;) {
              Vd term;
              if constexpr (K == dt::GradientPairKernel::Epanechnikov) {
                if constexpr (T == dt::GradientPairTerm::Weight) {
                  for (std::size_t k = D; k-- > 1;) after = after * f[k];
                  term = pairTerm<K, T>(t[0], s[0], e, f[0], after);
                } else if constexpr (T == dt::GradientPairTerm::Bandwidth) {
                  term = pairTerm<K, T>(t[kk], s[kk], e, before[D], splat(1.0));
                } else {
                  term = pairTerm<K, T>(t[kk], s[kk], e, f[kk], before[kk] * after);
                  after = after * f[kk];
                }
              } else {
                term = pairTerm<K, T>(t[kk], s[kk], e, e, e);
              }
              term = valid ? term : splat(0.0);
              if (laneOut) laneAcc[kk][v] = fmadd(loopWeight, term, laneAcc[kk][v]);
              if (loopOut) {
                double* at = &part[kk][mm][v * W];
                storeu(at, fmadd(wg[v], term, g == 0 ? splat(0.0) : loadu(at)));
              }
            }
          }
        }
        for (std::size_t v = 0; v < G; ++v)
          for (std::size_t k = 0; k < rows; ++k) storeu(&acc[k][g + v * W], laneAcc[k][v]);
      }
      if (loopOut)
        for (std::size_t k = 0; k < rows; ++k)
          for (std::size_t mm = 0; mm < nm; ++mm) {
            Vd lanes[G];
            for (std::size_t v = 0; v < G; ++v) lanes[v] = loadu(&part[k][mm][v * W]);
            loopOut[k * loopOutStride + m0 + mm] += pairLaneSum(lanes);
          }
    }
    if (laneOut)
      for (std::size_t k = 0; k < rows; ++k)
        for (std::size_t l = 0; l < nt; ++l) laneOut[k * laneOutStride + t0 + l] += acc[k][l];
  }
}

template <dt::GradientPairKernel K, dt::GradientPairTerm T, std::size_t Dims>
void pairTermsOriented(const dt::GradientPairs& p) {
  // The larger side in lanes.
  if (p.nPts >= p.nLoc)
    pairTermsShaped<K, T, true, Dims>(p);
  else
    pairTermsShaped<K, T, false, Dims>(p);
}

// The common dimensions get loops of their own.
template <dt::GradientPairKernel K, dt::GradientPairTerm T>
void pairTermsOf(const dt::GradientPairs& p) {
  switch (p.D) {
    case 1:
      return pairTermsOriented<K, T, 1>(p);
    case 2:
      return pairTermsOriented<K, T, 2>(p);
    case 3:
      return pairTermsOriented<K, T, 3>(p);
    case 4:
      return pairTermsOriented<K, T, 4>(p);
    case 5:
      return pairTermsOriented<K, T, 5>(p);
    default:
      return pairTermsOriented<K, T, 0>(p);
  }
}

template <dt::GradientPairKernel K>
void pairTermsOfKernel(const dt::GradientPairs& p) {
  switch (p.term) {
    case dt::GradientPairTerm::Position:
      return pairTermsOf<K, dt::GradientPairTerm::Position>(p);
    case dt::GradientPairTerm::Bandwidth:
      return pairTermsOf<K, dt::GradientPairTerm::Bandwidth>(p);
    default:
      return pairTermsOf<K, dt::GradientPairTerm::Weight>(p);
  }
}

void gradientPairTerms(const dt::GradientPairs& p) {
  if (p.nPts == 0 || p.nLoc == 0 || p.D == 0 || p.D > kPairDims) return;
  switch (p.kernel) {
    case dt::GradientPairKernel::Gaussian:
      return pairTermsOfKernel<dt::GradientPairKernel::Gaussian>(p);
    case dt::GradientPairKernel::Laplacian:
      return pairTermsOfKernel<dt::GradientPairKernel::Laplacian>(p);
    default:
      return pairTermsOfKernel<dt::GradientPairKernel::Epanechnikov>(p);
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
                               gaussianGradientFloatTerms<true>,
                               gradientPairTerms,
                               blockSumRuns<GaussianKernel>,
                               blockSumRuns<LaplacianKernel>,
                               blockSumRuns<EpanechnikovKernel>,
                               pairBounds<true>,
                               pairBounds<false>};
