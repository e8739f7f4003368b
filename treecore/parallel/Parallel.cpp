#include "treecore/parallel/Parallel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

namespace parallel {

ThreadSetting threadSetting() {
  ThreadSetting s;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  s.threads = hardware;
  const char* cap = std::getenv("DENSITYTREES_THREADS");
  if (cap == nullptr || *cap == '\0') return s;
  char* end = nullptr;
  const long value = std::strtol(cap, &end, 10);
  if (*end != '\0' || value < 1) {  // not a positive integer: no cap
    s.invalid = true;
    s.text = cap;
    return s;
  }
  s.threads = value < long(hardware) ? unsigned(value) : hardware;
  return s;
}

unsigned threadCount() { return threadSetting().threads; }

// ---------------------------------------------------------------------------
// Stop requests.

namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread polls the host, and how long a wait on the
// calling thread may go without a poll.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
constexpr auto WAIT_SLICE = std::chrono::milliseconds(10);

// The call in progress: its Stop, and the thread that installed it with the
// host's poll, the only thread that polls (and keeps the pacing). The hosts
// run one call of a module at a time, so one record serves; worker threads
// see it without being told (no thread-local state, which the sanitizers'
// leak checker cannot follow in modules a host loads).
struct ActiveCall {
  // Read by every thread during the call, written only as it starts and ends.
  std::atomic<Stop*> stop{nullptr};
  InterruptPoll poll = nullptr;
  std::thread::id owner;
  // The polling thread's pacing, on a cache line of its own.
  alignas(64) uint32_t countdown = 1;
  uint32_t stride = 1;
  Clock::time_point last;
};
ActiveCall active;

bool onPollingThread() { return active.poll != nullptr && std::this_thread::get_id() == active.owner; }

void pollNow() {
  const Clock::time_point now = Clock::now();
  // Keep clock readings about one poll interval apart, however long a step
  // between two calls of stopRequested takes.
  if (now - active.last < POLL_INTERVAL / 2 && active.stride < (1u << 20))
    active.stride *= 2;
  else if (now - active.last > 4 * POLL_INTERVAL && active.stride > 1)
    active.stride /= 2;
  active.countdown = active.stride;
  active.last = now;
  if (active.poll()) active.stop.load(std::memory_order_relaxed)->request();
}

// While the calling thread waits for workers: polls when the poll is due.
void pollWhileWaiting() {
  if (onPollingThread() && Clock::now() - active.last >= POLL_INTERVAL) pollNow();
}

// Counts the workers of one split down to zero; the calling thread waits for
// it in slices, polling between them.
struct Latch {
  std::mutex lock;
  std::condition_variable zero;
  size_t remaining = 0;

  void countDown() {
    std::lock_guard<std::mutex> hold(lock);
    if (--remaining == 0) zero.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock);
    while (remaining > 0) {
      zero.wait_for(hold, WAIT_SLICE);
      hold.unlock();
      pollWhileWaiting();
      hold.lock();
    }
  }
};

}  // namespace

StopScope::StopScope(Stop& stop, InterruptPoll poll)
    : previousStop(active.stop.load()), previousPoll(active.poll), previousOwner(active.owner) {
  active.poll = poll;
  active.owner = std::this_thread::get_id();
  active.countdown = active.stride = 1;
  active.last = Clock::now();
  active.stop.store(&stop);
}

StopScope::~StopScope() {
  active.stop.store(previousStop);
  active.poll = previousPoll;
  active.owner = previousOwner;
}

bool stopRequested() {
  Stop* const stop = active.stop.load(std::memory_order_relaxed);
  if (stop == nullptr) return false;
  if (onPollingThread() && --active.countdown == 0) pollNow();
  return stop->requested();
}

// ---------------------------------------------------------------------------
// Chunks.

size_t grainFor(double itemWork, double chunkWork) {
  if (!(itemWork > 0)) return 1;
  const double items = std::ceil(chunkWork / itemWork);
  if (!(items > 1)) return 1;
  if (items >= 1e18) return size_t(1) << 60;  // no split at all
  return size_t(items);
}

size_t chunkCount(size_t n, size_t grain, unsigned threads) {
  if (n == 0) return 0;
  const size_t chunks = grain == 0 ? n : n / grain;
  return std::max<size_t>(1, std::min<size_t>(chunks, threads));
}

