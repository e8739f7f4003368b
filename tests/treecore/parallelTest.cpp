// The fork-join helpers: the thread count read from the environment, and
// every index of a range visited exactly once whatever the split.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "treecore/parallel/Parallel.h"

namespace {

TEST(ParallelThreads, EnvironmentCapsTheHardwareCount) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // null: unset
    unsigned expected;
  };
  const std::vector<Case> cases = {{nullptr, hardware}, {"", hardware},      {"1", 1},
                                   {"0", hardware},     {"-3", hardware},    {"x", hardware},
                                   {"2x", hardware},    {"100000", hardware}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("DENSITYTREES_THREADS", c.value, 1);
    else
      unsetenv("DENSITYTREES_THREADS");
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

TEST(ParallelChunks, ChunkIndexAndBoundsAreFixedByTheCount) {
  for (size_t n : {1u, 5u, 64u, 1000u}) {
    for (size_t chunks : {1u, 2u, 3u, 7u, 2000u}) {
      const size_t used = std::min(chunks, n);
      std::vector<size_t> begins(used, n + 1), ends(used, n + 1);
      parallel::forChunks(n, chunks, [&](size_t c, size_t begin, size_t end) {
        ASSERT_LT(c, used);
        begins[c] = begin;
        ends[c] = end;
      });
      for (size_t c = 0; c < used; ++c) {
        EXPECT_EQ(begins[c], c * n / used) << n << " " << chunks;
        EXPECT_EQ(ends[c], (c + 1) * n / used) << n << " " << chunks;
        EXPECT_LT(begins[c], ends[c]);
      }
    }
  }
  bool called = false;
  parallel::forChunks(0, 4, [&](size_t, size_t, size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(ParallelChunks, GrainAndCount) {
  struct Case {
    double itemWork, chunkWork;
    size_t grain;
  };
  for (const Case& c : std::vector<Case>{{10, 100, 10},
                                         {30, 100, 4},
                                         {1000, 100, 1},
                                         {0, 100, 1},
                                         {std::nan(""), 100, 1},
                                         {1e-300, 1e300, size_t(1) << 60}})
    EXPECT_EQ(parallel::grainFor(c.itemWork, c.chunkWork), c.grain) << c.itemWork << " " << c.chunkWork;
  EXPECT_EQ(parallel::chunkCount(0, 1, 8), 0u);
  EXPECT_EQ(parallel::chunkCount(5, 10, 8), 1u);   // below the grain: one chunk
  EXPECT_EQ(parallel::chunkCount(25, 10, 8), 2u);  // whole grains only
  EXPECT_EQ(parallel::chunkCount(1000, 10, 8), 8u);
  EXPECT_EQ(parallel::chunkCount(1000, 10, 1), 1u);
}

// A binary recursion that forks at every level: every leaf runs once, and no
// more leaves run at once than the budget has threads.
struct ForkTree {
  parallel::ForkBudget& budget;
  std::vector<std::atomic<int>>& hits;
  std::atomic<int> active{0}, most{0}, forks{0};
  void run(size_t begin, size_t end) {
    if (end - begin == 1) {
      const int now = ++active;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++hits[begin];
      --active;
      return;
    }
    const size_t mid = begin + (end - begin) / 2;
    if (budget.tryBoth([&] { run(begin, mid); }, [&] { run(mid, end); })) {
      ++forks;
    } else {
      run(begin, mid);
      run(mid, end);
    }
  }
};

TEST(ParallelForkBudget, AtMostTheBudgetComputesAtOnce) {
  for (unsigned threads : {1u, 2u, 3u, 6u}) {
    parallel::ForkBudget budget(threads);
    std::vector<std::atomic<int>> hits(256);
    ForkTree tree{budget, hits};
    tree.run(0, hits.size());
    for (const std::atomic<int>& h : hits) ASSERT_EQ(h.load(), 1) << threads;
    EXPECT_LE(tree.most.load(), int(threads));
    if (threads == 1)
      EXPECT_EQ(tree.forks.load(), 0);
    else
      EXPECT_GE(tree.forks.load(), int(threads) - 1);
  }
}

}  // namespace
