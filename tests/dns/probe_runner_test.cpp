#include "dns/probe_runner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "dns/probe.hpp"
#include "support/dns_responder.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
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

// The threads run on small stacks of their own size; the probe's deepest
// paths (ldns_rr2str of every kind of answer, a warning line each, the
// time-out) run on them.
TEST(ProbeRunner, RealProbesRunOnTheSmallStacks) {
  using namespace testing;
  const std::vector<Behaviour> behaviours = {
      behave::Soa(2024050101), behave::NxDomain(5), behave::Cname(), behave::SignedSoa(5), behave::TwoAnswers(5),
      behave::Garbage(),       behave::Silence(),   behave::Truncated(std::nullopt)};
  std::vector<std::unique_ptr<DnsResponder>> responders;
  std::vector<DNSServer> rows;
  for (const auto& b : behaviours) {
    auto started = DnsResponder::Start(b);
    ASSERT_TRUE(started) << started.error().message;
    rows.push_back(DNSServer{"master", "aurora-net", "a.master.tz61", 4, (*started)->address(), 0});
    responders.push_back(std::move(*started));
  }
  CapturedLog log;
  ProbeRunner runner;
  std::vector<std::optional<DNSResult>> results(rows.size());
  std::vector<size_t> stacks(rows.size());
  std::vector<size_t> indexes(rows.size());
  std::iota(indexes.begin(), indexes.end(), 0);
  for (int round = 0; round < 2; ++round) {
    runner.RunAll(indexes, [&](size_t i) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stacks[i]);
        pthread_attr_destroy(&attr);
      }
      results[i] = Query(rows[i], log.logger(), ProbeSettings{std::chrono::milliseconds(200)});
    });
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].has_value(), i == 0);
    EXPECT_GE(stacks[i], kProbeStackSize);
    // Far from the 8 MiB default (ThreadSanitizer adds its own share).
    EXPECT_LT(stacks[i], size_t{2} << 20);
  }
  EXPECT_EQ(results[0]->serial, 2024050101u);
  EXPECT_EQ(log.Lines().size(), 2 * (rows.size() - 1));  // one warning per failed probe and round
}

}  // namespace
}  // namespace tz61::dns
