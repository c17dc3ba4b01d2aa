/*
 * Drives DNSCommitMetrics through scripted answers on a hand-moved clock and checks its gauges,
 * its log line and how often it asks each source. Run plays a scenario step by step: it moves the
 * clock, sets the answers, calls Collect once and compares all that followed. Steps of a scenario
 * build on the state left by the earlier ones, so their order matters, while each scenario starts
 * with a new metrics object and registry. The clock and the log live as long as the fixture, so
 * time only runs on from one scenario to the next.
 */
#include "dns/commit.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/log/log_value.hpp"
#include "service/util/text.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The largest duration, 2^63-1 ns, in seconds.
constexpr double kLargest = 9223372036.854776;

// Checks the time arithmetic that the expected values further down rest on. An unset point yields
// INT64_MAX nanoseconds instead of a real difference, which is how a mismatch without a known
// start reports kLargest.
TEST(CommitDurations, UnsetPointGivesTheLargestDurationAndSecondsComeInTwoParts) {
  const MonoTime now{std::chrono::hours(5)};
  EXPECT_EQ(DurationSince(std::nullopt, now).count(), INT64_MAX);
  EXPECT_EQ(ToSeconds(DurationSince(std::nullopt, now)), kLargest);
  EXPECT_EQ(FormatFloat(ToSeconds(DurationSince(std::nullopt, now))), "9.223372036854776e+09");
  EXPECT_EQ(DurationSince(now - 90s, now), 90s);
  EXPECT_EQ(ToSeconds(1500ms), 1.5);
  EXPECT_EQ(ToSeconds(1ns), 1e-9);
  EXPECT_EQ(ToSeconds(-2500ms), -2.5);
  EXPECT_EQ(ToHours(90min), 1.5);
  // One nanosecond short of an hour must not round up to 1.0. The Transitions table needs the same
  // edge: no fetch at 1h - 1ns, a fetch at 1h.
  EXPECT_LT(ToHours(1h - 1ns), 1.0);
  EXPECT_EQ(ToHours(1h), 1.0);
}

// One scripted answer of a source: a commit, or a failure at a stage.
struct Answer {
  // Without a value the answer is a failure, and only then does the stage count.
  std::optional<std::string> commit;
  FetchStage stage = FetchStage::Request;
};
Answer Ok(std::string commit) { return Answer{std::move(commit)}; }
Answer Failed(FetchStage stage = FetchStage::Request) { return Answer{std::nullopt, stage}; }

// Answers with what the test scripted and counts the calls.
class ScriptedFetcher final : public CommitFetcher {
 public:
  // Both sources fail until a test sets them, so a forgotten script shows up as a failure and not
  // as two equal commits.
  Answer explorer = Failed();
  Answer master = Failed();
  int explorer_calls = 0;
  int master_calls = 0;

  FetchResult GetExplorer() override {
    ++explorer_calls;
    // The stage travels with the failure and decides which message is expected in the log: Request
    // goes with the "query" texts, Read with the "read" ones.
    if (!explorer.commit) return tl::unexpected(FetchFailure{explorer.stage, "explorer scripted to fail"});
    return nlohmann::json{{"Commit", *explorer.commit}}.dump();
  }
  FetchResult GetMaster() override {
    ++master_calls;
    if (!master.commit) return tl::unexpected(FetchFailure{master.stage, "master scripted to fail"});
    // The wanted repository comes second on purpose: code that took the first entry would compare
    // against "wrong" and report a mismatch where the scenario expects agreement.
    return nlohmann::json::array({{{"uri", "https://git.tz61/other.git"}, {"commit", "wrong"}},
                                  {{"uri", "https://git.tz61/registry.git"}, {"commit", *master.commit}}})
        .dump();
  }
};

// A manual clock that counts monotonic readings.
class CountingClock final : public Clock {
 public:
  WallTime Wall() const override { return clock.Wall(); }
  MonoTime Mono() const override {
    // Counted here so that Run can demand a single reading per Collect; the other two methods pass
    // through uncounted. The counter is mutable because Mono is const.
    ++reads;
    return clock.Mono();
  }
  bool WaitUntil(MonoTime deadline, const StopSignal& stop) const override { return clock.WaitUntil(deadline, stop); }

