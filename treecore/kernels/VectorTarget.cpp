// Which of the vector loops' instruction sets this processor runs, and which one the loops use. Kept
// apart from the loops themselves (VectorMath.cpp) so that code asking only which target is active, such
// as the content key, does not link every target's loops into its module.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "treecore/kernels/VectorMath.h"

#if defined(__x86_64__) || defined(__i386__)
#define DT_VT_X86 1
#else
#define DT_VT_X86 0
#endif

namespace dt {

bool vectorTargetSupported(VectorTarget t) {
  switch (t) {
    case VectorTarget::Generic:
      return true;
#if DT_VT_X86
    case VectorTarget::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case VectorTarget::Avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

const char* vectorTargetName(VectorTarget t) {
  switch (t) {
    case VectorTarget::Avx2:
      return "avx2";
    case VectorTarget::Avx512:
      return "avx512";
    default:
      return "generic";
  }
}

namespace {

VectorTarget widestSupported() {
  if (vectorTargetSupported(VectorTarget::Avx512)) return VectorTarget::Avx512;
  if (vectorTargetSupported(VectorTarget::Avx2)) return VectorTarget::Avx2;
  return VectorTarget::Generic;
}

}  // namespace

VectorTarget vectorTargetCappedAt(const char* cap) {
  VectorTarget t = widestSupported();
  if (cap == nullptr) return t;
  for (VectorTarget named : {VectorTarget::Generic, VectorTarget::Avx2, VectorTarget::Avx512})
    if (std::strcmp(cap, vectorTargetName(named)) == 0) {
      // Narrower targets run wherever wider ones do; Generic always.
      while (t > named || !vectorTargetSupported(t)) t = VectorTarget(int(t) - 1);
      return t;
    }
  return t;
}

VectorTarget activeVectorTarget() {
  static const VectorTarget chosen = vectorTargetCappedAt(std::getenv("DENSITYTREES_VECTOR"));
  return chosen;
}

}  // namespace dt
