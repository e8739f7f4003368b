// The fork-join helpers: the thread count read from the environment, and
// every index of a range visited exactly once whatever the split.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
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

// The threads of this process, as the kernel lists them.
size_t liveThreads() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(tasks))
      if (e->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// The budget's threads, the calling thread included, never outnumber it,
// however many forks wait for their other half meanwhile.
TEST(ParallelForkBudget, NoMoreThreadsThanTheBudgetExist) {
  for (unsigned threads : {2u, 3u, 6u}) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::atomic<size_t> leaves{0};
    // A thread started and ended first, so that helper threads a runtime
    // starts with the first thread (ThreadSanitizer's) are counted before.
    std::thread([] {}).join();
    const size_t before = liveThreads();
    size_t most = before;
    {
      parallel::ForkBudget budget(threads);
      std::function<void(size_t, size_t)> run = [&](size_t begin, size_t end) {
        if (end - begin == 1) {
          {
            std::lock_guard<std::mutex> hold(lock);
            seen.insert(std::this_thread::get_id());
            most = std::max(most, liveThreads());
          }
          // Uneven work, so that forks wait for their other half.
          std::this_thread::sleep_for(std::chrono::microseconds(begin % 7 == 0 ? 2000 : 50));
          ++leaves;
          return;
        }
        const size_t mid = begin + (end - begin) / 2;
        if (!budget.tryBoth([&] { run(begin, mid); }, [&] { run(mid, end); })) {
          run(begin, mid);
          run(mid, end);
        }
      };
      run(0, 512);
    }
    EXPECT_EQ(leaves.load(), 512u);
    EXPECT_LE(seen.size(), size_t(threads));
    EXPECT_GE(seen.size(), 2u);
    EXPECT_LE(most, before + threads - 1) << threads;
  }
}

// A poll that reports an interrupt on the calling thread stops the threads
// the helpers started too; without a StopScope nothing is ever stopped.
TEST(ParallelStop, AnInterruptPolledOnTheCallingThreadStopsEveryThread) {
  EXPECT_FALSE(parallel::stopRequested());
  static std::atomic<int> polls{0};
  polls = 0;
  const parallel::InterruptPoll poll = [] { return ++polls >= 3; };
  parallel::Stop stop;
  std::atomic<size_t> stopped{0};
  {
    parallel::StopScope scope(stop, poll);
    parallel::forChunks(4, 4, [&](size_t, size_t, size_t) {
      // Spins until the stop arrives (bounded, so a failure cannot hang).
      const auto start = std::chrono::steady_clock::now();
      while (!parallel::stopRequested() &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      }
      if (parallel::stopRequested()) ++stopped;
    });
    parallel::ForkBudget budget(3);
    std::atomic<size_t> ran{0};
    budget.tryBoth([&] { ran += parallel::stopRequested(); }, [&] { ran += parallel::stopRequested(); });
    EXPECT_EQ(ran.load(), 2u);
  }
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(stopped.load(), 4u);
  EXPECT_GE(polls.load(), 3);
  EXPECT_FALSE(parallel::stopRequested());
}

}  // namespace
