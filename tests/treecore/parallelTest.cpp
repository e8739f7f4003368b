// The fork-join helpers: the thread count read from the environment, and
// every index of a range visited exactly once whatever the split.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "treecore/Parallel.h"

namespace {

TEST(ParallelThreads, EnvironmentCapsTheHardwareCount) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // null: unset
    unsigned expected;
  };
  const std::vector<Case> cases = {{nullptr, hardware}, {"", hardware}, {"1", 1}, {"0", hardware},
                                   {"-3", hardware},    {"x", hardware}, {"2x", hardware},
                                   {"100000", hardware}};
  for (const Case& c : cases) {
    if (c.value) setenv("DENSITYTREES_THREADS", c.value, 1);
    else unsetenv("DENSITYTREES_THREADS");
    EXPECT_EQ(parallel::threadCount(), c.expected) << (c.value ? c.value : "unset");
  }
  if (hardware >= 2) {
    setenv("DENSITYTREES_THREADS", "2", 1);
    EXPECT_EQ(parallel::threadCount(), 2u);
  }
  unsetenv("DENSITYTREES_THREADS");
}

TEST(ParallelRange, EveryIndexOnceInContiguousChunks) {
  for (size_t n : {0u, 1u, 7u, 100u, 1001u}) {
    for (size_t grain : {0u, 1u, 10u, 5000u}) {
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<size_t> chunks{0};
        parallel::forRange(n, grain, threads, [&](size_t begin, size_t end) {
          EXPECT_LT(begin, end);
          ++chunks;
          for (size_t i = begin; i < end; ++i) ++hits[i];
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << grain << " " << threads;
        EXPECT_LE(chunks.load(), std::max<size_t>(threads, 1));
      }
    }
  }
}

TEST(ParallelBoth, RunsBothTasks) {
  for (bool split : {false, true}) {
    int a = 0, b = 0;
    parallel::both(split, [&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
  }
}

}  // namespace
