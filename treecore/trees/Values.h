// Small helpers on plain arrays of doubles, shared by the structure checks
// and the host adapter's readers (header-only: a module that links none of
// the tree library can use them).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace values {

// The position of the first of count values that is NaN or infinite; count
// when all are finite. One pass, without branches inside a block.
inline size_t firstNonFinite(const double* v, size_t count) {
  // A value is NaN or infinite exactly when its exponent bits are all set.
  constexpr uint64_t EXPONENT = 0x7FF0000000000000ull;
  constexpr size_t BLOCK = 512;
  for (size_t start = 0; start < count; start += BLOCK) {
    const size_t end = start + BLOCK < count ? start + BLOCK : count;
    uint64_t bad = 0;
    for (size_t i = start; i < end; ++i) {
      uint64_t bits;
      std::memcpy(&bits, v + i, sizeof bits);
      bad |= uint64_t((bits & EXPONENT) == EXPONENT);
    }
    if (bad)
      for (size_t i = start; i < end; ++i)
        if (!std::isfinite(v[i])) return i;
  }
  return count;
}

// "NaN", "Inf", "-Inf" or the value with up to `digits` significant digits
// (at most 17).
inline std::string format(double value, int digits = 12) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

}  // namespace values
