// Fork-join helpers for the parallel paths of the library.
//
// The number of threads is the hardware concurrency, capped by the
// environment variable DENSITYTREES_THREADS when it holds a positive integer
// (set it before starting the host; 1 makes every path sequential). Work is
// split into fixed contiguous chunks, so which thread runs a chunk never
// changes a result. Worker threads run library code only: no host calls.
#pragma once

#include <cstddef>
#include <functional>

namespace parallel {

// Threads a call may use: at least 1.
unsigned threadCount();

// Runs body(begin, end) over [0, n) in at most `threads` contiguous chunks of
// at least `grain` items each; the calling thread runs the first chunk. With a
// single chunk (small n, or one thread) everything runs inline.
void forRange(size_t n, size_t grain, unsigned threads, const std::function<void(size_t, size_t)>& body);

// Runs a and b; b on a second thread when split is true (and a thread can be
// started), inline after a otherwise. Returns when both are done.
void both(bool split, const std::function<void()>& a, const std::function<void()>& b);

}  // namespace parallel
