#include "host/variates.h"

#include <string>

#include "host/args.h"

namespace host {

namespace {

// The host functions answer with what they answer; check it is what the
// algorithms will read before they read it.
void expectBlock(const mxArray* a, const char* name, size_t m, size_t n) {
  if (a == nullptr || !mxIsDouble(a) || mxIsComplex(a) || mxGetM(a) != m || mxGetN(a) != n)
    badInput(std::string("the host's \"") + name + "\" returned " + describeArray(a) + " where a " +
             std::to_string(m) + " x " + std::to_string(n) + " double array was expected");
}

}  // namespace

ScopedArray& ScopedArray::operator=(ScopedArray&& other) noexcept {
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
  sz[0] = m;
  sz[1] = n;
  mxArray* out[1] = {nullptr};
  mxArray* in[1] = {size_};
  mexCallMATLAB(1, out, 1, in, name);
  ScopedArray block(out[0]);
  expectBlock(block.get(), name, m, n);
  return block;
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
