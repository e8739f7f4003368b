// Fork-join helpers for the parallel paths of the library, and the stop
// request that ends a long call early.
//
// The number of threads is the hardware concurrency, capped by the
// environment variable DENSITYTREES_THREADS when it holds a positive integer
// (set it before starting the host; 1 makes every path sequential). Work is
// split into fixed contiguous chunks, so which thread runs a chunk never
// changes a result. Worker threads run library code only: no host calls, and
// no allocation either (a worker that fails cannot report it): callers take
// every thread's scratch before the split.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parallel {

// Threads a call may use: at least 1.
unsigned threadCount();

// The thread count and what it was read from: `text` is the value of
// DENSITYTREES_THREADS when it is set but not a positive integer (it then
// caps nothing, and `invalid` is true).
struct ThreadSetting {
  unsigned threads = 1;
  bool invalid = false;
  std::string text;
};
ThreadSetting threadSetting();

// A request to stop the call in progress, made when the host reports an
// interrupt (Ctrl-C). The calling thread installs the call's Stop with a
// StopScope, together with the host's poll; every thread working meanwhile
// sees the same Stop (a host runs one call at a time; a program that runs
// several library calls at once on its own threads installs none). The
// algorithms ask stopRequested() between pieces of work and return early when
// it is true; their outputs are then unfinished, and the caller discards them.
class Stop {
 public:
  bool requested() const { return flag.load(std::memory_order_relaxed); }
  void request() { flag.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag{false};
};

// The host's interrupt poll: true when the user asked to interrupt. Called on
// the thread that installed it only, every few milliseconds at most.
using InterruptPoll = bool (*)();

// Installs a Stop (and the poll) on the calling thread for its lifetime.
class StopScope {
 public:
  StopScope(Stop& stop, InterruptPoll poll);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  Stop* previousStop;
  InterruptPoll previousPoll;
  std::thread::id previousOwner;
};

// Whether the call this thread works for is to stop. Cheap enough for every
// step of a recursion: on the calling thread it polls the host about once a
// millisecond (counting its own calls between clock readings), on the
// others it only reads the flag. False when no Stop is installed.
bool stopRequested();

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
// fork is not known in advance. At most `threads` threads exist for the
// budget, the calling thread included, and at most that many compute at any
// time: a fork hands its second half to an idle thread of the budget (one is
// started the first time none is idle) only while a place is free, and a
// thread waiting for the other half of its fork lends its place meanwhile,
// running other forks' halves that are waiting for a thread, and takes a
// place again before it goes on. The budget's threads end with it.
class ForkBudget {
 public:
  explicit ForkBudget(unsigned threads);
  ~ForkBudget();
  ForkBudget(const ForkBudget&) = delete;
  ForkBudget& operator=(const ForkBudget&) = delete;

  // With a free place: runs a on this thread and b on another thread of the
  // budget (or on this one, after a, if no other took it), and returns true
  // when both are done. Without one: runs nothing and returns false.
  bool tryBoth(const std::function<void()>& a, const std::function<void()>& b);

 private:
  struct Task {
    const std::function<void()>* run;
    bool started = false, done = false;
  };
  void work();
  // Runs the oldest waiting task; hold is locked before and after.
  void runWaiting(std::unique_lock<std::mutex>& hold);
  // With hold locked: whether this thread may run a waiting task, and how
  // many it is running one inside the other.
  bool mayHelp();
  int& helpingOf(std::thread::id thread);
  void wait(std::unique_lock<std::mutex>& hold);

  std::mutex lock;
  std::condition_variable changed;  // a task waits, a task is done, or the budget ends
  std::deque<Task*> waiting;        // halves no thread has taken yet, oldest first
  std::vector<std::thread> workers;
  unsigned cap;    // threads of the budget, the calling thread included
  int idle;        // places free: cap less computing threads and waiting tasks
  int asleep = 0;  // workers with nothing to do
  bool ending = false;
  std::vector<std::thread::id> threadIds;  // the calling thread, then the workers
  std::vector<int> helping;                // per thread of threadIds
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