  testing::ManualClock clock;
  mutable std::atomic<int> reads{0};
};

// One Collect: how far the clock moves before it, what the sources answer,
// and what must follow.
struct Step {
  // The defaults describe a fresh match: both sources asked, both gauges 0, no mismatch and no log
  // line. A row therefore names only what departs from that. Designated initializers must follow
  // the declaration order, so moving a field here breaks the rows. In rows with asked = 0 the
  // answers stay at failure, so an unwanted fetch would also disturb the gauges.
  std::chrono::nanoseconds advance = 0s;
  Answer explorer = Failed();
  Answer master = Failed();
  double update = 0;
  double invalid = 0;
  bool mismatch = false;
  int asked = 2;        // 0: no fetch, 1: explorer only, 2: both
  const char* log = "";  // message of the one line written, "" for none
  double since = 0;     // "since" of a "DNS Commit Mismatch" line
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class DNSCommitMetricsTest : public ::testing::Test {
 protected:
  // Builds a new object under test with its own registry. The raw pointer is taken before the
  // move, because afterwards metrics_ owns the fetcher; it stays valid until the next Make
  // replaces metrics_.
  void Make() {
    auto fetcher = std::make_unique<ScriptedFetcher>();
    fetcher_ = fetcher.get();
    metrics_ = std::make_unique<DNSCommitMetrics>(log_.logger(), clock_, std::move(fetcher));
    registry_ = std::make_unique<MetricsRegistry>();
    ASSERT_TRUE(metrics_->Register(*registry_).has_value());
  }

  // The samples of tz61_dns_commit by their "metric" label.
  std::map<std::string, double> Samples() {
    // Stays empty when the family has no samples yet, which the test of the state before the first
    // Collect relies on.
    std::map<std::string, double> out;
    const auto families = registry_->Gather();
    EXPECT_TRUE(families.has_value());
    // EXPECT_TRUE does not end the function, so this return keeps the loop from dereferencing a
    // failed result.
    if (!families) return out;
    for (const auto& f : *families) {
      if (f.name != kCommitMetricName) continue;
      EXPECT_EQ(f.help, kCommitMetricHelp);
      for (const auto& m : f.metric) {
        EXPECT_EQ(m.label.size(), 1u);
        if (m.label.size() == 1 && m.label[0].name == "metric") out[m.label[0].value] = m.gauge.value;
      }
    }
    return out;
  }

  void Run(const Scenario& scenario) {
    Make();
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& s = scenario.steps[i];
      SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(i));
      clock_.clock.Advance(s.advance);
      fetcher_->explorer = s.explorer;
      fetcher_->master = s.master;
      // Counters and log are reset before each Collect, so that the checks below see this step
      // alone.
      fetcher_->explorer_calls = fetcher_->master_calls = 0;
      log_.Clear();
      // The clock's counter is never reset, so the step is judged by the difference.
      const int reads = clock_.reads;

      metrics_->Collect();

      // With a single reading, the hourly check, the gauges and the logged since of one Collect
      // all refer to the same instant.
      EXPECT_EQ(clock_.reads - reads, 1) << "one clock reading per Collect";
      EXPECT_EQ(fetcher_->explorer_calls, s.asked >= 1 ? 1 : 0);
      EXPECT_EQ(fetcher_->master_calls, s.asked >= 2 ? 1 : 0);
      const auto samples = Samples();
      // Stops the scenario here if a sample is lacking, since at() would throw and the later steps
      // depend on this one anyway.
      ASSERT_EQ(samples.size(), 2u);
      // Doubles are compared exactly. This works because the manual clock gives exact nanosecond
      // distances.
      EXPECT_EQ(samples.at("update"), s.update);
      EXPECT_EQ(samples.at("invalid"), s.invalid);
      EXPECT_EQ(metrics_->Mismatch(), s.mismatch);

      const auto lines = log_.Lines();
      // A quiet step must write nothing at all; the checks of the line's content are then skipped.
      if (*s.log == '\0') {
        EXPECT_TRUE(lines.empty()) << log_.Text();
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << log_.Text();
      const std::string head = "level=warning msg=" + QuoteFieldValue(s.log);
      if (std::string_view(s.log) == "DNS Commit Mismatch") {
        // Matching up to the newline fixes the order of the fields and rules out further ones.
        // Both commits can be dereferenced, as a mismatch takes an answer from each source.
        EXPECT_THAT(lines[0], ::testing::EndsWith(head + " explorer=" + QuoteFieldValue(*s.explorer.commit) +
                                                  " master=" + QuoteFieldValue(*s.master.commit) +
                                                  " since=" + FormatFloat(s.since) + "\n"));
      } else {
        // Only the start is fixed for failures; the error text after it is left open.
        EXPECT_THAT(lines[0], HasSubstr(head + " error="));
      }
    }
  }

