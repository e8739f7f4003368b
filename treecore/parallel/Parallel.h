// Fork-join helpers for the parallel paths of the library.
//
// The number of threads is the hardware concurrency, capped by the
// environment variable DENSITYTREES_THREADS when it holds a positive integer
// (set it before starting the host; 1 makes every path sequential). Work is
// split into fixed contiguous chunks, so which thread runs a chunk never
// changes a result. Worker threads run library code only: no host calls, and
// no allocation either (a worker that fails cannot report it): callers take
// every thread's scratch before the split.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace parallel {

// Threads a call may use: at least 1.
unsigned threadCount();

// Items per chunk such that a chunk holds at least chunkWork units of work
// when one item costs itemWork units (at least 1).
size_t grainFor(double itemWork, double chunkWork);

// How many chunks forRange splits n items into: at most `threads`, each of
// at least `grain` items (grain 0: no minimum), at least 1 (0 when n is 0).
size_t chunkCount(size_t n, size_t grain, unsigned threads);

// Runs body(chunk, begin, end) for chunk = 0 .. chunks - 1, chunk c covering
// [c n / chunks, (c + 1) n / chunks) of [0, n) (chunks is capped at n). The
// calling thread runs chunk 0, and any chunk no thread could be started for.
// Returns when every chunk is done.
void forChunks(size_t n, size_t chunks, const std::function<void(size_t, size_t, size_t)>& body);

// Runs body(begin, end) over [0, n) in chunkCount(n, grain, threads)
// contiguous chunks; with a single chunk (small n, or one thread) everything
// runs inline.
void forRange(size_t n, size_t grain, unsigned threads, const std::function<void(size_t, size_t)>& body);

// The threads of a recursion that forks as it goes, where the work below a
// fork is not known in advance: a fork takes a new thread only while one of
// the budget's `threads` is idle, so that threads which finish early are
// given new work by the next large fork anywhere in the recursion. At most
// `threads` threads compute at any time: a thread waiting for the other half
// of its fork lends its place meanwhile, and takes a place again before it
// goes on.
class ForkBudget {
 public:
  explicit ForkBudget(unsigned threads) : idle(threads > 1 ? int(threads) - 1 : 0) {}
  ForkBudget(const ForkBudget&) = delete;
  ForkBudget& operator=(const ForkBudget&) = delete;

  // With an idle thread: runs b on a new thread and a on this one, and
  // returns true when both are done. Without one (or when no thread can be
  // started): runs nothing and returns false.
  bool tryBoth(const std::function<void()>& a, const std::function<void()>& b);

 private:
  bool tryTake();
  void give();
  void take();
  std::mutex lock;
  std::condition_variable freed;
  int idle;  // threads of the budget not computing
};

// One thread's working state on a cache line of its own, so that threads
// writing the cursors of neighbouring states do not contend for a line.
template <class T>
struct alignas(64) PerThread {
  template <class... Args>
  explicit PerThread(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

}  // namespace parallel
