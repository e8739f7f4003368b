// The grid method's inner loops at one instruction set. GridKernels.cpp
// includes this file once per target, inside that target's namespace and
// compile options, with DT_GK_WIDTH set to the doubles per vector; there is
// deliberately no include guard.
//
// A multiply-add is one rounding where the target has FMA (DT_GK_FMA) and a
// rounded product and a rounded sum where it has not; every node and every
// location is computed by the same operations in the same order whatever
// the lines, columns or points around it, so the values do not depend on
// how the work is split over threads.

using Vd = double __attribute__((vector_size(8 * DT_GK_WIDTH)));
constexpr std::size_t W = DT_GK_WIDTH;

inline Vd splat(double x) {
  Vd v;
  for (std::size_t l = 0; l < W; ++l) v[l] = x;
  return v;
}
inline Vd loadu(const double* p) {
  Vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeu(double* p, Vd v) { std::memcpy(p, &v, sizeof v); }
inline Vd fmadd(Vd a, Vd b, Vd c) {
#ifdef DT_GK_FMA
  return DT_GK_FMA(a, b, c);
#else
  return a * b + c;
#endif
}
inline double fmadd(double a, double b, double c) {
#ifdef DT_GK_FMA
  return __builtin_fma(a, b, c);
#else
  return a * b + c;
#endif
}

inline Vd floorLanes(Vd x) {
#ifdef DT_GK_FLOOR
  return DT_GK_FLOOR(x);
#else
  for (std::size_t l = 0; l < W; ++l) x[l] = std::floor(x[l]);
  return x;
#endif
}

// One line along the first axis: out[m] = sum_k taps[r + k] in[m + k] for
// m < L, over k = -r .. r in ascending order, the input taken as zero
// outside [lo, hi]. buffer holds L + 2 r + 4 W doubles.
void line(const double* in, double* out, std::size_t L, const double* taps, long r, long lo, long hi,
          double* buffer) {
  constexpr std::size_t B = 4 * W;
  const std::size_t padded = L + std::size_t(2 * r) + B;
  std::fill(buffer, buffer + padded, 0.0);
  std::copy(in + lo, in + hi + 1, buffer + r + lo);
  std::size_t m = 0;
  for (; m + B <= L; m += B) {
    Vd a0 = splat(0.0), a1 = a0, a2 = a0, a3 = a0;
    const long kLo = std::max(-r, lo - long(m + B - 1)), kHi = std::min(r, hi - long(m));
    for (long k = kLo; k <= kHi; ++k) {
      const Vd c = splat(taps[r + k]);
      const double* src = buffer + (long(m) + r + k);
      a0 = fmadd(c, loadu(src), a0);
      a1 = fmadd(c, loadu(src + W), a1);
      a2 = fmadd(c, loadu(src + 2 * W), a2);
      a3 = fmadd(c, loadu(src + 3 * W), a3);
    }
    storeu(out + m, a0);
    storeu(out + m + W, a1);
    storeu(out + m + 2 * W, a2);
    storeu(out + m + 3 * W, a3);
  }
  for (; m < L; m += W) {
    Vd a = splat(0.0);
    const long kLo = std::max(-r, lo - long(m + W - 1)), kHi = std::min(r, hi - long(m));
    for (long k = kLo; k <= kHi; ++k) a = fmadd(splat(taps[r + k]), loadu(buffer + (long(m) + r + k)), a);
    double lanes[W];
    storeu(lanes, a);
    for (std::size_t l = 0; l < W && m + l < L; ++l) out[m + l] = lanes[l];
  }
}

// Columns along a later axis: out[m st + i] = sum_k taps[r + k] in[(m + k)
// st + i] for m < L and i < width, over k = -r .. r in ascending order
// with m + k in [lo, hi].
void columns(const double* in, double* out, std::size_t L, std::size_t st, std::size_t width,
             const double* taps, long r, long lo, long hi) {
  constexpr std::size_t B = 4 * W;
  std::size_t i = 0;
  const auto run = [&](std::size_t i0, std::size_t vectors) {
    for (std::size_t m = 0; m < L; ++m) {
      Vd a[4] = {splat(0.0), splat(0.0), splat(0.0), splat(0.0)};
      const long kLo = std::max(-r, lo - long(m)), kHi = std::min(r, hi - long(m));
      for (long k = kLo; k <= kHi; ++k) {
        const Vd c = splat(taps[r + k]);
        const double* src = in + std::size_t(long(m) + k) * st + i0;
        for (std::size_t v = 0; v < vectors; ++v) a[v] = fmadd(c, loadu(src + v * W), a[v]);
      }
      for (std::size_t v = 0; v < vectors; ++v) storeu(out + m * st + i0 + v * W, a[v]);
    }
  };
  for (; i + B <= width; i += B) run(i, 4);
  for (; i + W <= width; i += W) run(i, 1);
  for (; i < width; ++i)
    for (std::size_t m = 0; m < L; ++m) {
      double a = 0.0;
      const long kLo = std::max(-r, lo - long(m)), kHi = std::min(r, hi - long(m));
      for (long k = kLo; k <= kHi; ++k) a = fmadd(taps[r + k], in[std::size_t(long(m) + k) * st + i], a);
      out[m * st + i] = a;
    }
}

// One point's stencil rows k2 in [k2From, k2To), k1 < P1: row[k0] +=
// ((w L2[k2]) L1[k1]) L0[k0] for k0 < P, row at base + k2 stride2 + k1
// stride1 (the weights L1 and L2 ls apart).
void spread(int P, int P1, int k2From, int k2To, const double* L0, const double* L1, const double* L2,
            std::size_t ls, double w, double* base, std::size_t stride1, std::size_t stride2) {
  const std::size_t n = std::size_t(P);
  for (int k2 = k2From; k2 < k2To; ++k2) {
    const double w2 = w * L2[std::size_t(k2) * ls];
    for (int k1 = 0; k1 < P1; ++k1) {
      const double w12 = w2 * L1[std::size_t(k1) * ls];
      double* row = base + std::size_t(k2) * stride2 + std::size_t(k1) * stride1;
      const Vd c = splat(w12);
      std::size_t k0 = 0;
      for (; k0 + W <= n; k0 += W) storeu(row + k0, fmadd(c, loadu(L0 + k0), loadu(row + k0)));
      for (; k0 < n; ++k0) row[k0] = fmadd(w12, L0[k0], row[k0]);
    }
  }
}

// The stencil's value (L1 and L2 ls apart, as for spread): sum over k2 <
// P2, k1 < P1 of (L2[k2] L1[k1]) times
// the row, each row's nodes accumulated apart in four chains (the rows by
// k1 modulo 4), the chains summed in order, then the nodes' sums weighted by
// L0.
double interpolate(int P, int P1, int P2, const double* L0, const double* L1, const double* L2,
                   std::size_t ls, const double* base, std::size_t stride1, std::size_t stride2) {
  constexpr std::size_t CHAINS = 4, MOST = 16 / W + 1;
  const std::size_t n = std::size_t(P), vectors = n / W, tail = n - vectors * W;
  Vd acc[CHAINS][MOST];
  double rest[CHAINS][W] = {};
  for (std::size_t c = 0; c < CHAINS; ++c)
    for (std::size_t v = 0; v < vectors; ++v) acc[c][v] = splat(0.0);
  for (int k2 = 0; k2 < P2; ++k2)
    for (int k1 = 0; k1 < P1; ++k1) {
      const std::size_t chain = std::size_t(k1) % CHAINS;
      const double c = L2[std::size_t(k2) * ls] * L1[std::size_t(k1) * ls];
      const double* row = base + std::size_t(k2) * stride2 + std::size_t(k1) * stride1;
      const Vd cv = splat(c);
      for (std::size_t v = 0; v < vectors; ++v) acc[chain][v] = fmadd(cv, loadu(row + v * W), acc[chain][v]);
      for (std::size_t t = 0; t < tail; ++t) rest[chain][t] = fmadd(c, row[vectors * W + t], rest[chain][t]);
    }
  double value = 0.0;
  for (std::size_t v = 0; v < vectors; ++v) {
    const Vd sum = (acc[0][v] + acc[1][v]) + (acc[2][v] + acc[3][v]);
    double lanes[W];
    storeu(lanes, sum);
    for (std::size_t l = 0; l < W; ++l) value = fmadd(L0[v * W + l], lanes[l], value);
  }
  for (std::size_t t = 0; t < tail; ++t)
    value = fmadd(L0[vectors * W + t], (rest[0][t] + rest[1][t]) + (rest[2][t] + rest[3][t]), value);
  return value;
}

// For i < n: cell[i] = floor(u[i]) and the Lagrange weights of the nodes
// firstNode .. at f = u[i] - cell[i], L[i * is + k * ks] = prod_{m < k} (f
// - j_m) prod_{m > k} (f - j_m) inverseDenominators[k], each product formed
// in the same order on every lane.
void place(int P, std::size_t n, const double* u, double* cell, double* L, std::size_t is, std::size_t ks,
           const double* inverseDenominators) {
  const double j0 = double(-P / 2 + 1);
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    const Vd x = loadu(u + i), c = floorLanes(x), f = x - c;
    storeu(cell + i, c);
    Vd pre[16], suf[16];
    pre[0] = splat(1.0);
    for (int k = 1; k < P; ++k) pre[k] = pre[k - 1] * (f - splat(j0 + double(k - 1)));
    suf[P - 1] = splat(1.0);
    for (int k = P - 2; k >= 0; --k) suf[k] = suf[k + 1] * (f - splat(j0 + double(k + 1)));
    for (int k = 0; k < P; ++k) {
      const Vd weights = (pre[k] * suf[k]) * splat(inverseDenominators[k]);
      if (is == 1) {
        storeu(L + i + std::size_t(k) * ks, weights);
        continue;
      }
      double lanes[W];
      storeu(lanes, weights);
      for (std::size_t l = 0; l < W; ++l) L[(i + l) * is + std::size_t(k) * ks] = lanes[l];
    }
  }
  for (; i < n; ++i) {
    const double c = std::floor(u[i]), f = u[i] - c;
    cell[i] = c;
    double pre[16], suf[16];
    pre[0] = 1.0;
    for (int k = 1; k < P; ++k) pre[k] = pre[k - 1] * (f - (j0 + double(k - 1)));
    suf[P - 1] = 1.0;
    for (int k = P - 2; k >= 0; --k) suf[k] = suf[k + 1] * (f - (j0 + double(k + 1)));
    for (int k = 0; k < P; ++k) L[i * is + std::size_t(k) * ks] = (pre[k] * suf[k]) * inverseDenominators[k];
  }
}

const GridKernels kernels{line, columns, spread, interpolate, place};
