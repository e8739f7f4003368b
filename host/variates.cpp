/*
 * Obtains random blocks and sorted copies by calling the host's functions by name. Each result
 * goes into a ScopedArray, which owns it, and its type and shape are checked before its data is
 * used. uniform and normal differ only in the name they give fetch, which returns small blocks
 * directly and assembles large ones from parts.
 */
#include "host/variates.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/args.h"
#include "host/resources.h"

namespace host {

namespace {

// The host functions answer with what they answer; check it is what the
// algorithms will read before they read it.
void expectBlock(const mxArray* a, const char* name, size_t m, size_t n) {
  if (!isRealFull(a) || mxGetM(a) != m || mxGetN(a) != n)
    badInput(std::string("the host's \"") + name + "\" returned " + describeArray(a) + " where a " +
             std::to_string(m) + " x " + std::to_string(n) + " double array was expected");
}

}  // namespace

ScopedArray& ScopedArray::operator=(ScopedArray&& other) noexcept {
  // Without this test, self-assignment would destroy the array and leave the object empty.
  if (this != &other) {
    mxDestroyArray(array_);
    array_ = other.array_;
    other.array_ = nullptr;
  }
  return *this;
}

VariateSource::VariateSource() : size_(mxCreateDoubleMatrix(1, 2, mxREAL)) {}
VariateSource::~VariateSource() { mxDestroyArray(size_); }

ScopedArray VariateSource::uniform(uint32_t m, uint32_t n) { return fetch("rand", m, n); }
ScopedArray VariateSource::normal(uint32_t m, uint32_t n) { return fetch("randn", m, n); }

ScopedArray VariateSource::fetch(const char* name, uint32_t m, uint32_t n) {
  double* sz = mxGetPr(size_);
  auto call = [&](uint32_t columns) {
    // Every call rewrites the shared size row, so the row holds only the latest request.
    sz[0] = m;
    sz[1] = columns;
    mxArray* out[1] = {nullptr};
    mxArray* in[1] = {size_};
    mexCallMATLAB(1, out, 1, in, name);
    ScopedArray block(out[0]);
    expectBlock(block.get(), name, m, columns);
    return block;
  };
  const size_t total = size_t(m) * n;
  // An empty block also returns here, so the division by m below never sees zero.
  if (total <= FETCH_PART) return call(n);
  // With m = 3 and n = 2000000, parts have 1398101 and then 601899 columns; a column longer than
  // FETCH_PART is still fetched whole.
  const uint32_t columns = static_cast<uint32_t>(std::max<size_t>(1, FETCH_PART / m));
  // Every value is copied in from the parts, between looks at the interrupt.
  ScopedArray whole(createUnset(m, n));
  double* into = whole.data();
  for (uint32_t first = 0; first < n;) {
    const uint32_t part = std::min(columns, n - first);
    const ScopedArray block = call(part);
    std::memcpy(into + size_t(first) * m, block.data(), size_t(part) * m * sizeof(double));
    first += part;
    if (interruptPending()) interrupted();
  }
  return whole;
}

ScopedArray sortAscending(const ScopedArray& values) {
  mxArray* out[1] = {nullptr};
  mxArray* in[1] = {values.get()};
  mexCallMATLAB(1, out, 1, in, "sort");
  ScopedArray sorted(out[0]);
  expectBlock(sorted.get(), "sort", mxGetM(values.get()), mxGetN(values.get()));
  return sorted;
}

}  // namespace host
