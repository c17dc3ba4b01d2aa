#include "dns/probe_runner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

std::vector<size_t> Indexes(std::initializer_list<size_t> list) { return list; }

// Calls that each wait until `n` calls are in flight, bounded by one shared
// deadline so that a runner calling them one by one fails instead of hanging.
struct Barrier {
  explicit Barrier(int n) : needed(n) {}
  bool Arrive() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_until(lock, deadline, [this] { return arrived >= needed; });
  }
  const int needed;
  int arrived = 0;
  std::mutex mutex;
  std::condition_variable cv;
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

TEST(ProbeRunner, EveryIndexOnceAllAtOnceAndThreadsReused) {
  ProbeRunner runner;
  for (const size_t n : {size_t{40}, size_t{12}, size_t{64}, size_t{64}}) {
    std::vector<size_t> indexes(n);
    std::iota(indexes.begin(), indexes.end(), 100);
    std::vector<std::atomic<int>> calls(200);
    Barrier barrier(static_cast<int>(n));
    std::atomic<int> together{0};
    runner.RunAll(indexes, [&](size_t i) {
      ++calls[i];
      if (barrier.Arrive()) ++together;
    });
    EXPECT_EQ(together.load(), static_cast<int>(n)) << "batch of " << n;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].load(), (i >= 100 && i < 100 + n) ? 1 : 0) << "index " << i;
    }
  }
  EXPECT_EQ(runner.Threads(), 64u);  // grown to the largest batch, not one set per batch
}

TEST(ProbeRunner, ReturnsOnlyAfterTheSlowestCall) {
  ProbeRunner runner;
  std::atomic<int> finished{0};
  runner.RunAll(Indexes({0, 1, 2, 3}), [&](size_t i) {
    if (i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  });
  EXPECT_EQ(finished.load(), 4);
}

TEST(ProbeRunner, NothingToRunStartsNothing) {
  ProbeRunner runner;
  bool called = false;
  runner.RunAll({}, [&](size_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(runner.Threads(), 0u);
}

}  // namespace
}  // namespace tz61
