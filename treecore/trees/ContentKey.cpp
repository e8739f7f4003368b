/*
 * Hashes header words and byte arrays into a two-word key. Arrays are cut into chunks, each chunk
 * gets its own digest, possibly on several threads, and the digests are folded in array order
 * after the header. Neither the thread count nor the vector unit changes the key, because chunk
 * boundaries are fixed and the vector loops repeat the scalar arithmetic.
 */
#include "treecore/trees/ContentKey.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "treecore/parallel/Parallel.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DT_KEY_X86 1
#endif

namespace contentkey {

namespace {

// A chunk is 65536 words, or 512 KiB. The size is part of the key's definition: another value
// moves the boundaries and changes the keys of arrays that cross them.
constexpr size_t CHUNK_WORDS = size_t(1) << 16;
constexpr uint64_t K = 0x9e3779b97f4a7c15ull;

// Every step can be undone, so distinct inputs stay distinct. Zero maps to zero, which is why the
// folds add a constant after each call.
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

// One step of a lane for word v: a bijection of the lane's state.
inline uint64_t step(uint64_t lane, uint64_t v) {
  // K is odd, so the multiplication is invertible modulo 2^64.
  lane = (lane ^ v) * K;
  return lane ^ (lane >> 29);
}

// The lanes' steps over `rows` rows of LANES words, one lane at a time.
void rowsScalar(const unsigned char* bytes, size_t rows, uint64_t* lane) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t l = 0; l < LANES; ++l) {
      uint64_t v;
      // Copying the bytes avoids any demand on the alignment of the caller's data.
      std::memcpy(&v, bytes + 8 * (r * LANES + l), 8);
      lane[l] = step(lane[l], v);
    }
}

#if DT_KEY_X86
// The same steps with the lanes in vectors of words (V, of 4 or 8): each
// lane's state and words are those of the scalar loop, so the key is the
// same bits.
using V4 = uint64_t __attribute__((vector_size(32)));
using V8 = uint64_t __attribute__((vector_size(64)));

// Forced inlining compiles this body with the instruction set of the wrapper that calls it.
template <class V>
inline __attribute__((always_inline)) void rowsVector(const unsigned char* bytes, size_t rows,
                                                      uint64_t* lane) {
  constexpr size_t width = sizeof(V) / 8, count = LANES / width;
  static_assert(count * width == LANES, "the lanes fill whole vectors");
  V s[count];
  std::memcpy(s, lane, sizeof s);
  for (size_t r = 0; r < rows; ++r)
#if defined(__clang__)
#pragma clang loop unroll(full)
#else
#pragma GCC unroll 16
#endif
    for (size_t k = 0; k < count; ++k) {
      V v;
      std::memcpy(&v, bytes + 8 * (r * LANES + k * width), sizeof v);
      const V t = (s[k] ^ v) * K;
      s[k] = t ^ (t >> 29);
    }
  std::memcpy(lane, s, sizeof s);
}

__attribute__((target("avx2"))) void rowsAvx2(const unsigned char* bytes, size_t rows, uint64_t* lane) {
  rowsVector<V4>(bytes, rows, lane);
}

__attribute__((target("avx512f,avx512dq"))) void rowsAvx512(const unsigned char* bytes, size_t rows,
                                                            uint64_t* lane) {
  rowsVector<V8>(bytes, rows, lane);
}
#endif

using RowsLoop = void (*)(const unsigned char*, size_t, uint64_t*);

// The requested unit is an upper limit: the processor is asked too, and the choice falls back from
// AVX-512 to AVX2 to the scalar loop. The wrappers must not run on a processor without their
// instructions.
RowsLoop rowsLoop(dt::VectorTarget unit) {
#if DT_KEY_X86
  __builtin_cpu_init();
  if (unit == dt::VectorTarget::Avx512 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512dq"))
    return rowsAvx512;
  if (unit >= dt::VectorTarget::Avx2 && __builtin_cpu_supports("avx2")) return rowsAvx2;
#else
  (void)unit;
#endif
  return rowsScalar;
}

// Whole rows go through the lanes; leftover words, then leftover bytes, go into the tail. One row
// plus 11 bytes leaves one word and three single bytes.
Digest hashWords(const unsigned char* bytes, size_t count, uint64_t seed, RowsLoop rows) {
  uint64_t lane[LANES];
  for (size_t l = 0; l < LANES; ++l) lane[l] = mix(seed + (l + 1) * K);
  const size_t words = count / 8, full = words / LANES;
  rows(bytes, full, lane);
  uint64_t tail = mix(seed ^ count);
  for (size_t k = full * LANES; k < words; ++k) {
    uint64_t v;
    std::memcpy(&v, bytes + 8 * k, 8);
    tail = mix(tail ^ v) + K;
  }
  for (size_t r = words * 8; r < count; ++r) tail = mix(tail ^ bytes[r]) + K;
  Digest d;
  d.a = tail;
  d.b = mix(tail + K);
  // Half of the lanes feed each digest word, while the tail has already reached both.
  for (size_t l = 0; l < LANES / 2; ++l) {
    d.a = mix(d.a ^ lane[l]) + K;
    d.b = mix(d.b ^ lane[LANES / 2 + l]) + K;
  }
  return d;
}

}  // namespace

Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads,
       dt::VectorTarget unit) {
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
    // The body runs once even for an empty array, so that array still contributes a digest and
    // keeps its place in the key.
    do {
      const size_t n = std::min(chunkBytes, s.bytes - at);
      // The seed mixes array number and chunk number, so equal contents in different places are
      // hashed from different starting states.
      chunks.push_back({p + at, n, arrayId * 0x100000001b3ull + c});
      at += n;
      ++c;
    } while (at < s.bytes);
  }
  const RowsLoop rows = rowsLoop(unit);
  std::vector<Digest> digests(chunks.size());
  // Each task writes only its own entries of the presized vector, so no lock is needed.
  parallel::forRange(chunks.size(), 4, threads, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      digests[k] = hashWords(chunks[k].data, chunks[k].bytes, chunks[k].seed, rows);
  });
  uint64_t a = mix(0x243f6a8885a308d3ull), b = mix(0x13198a2e03707344ull);
  for (const uint64_t h : header) {
    a = mix(a ^ h) + 0x9e3779b97f4a7c15ull;
    b = mix(b ^ h) + 0xd6e8feb86659fd93ull;
  }
  // This fold depends on order, so it runs serially once all digests are ready.
  for (const Digest& d : digests) {
    a = mix(a ^ d.a) + 0x9e3779b97f4a7c15ull;
    b = mix(b ^ d.b) + 0xd6e8feb86659fd93ull;
  }
  return {a, b};
}

Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads) {
  return of(header, spans, threads, dt::activeVectorTarget());
}

}  // namespace contentkey
