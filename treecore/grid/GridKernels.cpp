// The grid method's loops compiled once per instruction set (GridKernelsBody.h
// in a namespace per target, with that target's options for those functions
// alone), and the active target's chosen as the library's vector loops are.
#include "treecore/grid/GridKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DT_GK_X86 1
#endif

#include "treecore/kernels/VectorMath.h"

#if defined(__clang__)
#define DT_GK_TARGET_BEGIN(isa) \
  _Pragma(DT_GK_STRING(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define DT_GK_TARGET_END _Pragma("clang attribute pop")
#else
#define DT_GK_TARGET_BEGIN(isa) _Pragma("GCC push_options") _Pragma(DT_GK_STRING(GCC target(isa)))
#define DT_GK_TARGET_END _Pragma("GCC pop_options")
#endif
#define DT_GK_STRING(text) #text

namespace grid {
namespace gridtargets {

namespace generic {
#define DT_GK_WIDTH 2
#include "treecore/grid/GridKernelsBody.h"
#undef DT_GK_WIDTH
}  // namespace generic

#if DT_GK_X86
DT_GK_TARGET_BEGIN("avx2,fma")
namespace avx2 {
#define DT_GK_WIDTH 4
#define DT_GK_FMA(a, b, c) ((Vd)_mm256_fmadd_pd((__m256d)(a), (__m256d)(b), (__m256d)(c)))
#define DT_GK_FLOOR(x) ((Vd)_mm256_floor_pd((__m256d)(x)))
#include "treecore/grid/GridKernelsBody.h"
#undef DT_GK_FMA
#undef DT_GK_FLOOR
#undef DT_GK_WIDTH
}  // namespace avx2
DT_GK_TARGET_END

DT_GK_TARGET_BEGIN("avx512f,fma")
namespace avx512 {
#define DT_GK_WIDTH 8
#define DT_GK_FMA(a, b, c) ((Vd)_mm512_fmadd_pd((__m512d)(a), (__m512d)(b), (__m512d)(c)))
#define DT_GK_FLOOR(x) \
  ((Vd)_mm512_mask_roundscale_pd((__m512d)(x), 0xFF, (__m512d)(x), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC))
#include "treecore/grid/GridKernelsBody.h"
#undef DT_GK_FMA
#undef DT_GK_FLOOR
#undef DT_GK_WIDTH
}  // namespace avx512
DT_GK_TARGET_END
#endif

}  // namespace gridtargets

const GridKernels& gridKernels() {
  static const GridKernels& chosen = []() -> const GridKernels& {
    switch (dt::activeVectorTarget()) {
#if DT_GK_X86
      case dt::VectorTarget::Avx512:
        return gridtargets::avx512::kernels;
      case dt::VectorTarget::Avx2:
        return gridtargets::avx2::kernels;
#endif
      default:
        return gridtargets::generic::kernels;
    }
  }();
  return chosen;
}

}  // namespace grid
