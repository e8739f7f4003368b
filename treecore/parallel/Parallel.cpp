#include "treecore/parallel/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace parallel {

unsigned threadCount() {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const char* cap = std::getenv("DENSITYTREES_THREADS");
  if (cap == nullptr || *cap == '\0') return hardware;
  char* end = nullptr;
  const long value = std::strtol(cap, &end, 10);
  if (*end != '\0' || value < 1) return hardware;  // not a positive integer: no cap
  return value < long(hardware) ? unsigned(value) : hardware;
}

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
  std::vector<std::thread> workers;
  workers.reserve(chunks - 1);
  size_t inlineFrom = chunks;  // chunks no thread could be started for
  for (size_t c = 1; c < chunks; ++c) {
    try {
      workers.emplace_back(body, c, bounds(c), bounds(c + 1));
    } catch (const std::exception&) {  // no thread (system_error) or no memory for one
      inlineFrom = c;
      break;
    }
  }
  body(0, bounds(0), bounds(1));
  for (size_t c = inlineFrom; c < chunks; ++c) body(c, bounds(c), bounds(c + 1));
  for (std::thread& t : workers) t.join();
}

void forRange(size_t n, size_t grain, unsigned threads, const std::function<void(size_t, size_t)>& body) {
  forChunks(n, chunkCount(n, grain, threads), [&](size_t, size_t begin, size_t end) { body(begin, end); });
}

bool ForkBudget::tryTake() {
  std::lock_guard<std::mutex> hold(lock);
  if (idle <= 0) return false;
  --idle;
  return true;
}

void ForkBudget::give() {
  {
    std::lock_guard<std::mutex> hold(lock);
    ++idle;
  }
  freed.notify_one();
}

void ForkBudget::take() {
  std::unique_lock<std::mutex> hold(lock);
  freed.wait(hold, [this] { return idle > 0; });
  --idle;
}

bool ForkBudget::tryBoth(const std::function<void()>& a, const std::function<void()>& b) {
  if (!tryTake()) return false;
  std::thread worker;
  try {
    worker = std::thread([this, &b] {
      b();
      give();
    });
  } catch (const std::exception&) {  // no thread (system_error) or no memory for one
    give();
    return false;
  }
  a();
  give();  // while this thread waits, its place is free
  worker.join();
  take();
  return true;
}

}  // namespace parallel
