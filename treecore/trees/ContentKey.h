// A 128-bit key of the contents of a set of arrays, for recognising contents
// seen before without keeping them: the series method's kept set-ups and the
// densities the structure check passed are found by it.
//
// Eight lanes of a multiply-xorshift chain over 64-bit words, each step a
// bijection of the lane's state for a given word (so one changed word always
// changes its lane), four lanes folded into each half of the key; arrays are
// cut into fixed chunks hashed on their own and combined in order, so the key
// is the same on any number of threads. Not a cryptographic hash: it tells
// apart the contents a user's edits make, not contents made to collide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace contentkey {

using Key = std::array<uint64_t, 2>;

// An array's bytes.
struct Span {
  const void* data;
  size_t bytes;
};

// The key of `header` (the sizes and kinds the arrays are read with) and of
// every byte of every span, in order, read on up to `threads` threads.
Key of(std::initializer_list<uint64_t> header, std::initializer_list<Span> spans, unsigned threads);

}  // namespace contentkey
