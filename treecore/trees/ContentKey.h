// A 128-bit key of the contents of a set of arrays, for recognising contents
// seen before without keeping them: the series method's kept set-ups and the
// densities the structure check passed are found by it.
//
// LANES lanes of a multiply-xorshift chain over 64-bit words (word k of a
// chunk goes to lane k mod LANES), each step a bijection of the lane's state
// for a given word (so one changed word always changes its lane), half the
// lanes folded into each half of the key; arrays are cut into fixed chunks
// hashed on their own and combined in order, so the key is the same on any
// number of threads. The lanes run in the vector unit's registers where it
// has them (AVX2, AVX-512), so that hashing keeps up with reading memory: the
// same key on every unit. Not a cryptographic hash: it tells apart the
// contents a user's edits make, not contents made to collide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "treecore/kernels/VectorMath.h"

namespace contentkey {

using Key = std::array<uint64_t, 2>;

constexpr size_t LANES = 64;

// An array's bytes.
struct Span {
  const void* data;
  size_t bytes;
};

// The key of `header` (the sizes and kinds the arrays are read with) and of
// every byte of every span, in order, read on up to `threads` threads.
Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads);
// The same on the given vector unit (narrower where the processor lacks it).
Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads,
       dt::VectorTarget unit);

}  // namespace contentkey
