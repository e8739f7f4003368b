#include "treecore/trees/ContentKey.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "treecore/parallel/Parallel.h"

namespace contentkey {

namespace {

constexpr size_t CHUNK_WORDS = size_t(1) << 16;
constexpr size_t LANES = 8;

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

struct Digest {
  uint64_t a = 0, b = 0;
};

Digest hashWords(const unsigned char* bytes, size_t count, uint64_t seed) {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
  uint64_t lane[LANES];
  for (size_t l = 0; l < LANES; ++l) lane[l] = mix(seed + (l + 1) * K);
  const size_t words = count / 8;
  size_t k = 0;
  for (; k + LANES <= words; k += LANES)
    for (size_t l = 0; l < LANES; ++l) {
      uint64_t v;
      std::memcpy(&v, bytes + 8 * (k + l), 8);
      lane[l] = (lane[l] ^ v) * K;
      lane[l] ^= lane[l] >> 29;
    }
  uint64_t tail = mix(seed ^ count);
  for (; k < words; ++k) {
    uint64_t v;
    std::memcpy(&v, bytes + 8 * k, 8);
    tail = mix(tail ^ v) + K;
  }
  for (size_t r = words * 8; r < count; ++r) tail = mix(tail ^ bytes[r]) + K;
  Digest d;
  d.a = tail;
  d.b = mix(tail + K);
  for (size_t l = 0; l < LANES / 2; ++l) {
    d.a = mix(d.a ^ lane[l]) + K;
    d.b = mix(d.b ^ lane[LANES / 2 + l]) + K;
  }
  return d;
}

}  // namespace

Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads) {
  // Every chunk of every array, in order.
  struct Chunk {
    const unsigned char* data;
    size_t bytes;
    uint64_t seed;
  };
  std::vector<Chunk> chunks;
  uint64_t arrayId = 0;
  for (const Span& s : spans) {
    ++arrayId;
    const auto* p = static_cast<const unsigned char*>(s.data);
    const size_t chunkBytes = 8 * CHUNK_WORDS;
    size_t at = 0, c = 0;
    do {
      const size_t n = std::min(chunkBytes, s.bytes - at);
      chunks.push_back({p + at, n, arrayId * 0x100000001b3ull + c});
      at += n;
      ++c;
    } while (at < s.bytes);
  }
  std::vector<Digest> digests(chunks.size());
  parallel::forRange(chunks.size(), 4, threads, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) digests[k] = hashWords(chunks[k].data, chunks[k].bytes, chunks[k].seed);
  });
  uint64_t a = mix(0x243f6a8885a308d3ull), b = mix(0x13198a2e03707344ull);
  for (const uint64_t h : header) {
    a = mix(a ^ h) + 0x9e3779b97f4a7c15ull;
    b = mix(b ^ h) + 0xd6e8feb86659fd93ull;
  }
  for (const Digest& d : digests) {
    a = mix(a ^ d.a) + 0x9e3779b97f4a7c15ull;
    b = mix(b ^ d.b) + 0xd6e8feb86659fd93ull;
  }
  return {a, b};
}

}  // namespace contentkey