void forChunks(size_t n, size_t chunks, const std::function<void(size_t, size_t, size_t)>& body) {
  chunks = std::min(chunks, n);
  if (chunks == 0) return;
  auto bounds = [&](size_t c) { return c * n / chunks; };
  if (chunks == 1) {
    body(0, 0, n);
    return;
  }
  Latch latch;
  latch.remaining = chunks - 1;
  std::vector<std::thread> workers;
  workers.reserve(chunks - 1);
  size_t inlineFrom = chunks;  // chunks no thread could be started for
  for (size_t c = 1; c < chunks; ++c) {
    try {
      workers.emplace_back([&body, &latch, c, b = bounds(c), e = bounds(c + 1)] {
        body(c, b, e);
        latch.countDown();
      });
    } catch (const std::exception&) {  // no thread (system_error) or no memory for one
      inlineFrom = c;
      break;
    }
  }
  body(0, bounds(0), bounds(1));
  for (size_t c = inlineFrom; c < chunks; ++c) {
    body(c, bounds(c), bounds(c + 1));
    latch.countDown();
  }
  latch.wait();
  for (std::thread& t : workers) t.join();
}

void forRange(size_t n, size_t grain, unsigned threads, const std::function<void(size_t, size_t)>& body) {
  forChunks(n, chunkCount(n, grain, threads), [&](size_t, size_t begin, size_t end) { body(begin, end); });
}

// ---------------------------------------------------------------------------
// The fork budget.

namespace {
// How deeply a waiting thread may nest the halves it runs for others: each
// level keeps the frames of a recursion on its stack.
constexpr int HELP_DEPTH = 16;
}  // namespace

ForkBudget::ForkBudget(unsigned threads)
    : cap(threads > 1 ? threads : 1), idle(threads > 1 ? int(threads) - 1 : 0), helping(cap, 0) {
  threadIds.reserve(cap);
  threadIds.push_back(std::this_thread::get_id());  // the thread that runs the recursion
  workers.reserve(cap);
}

int& ForkBudget::helpingOf(std::thread::id thread) {
  for (size_t k = 0; k < threadIds.size(); ++k)
    if (threadIds[k] == thread) return helping[k];
  return helping[0];  // not a thread of the budget: counted with the calling thread
}

ForkBudget::~ForkBudget() {
  {
    std::lock_guard<std::mutex> hold(lock);
    ending = true;
  }
  changed.notify_all();
  for (std::thread& t : workers) t.join();
}

bool ForkBudget::mayHelp() { return !waiting.empty() && helpingOf(std::this_thread::get_id()) < HELP_DEPTH; }

void ForkBudget::runWaiting(std::unique_lock<std::mutex>& hold) {
  Task* task = waiting.front();
  waiting.pop_front();
  task->started = true;  // it computes in the place reserved when it was queued
  int& depth = helpingOf(std::this_thread::get_id());
  ++depth;
  hold.unlock();
  (*task->run)();
  hold.lock();
  --depth;
  task->done = true;
  ++idle;
  changed.notify_all();
}

void ForkBudget::wait(std::unique_lock<std::mutex>& hold) {
  if (!onPollingThread()) {
    changed.wait(hold);
    return;
  }
  // The calling thread keeps polling the host while it waits.
  changed.wait_for(hold, WAIT_SLICE);
  hold.unlock();
  pollWhileWaiting();
  hold.lock();
}

void ForkBudget::work() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    if (!waiting.empty()) {
      runWaiting(hold);
    } else if (ending) {
      return;
    } else {
      ++asleep;
      changed.wait(hold);
      --asleep;
    }
  }
}

bool ForkBudget::tryBoth(const std::function<void()>& a, const std::function<void()>& b) {
  Task task{&b};
  {
    std::lock_guard<std::mutex> hold(lock);
    if (idle <= 0) return false;
    --idle;  // b's place, held for it while it waits for a thread
    waiting.push_back(&task);
    if (asleep == 0 && workers.size() + 1 < cap) {
      try {
        workers.emplace_back([this] { work(); });
        threadIds.push_back(workers.back().get_id());
      } catch (const std::exception&) {  // no thread (system_error) or no memory for one
        // b waits for a thread of the budget, or for this one after a.
      }
    }
  }
  changed.notify_all();
  a();

  std::unique_lock<std::mutex> hold(lock);
  if (!task.started) {
    // No thread took b: it runs here, in this thread's place.
    waiting.erase(std::find(waiting.begin(), waiting.end(), &task));
    ++idle;
    hold.unlock();
    b();
    return true;
  }
  ++idle;  // while this thread waits, its place is free
  while (!task.done) {
    if (mayHelp())
      runWaiting(hold);
    else
      wait(hold);
  }
  while (idle <= 0) {
    if (mayHelp())
      runWaiting(hold);
    else
      wait(hold);
  }
  --idle;
  return true;
}

}  // namespace parallel
