// The content key: the same key on every vector unit and any number of
// threads, and a different key for any changed byte, wherever it lies (in
// the vector lanes, the words after the last full row, the bytes after the
// last word, a later chunk, another array).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "treecore/kernels/VectorMath.h"
#include "treecore/trees/ContentKey.h"

namespace {

using contentkey::Key;

const dt::VectorTarget UNITS[] = {dt::VectorTarget::Generic, dt::VectorTarget::Avx2,
                                  dt::VectorTarget::Avx512};

std::vector<unsigned char> bytesOf(size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& c : b) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<unsigned char>(s >> 56);
  }
  return b;
}

Key keyOf(const std::vector<unsigned char>& b, unsigned threads, dt::VectorTarget unit) {
  return contentkey::of({7, b.size()}, {{b.data(), b.size()}, {b.data(), b.size() / 3}}, threads, unit);
}

TEST(ContentKey, SameOnEveryUnitAndThreadCount) {
  const size_t row = 8 * contentkey::LANES, chunk = size_t(8) << 16;
  for (size_t n :
       {size_t(0), size_t(5), size_t(8), row - 1, row, 3 * row + 8 * 5 + 3, chunk, 3 * chunk + 77}) {
    SCOPED_TRACE("bytes " + std::to_string(n));
    const std::vector<unsigned char> b = bytesOf(n, unsigned(n));
    const Key expected = keyOf(b, 1, dt::VectorTarget::Generic);
    for (dt::VectorTarget unit : UNITS)
      for (unsigned threads : {1u, 2u, 5u}) EXPECT_EQ(keyOf(b, threads, unit), expected);
    EXPECT_EQ(contentkey::of({7, b.size()}, {{b.data(), b.size()}, {b.data(), b.size() / 3}}, 3), expected);
  }
}

TEST(ContentKey, EveryChangedByteChangesTheKey) {
  // Two full rows, five words and three bytes: every byte of each part.
  const size_t n = 2 * 8 * contentkey::LANES + 8 * 5 + 3;
  const std::vector<unsigned char> b = bytesOf(n, 3);
  for (dt::VectorTarget unit : UNITS) {
    SCOPED_TRACE(dt::vectorTargetName(unit));
    const Key before = keyOf(b, 1, unit);
    for (size_t at = 0; at < n; ++at) {
      std::vector<unsigned char> c = b;
      c[at] ^= static_cast<unsigned char>(1u << (at % 8));
      ASSERT_NE(keyOf(c, 1, unit), before) << "byte " << at;
    }
  }
  // A word in a later chunk of a large array.
  std::vector<unsigned char> big = bytesOf(size_t(3) << 19, 4);
  const Key before = keyOf(big, 4, dt::VectorTarget::Avx512);
  big[(size_t(5) << 18) + 8 * 17] ^= 1;
  EXPECT_NE(keyOf(big, 4, dt::VectorTarget::Avx512), before);
}

TEST(ContentKey, ArraysAndHeaderAreKeyedApart) {
  const std::vector<unsigned char> b = bytesOf(1000, 5);
  const Key whole = contentkey::of({1}, {{b.data(), 1000}}, 1);
  EXPECT_NE(contentkey::of({1}, {{b.data(), 512}, {b.data() + 512, 488}}, 1), whole);
  EXPECT_NE(contentkey::of({2}, {{b.data(), 1000}}, 1), whole);
  EXPECT_NE(contentkey::of({1}, {{b.data(), 1000}, {b.data(), 0}}, 1), whole);
}

}  // namespace
