// Blocks of random variates from the host's own generators ("rand", "randn")
// and the host's "sort", fetched before an algorithm runs so that sampling
// loops never call back into the host.
#pragma once

#include <cstdint>

#include "mex.h"

namespace host {

// An array returned by a host function, destroyed when it goes out of scope
// (or reclaimed by the host if an error ends the call first).
class ScopedArray {
 public:
  explicit ScopedArray(mxArray* a = nullptr) : array_(a) {}
  ~ScopedArray() { mxDestroyArray(array_); }
  ScopedArray(ScopedArray&& other) noexcept : array_(other.array_) { other.array_ = nullptr; }
  ScopedArray& operator=(ScopedArray&& other) noexcept;
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;

  mxArray* get() const { return array_; }
  double* data() const { return mxGetPr(array_); }

 private:
  mxArray* array_;
};

// Asks the host for variate blocks through one 1 x 2 size row, created once
// and destroyed with the source. A large block is fetched in parts of whole
// columns, at most FETCH_PART values each (the host's generators fill in
// column order, so the values are those of one call), and the host's
// interrupt is polled between the parts: the host's own generator does not
// answer Ctrl-C while it fills a large array.
class VariateSource {
 public:
  VariateSource();
  ~VariateSource();
  VariateSource(const VariateSource&) = delete;
  VariateSource& operator=(const VariateSource&) = delete;

  // An m x n block of uniform (0, 1) variates from "rand".
  ScopedArray uniform(uint32_t m, uint32_t n);
  // An m x n block of standard normal variates from "randn".
  ScopedArray normal(uint32_t m, uint32_t n);

 private:
  ScopedArray fetch(const char* name, uint32_t m, uint32_t n);
  mxArray* size_;
};

// The host's "sort" of a double array: a new array in ascending order.
// The most values fetched by one call to the host's generator (32 MB; some
// hundredths of a second).
constexpr size_t FETCH_PART = size_t(1) << 22;

ScopedArray sortAscending(const ScopedArray& values);

}  // namespace host