  testing::CapturedLog log_;
  CountingClock clock_;
  // Not owned: it points into metrics_.
  ScriptedFetcher* fetcher_ = nullptr;
  // Declared after clock_, so it is destroyed before the clock it reads.
  std::unique_ptr<DNSCommitMetrics> metrics_;
  std::unique_ptr<MetricsRegistry> registry_;
};

// The exact messages, which Run quotes after msg= and a step names in its log field.
constexpr const char* kMismatch = "DNS Commit Mismatch";
constexpr const char* kExplorerQuery = "Unable to query registry explorer";
constexpr const char* kExplorerRead = "Unable read explorer response";
constexpr const char* kMasterQuery = "Unable to query registry master";
constexpr const char* kMasterRead = "Unable read master response";

// Every row of the transition table, in the order in which a service meets them.
TEST_F(DNSCommitMetricsTest, Transitions) {
  // A failed explorer sets both gauges to -1, a failed master sets update to -2 and invalid to -1,
  // and either raises the mismatch flag. A mismatch right after a match starts its own since, but
  // one that follows a failure keeps the stored point: 60 + 1800 + 1800 + 60 = 3720 s in the
  // scenario that fails while agreeing. With no point stored yet it reports kLargest. The sum 3599
  // + 999999999 / 1e9 adds whole seconds and fraction separately, to meet the exact comparison.
  const Scenario scenarios[] = {
      {"agreeing commits are rechecked once an hour",
       {
           {.explorer = Ok("ABC"), .master = Ok("abc")},  // case only: equal
           {.advance = 60s, .update = 60, .asked = 0},
           {.advance = 3599500ms - 60s, .update = 3599.5, .asked = 0},
           {.advance = 500ms - 1ns, .update = 3599 + 999999999 / 1e9, .asked = 0},
           {.advance = 1ns, .explorer = Ok("def"), .master = Ok("DEF")},  // a full hour: fetch
           {.advance = 1ns, .update = 1e-9, .asked = 0},
       }},
      {"a lasting mismatch is fetched and logged at every tick",
       {
           {.explorer = Ok("a"), .master = Ok("b"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("b"), .invalid = 60, .mismatch = true,
            .log = kMismatch, .since = 60},
           {.advance = 61500ms, .explorer = Ok("a"), .master = Ok("c"), .invalid = 121.5, .mismatch = true,
            .log = kMismatch, .since = 121.5},
           {.advance = 60s, .explorer = Ok("c"), .master = Ok("c")},  // match: hourly rhythm again
           {.advance = 30s, .update = 30, .asked = 0},
           // The next mismatch after a match starts its own since.
           {.advance = 3570s, .explorer = Ok("x"), .master = Ok("y"), .mismatch = true, .log = kMismatch,
            .since = 0},
       }},
      {"an empty commit differs from a non-empty one, two empty ones agree",
       {
           {.explorer = Ok(""), .master = Ok("abc"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Ok(""), .master = Ok("")},
       }},
      {"explorer failure first: the master is not asked; a later mismatch has no since",
       {
           {.explorer = Failed(), .update = -1, .invalid = -1, .mismatch = true, .asked = 1, .log = kExplorerQuery},
           {.advance = 60s, .explorer = Failed(FetchStage::Read), .update = -1, .invalid = -1, .mismatch = true,
            .asked = 1, .log = kExplorerRead},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("b"), .invalid = kLargest, .mismatch = true,
            .log = kMismatch, .since = kLargest},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("b"), .invalid = kLargest, .mismatch = true,
            .log = kMismatch, .since = kLargest},
       }},
      {"master failure gives -2; after any failure the next tick fetches and a match restarts the rhythm",
       {
           {.explorer = Ok("a"), .master = Failed(), .update = -2, .invalid = -1, .mismatch = true,
            .log = kMasterQuery},
           {.advance = 60s, .explorer = Ok("a"), .master = Failed(FetchStage::Read), .update = -2, .invalid = -1,
            .mismatch = true, .log = kMasterRead},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("a")},
           {.advance = 60s, .update = 60, .asked = 0},
       }},
      {"failures after a mismatch keep its since",
       {
           {.explorer = Ok("a"), .master = Ok("b"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Failed(), .update = -1, .invalid = -1, .mismatch = true, .asked = 1,
            .log = kExplorerQuery},
           {.advance = 60s, .explorer = Ok("a"), .master = Failed(), .update = -2, .invalid = -1, .mismatch = true,
            .log = kMasterQuery},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("b"), .invalid = 180, .mismatch = true,
            .log = kMismatch, .since = 180},
       }},
      {"a failure while agreeing, then a mismatch: since counts from the mismatch a match ended",
       {
           {.explorer = Ok("a"), .master = Ok("b"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Ok("b"), .master = Ok("b")},
           {.advance = 1800s, .update = 1800, .asked = 0},
           {.advance = 1800s, .explorer = Failed(), .update = -1, .invalid = -1, .mismatch = true, .asked = 1,
            .log = kExplorerQuery},
           {.advance = 60s, .explorer = Ok("c"), .master = Ok("d"), .invalid = 3720, .mismatch = true,
            .log = kMismatch, .since = 3720},
       }},
      {"a failure is retried at the next tick, well within the hour",
       {
           {.explorer = Ok("a"), .master = Ok("a")},
           {.advance = 3600s, .explorer = Ok("a"), .master = Failed(), .update = -2, .invalid = -1,
            .mismatch = true, .log = kMasterQuery},
           {.advance = 1s, .explorer = Ok("a"), .master = Ok("a")},
           {.advance = 1s, .update = 1, .asked = 0},
       }},
  };
  // All scenarios share this fixture's clock, so expected values are distances between steps and
  // never absolute times.
  for (const auto& scenario : scenarios) Run(scenario);
}

