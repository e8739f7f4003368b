// Scratch memory from the host allocator for the length of one call.
//
// The buffer frees its memory when it goes out of scope; if an error ends the
// call first, the host reclaims it, so nothing leaks however the call ends.
// Elements are value-initialised in place and never destroyed, so T must be
// trivially destructible (numbers, and the tree views, which own nothing).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "mex.h"

namespace host {

template <typename T>
class HostBuffer {
  static_assert(std::is_trivially_destructible<T>::value, "HostBuffer holds trivially destructible values");

 public:
  explicit HostBuffer(size_t count) : size_(count) {
    data_ = static_cast<T*>(mxCalloc(count == 0 ? 1 : count, sizeof(T)));
    for (size_t i = 0; i < count; ++i) new (data_ + i) T();
  }
  ~HostBuffer() { mxFree(data_); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

 private:
  T* data_;
  size_t size_;
};

}  // namespace host