TEST_F(DNSCommitMetricsTest, NoSampleBeforeTheFirstCollectAndRegistrationOnlyOnce) {
  Make();
  EXPECT_TRUE(Samples().empty());
  EXPECT_EQ(fetcher_->explorer_calls, 0);
  // Make has already registered the object with this registry, so a second attempt must come back
  // as an error with a message.
  const auto again = metrics_->Register(*registry_);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().message.empty());
}

TEST_F(DNSCommitMetricsTest, StateAfterEachOutcome) {
  Make();
  const MonoTime t0 = clock_.clock.Mono();
  fetcher_->explorer = Ok("a");
  fetcher_->master = Ok("b");
  metrics_->Collect();
  // A mismatch is a completed comparison too, so it moves the last update as well as setting
  // since.
  EXPECT_EQ(metrics_->LastUpdate(), t0);
  EXPECT_EQ(metrics_->Since(), t0);

  // A minute is enough here: while the commits differ, each Collect fetches without waiting for
  // the hour.
  clock_.clock.Advance(60s);
  fetcher_->master = Failed();
  metrics_->Collect();  // a failure touches neither point
  EXPECT_EQ(metrics_->LastUpdate(), t0);
  EXPECT_EQ(metrics_->Since(), t0);

  clock_.clock.Advance(60s);
  fetcher_->master = Ok("a");
  metrics_->Collect();
  // Two advances of 60 s lie between t0 and this match.
  EXPECT_EQ(metrics_->LastUpdate(), t0 + 120s);
  EXPECT_EQ(metrics_->Since(), t0);  // a match keeps since
  EXPECT_FALSE(metrics_->Mismatch());
}

}  // namespace
}  // namespace tz61::dns
