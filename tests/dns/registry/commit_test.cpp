/*
 * Checks how commit hashes from a registry explorer and a registry master are fetched, compared
 * and turned into samples and log lines. The state tests feed scripted answers to DNSCommitMetrics
 * through a fake fetcher, move a manual clock, call Collect and then look at the gathered samples,
 * the mismatch flag and the captured log. State carries over from one Collect to the next, so the
 * order of steps within a scenario matters. The fetch tests leave Collect out: they serve raw
 * bodies from an HTTP peer and call the two fetch operations directly, checking the returned
 * commit or error against the warning written.
 */
#include "dns/registry/commit.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/log/log_value.hpp"
#include "service/util/text.hpp"
#include "support/http_fixture.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::string_literals;  // literals with a NUL byte inside

// The largest duration, 2^63-1 ns, in seconds.
constexpr double kLargest = 9223372036.854776;

// An unset point is not an error: it reads as "infinitely long ago", which is where the
// 9.223372036854776e+09 seconds in the scenarios below come from. The conversions are compared
// with exact equality, so a different order of floating-point operations in them can fail here.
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
  // One nanosecond short of an hour must not round up to 1.0, so that a comparison with a full
  // hour stays exact at the boundary.
  EXPECT_LT(ToHours(1h - 1ns), 1.0);
  EXPECT_EQ(ToHours(1h), 1.0);
}

// One scripted answer of a source: a commit, or a failure at a stage.
struct Answer {
  // A present but empty string is a successful answer with an empty commit; only nullopt makes the
  // scripted source fail.
  std::optional<std::string> commit;
  // Read only when there is no commit. In the transitions, kNoAnswer leads to the "Unable to
  // query" messages and kUnreadBody to the "Unable read" ones.
  ErrorKind stage = ErrorKind::kNoAnswer;
};
Answer Ok(std::string commit) { return Answer{std::move(commit)}; }
Answer Failed(ErrorKind stage = ErrorKind::kNoAnswer) { return Answer{std::nullopt, stage}; }

// Answers with what the test scripted and counts the calls.
class ScriptedFetcher final : public CommitFetcher {
 public:
  // Both sources fail until a test scripts them, so a fetch that a test did not expect shows up as
  // a failure rather than as agreement.
  Answer explorer = Failed();
  Answer master = Failed();
  int explorer_calls = 0;
  int master_calls = 0;

  Result<std::string> GetExplorer() override {
    // Counted before the outcome is decided, so a scripted failure counts as a call too.
    ++explorer_calls;
    if (!explorer.commit) return Fail("explorer scripted to fail", explorer.stage);
    // The answer is a JSON body rather than the bare commit, so decoding and lower-casing run in
    // the scripted tests as well.
    return nlohmann::json{{"Commit", *explorer.commit}}.dump();
  }
  Result<std::string> GetMaster() override {
    ++master_calls;
    if (!master.commit) return Fail("master scripted to fail", master.stage);
    // The first element is a decoy: its uri does not end in registry.git. Code that simply took
    // the first element would compare the explorer's commit with "wrong", and the steps that
    // expect agreement would fail.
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
    ++reads;
    return clock.Mono();
  }
  // Goes straight to the inner clock, so waiting adds nothing to the count of readings.
  bool WaitUntil(MonoTime deadline, const StopSignal& stop) const override { return clock.WaitUntil(deadline, stop); }

  testing::ManualClock clock;
  // Mutable because Mono() is const and still has to count.
  mutable std::atomic<int> reads{0};
};

// One Collect: how far the clock moves before it, what the sources answer,
// and what must follow.
struct Step {
  // Relative to the previous step, not to the start of the scenario: advances of 60s and 61500ms
  // put the third step at 121.5 s.
  std::chrono::nanoseconds advance = 0s;
  // Steps with asked = 0 leave both answers at this default; the call counters prove that nothing
  // was fetched.
  Answer explorer = Failed();
  Answer master = Failed();
  // Expected "update" sample: seconds since the last successful comparison, or -1 when the
  // explorer failed and -2 when the master failed.
  double update = 0;
  // Expected "invalid" sample: 0 while the commits agree, the seconds since the mismatch began
  // while they differ, and -1 after a failure of either source.
  double invalid = 0;
  // Expected flag. It is true after a failed fetch as well, not just when two commits differ.
  bool mismatch = false;
  int asked = 2;         // 0: no fetch, 1: explorer only, 2: both
  const char* log = "";  // message of the one line written, "" for none
  double since = 0;      // "since" of a "DNS Commit Mismatch" line
};

// The steps run in order against one metrics object, so what a step expects depends on the ones
// before it.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class DNSCommitMetricsTest : public ::testing::Test {
 protected:
  // Builds a new metrics object and a new registry, which drops the state of an earlier scenario.
  // The clock and the log are kept; that does no harm, because steps advance relatively and the
  // log is cleared before each Collect.
  void Make() {
    auto fetcher = std::make_unique<ScriptedFetcher>();
    // The raw pointer has to be taken before the move, which leaves the local unique_ptr empty.
    // From then on metrics_ owns the fetcher, and fetcher_ is good only until the next Make().
    fetcher_ = fetcher.get();
    metrics_ = std::make_unique<DNSCommitMetrics>(log_.logger(), clock_, std::move(fetcher));
    registry_ = std::make_unique<MetricsRegistry>();
    ASSERT_TRUE(metrics_->Register(*registry_).has_value());
  }

  // The samples of tz61_dns_commit by their "metric" label.
  std::map<std::string, double> Samples() {
    std::map<std::string, double> out;
    const auto families = registry_->Gather();
    // EXPECT instead of ASSERT, because gtest's fatal assertions need a function returning void.
    // The early return below then keeps the empty result from being dereferenced.
    EXPECT_TRUE(families.has_value());
    if (!families) return out;
    for (const auto& f : *families) {
      if (f.name != kCommitMetricName) continue;
      EXPECT_EQ(f.help, kCommitMetricHelp);
      for (const auto& m : f.series) {
        EXPECT_EQ(m.labels.size(), 1u);
        // A series with unexpected labels is left out of the map, so it fails the label check
        // above and also the size check in Run().
        if (m.labels.size() == 1 && m.labels[0].name == "metric") out[m.labels[0].value] = m.value;
      }
    }
    return out;
  }

  // Plays one scenario on a fresh metrics object. Each step sets up the clock and the sources,
  // calls Collect once, and then checks clock readings, calls, samples, flag and log, in that
  // order.
  void Run(const Scenario& scenario) {
    Make();
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& s = scenario.steps[i];
      SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(i));
      // Moves the inner clock directly, so this does not count as a reading.
      clock_.clock.Advance(s.advance);
      fetcher_->explorer = s.explorer;
      fetcher_->master = s.master;
      // The call counters restart at every step, while the clock's count runs on and is compared
      // by difference.
      fetcher_->explorer_calls = fetcher_->master_calls = 0;
      log_.Clear();
      const int reads = clock_.reads;

      metrics_->Collect();

      EXPECT_EQ(clock_.reads - reads, 1) << "one clock reading per Collect";
      // Maps asked to calls: 0 gives no calls, 1 gives one explorer call and none to the master, 2
      // gives one call to each.
      EXPECT_EQ(fetcher_->explorer_calls, s.asked >= 1 ? 1 : 0);
      EXPECT_EQ(fetcher_->master_calls, s.asked >= 2 ? 1 : 0);
      const auto samples = Samples();
      // Has to be fatal: at() below throws when a sample is missing.
      ASSERT_EQ(samples.size(), 2u);
      // Compared exactly, which is why one expected value is written as 3599 + 999999999 / 1e9,
      // whole seconds plus the fraction, instead of as a rounded decimal.
      EXPECT_EQ(samples.at("update"), s.update);
      EXPECT_EQ(samples.at("invalid"), s.invalid);
      EXPECT_EQ(metrics_->Mismatch(), s.mismatch);

      const auto lines = log_.Lines();
      if (*s.log == '\0') {
        EXPECT_TRUE(lines.empty()) << log_.Text();
        // A step that expects silence is finished here; the line checks below need exactly one
        // line.
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << log_.Text();
      const std::string head = "level=warning msg=" + QuoteFieldValue(s.log);
      // Compares the text, not the pointers. Only a mismatch line carries both commits and since;
      // the other messages carry an error.
      if (std::string_view(s.log) == "DNS Commit Mismatch") {
        // Matching the end fixes the order of the fields and that nothing follows since. The
        // commits are expected as the source returns them, so mismatch steps script lower-case
        // ones. Dereferencing both is valid because a mismatch needs two successful answers.
        EXPECT_THAT(lines[0], ::testing::EndsWith(head + " explorer=" + QuoteFieldValue(*s.explorer.commit) +
                                                  " master=" + QuoteFieldValue(*s.master.commit) +
                                                  " since=" + FormatFloat(s.since) + "\n"));
      } else {
        // The wording of the error is left open; only the message and the start of the error field
        // are fixed.
        EXPECT_THAT(lines[0], HasSubstr(head + " error="));
      }
    }
  }

  // The log and the clock are declared before metrics_, which is built from them. Members are
  // destroyed in reverse order, so both still exist while metrics_ goes away.
  testing::CapturedLog log_;
  CountingClock clock_;
  ScriptedFetcher* fetcher_ = nullptr;
  std::unique_ptr<DNSCommitMetrics> metrics_;
  std::unique_ptr<MetricsRegistry> registry_;
};

// Compared literally with the log, so a change of wording in the source has to be made here too.
constexpr const char* kMismatch = "DNS Commit Mismatch";
constexpr const char* kExplorerQuery = "Unable to query registry explorer";
constexpr const char* kExplorerRead = "Unable read explorer response";
constexpr const char* kMasterQuery = "Unable to query registry master";
constexpr const char* kMasterRead = "Unable read master response";

// Every row of the transition table, in the order in which a service meets them.
TEST_F(DNSCommitMetricsTest, Transitions) {
  // The since point is expected to start when a mismatch follows agreement or comes first of all,
  // not when it follows a failure. With a match at 181.5 s and a mismatch an hour later, since is
  // 0. With a mismatch at 0, a match at 60 s, a failure at 3660 s and a mismatch at 3720 s, the
  // old point still counts and since is 3720. If a failure comes before any mismatch, the point
  // stays unset and since is the largest duration, again at the next tick.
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
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Ok("b"),
            .invalid = 60,
            .mismatch = true,
            .log = kMismatch,
            .since = 60},
           {.advance = 61500ms,
            .explorer = Ok("a"),
            .master = Ok("c"),
            .invalid = 121.5,
            .mismatch = true,
            .log = kMismatch,
            .since = 121.5},
           {.advance = 60s, .explorer = Ok("c"), .master = Ok("c")},  // match: hourly rhythm again
           {.advance = 30s, .update = 30, .asked = 0},
           // The next mismatch after a match starts its own since.
           {.advance = 3570s, .explorer = Ok("x"), .master = Ok("y"), .mismatch = true, .log = kMismatch, .since = 0},
       }},
      {"an empty commit differs from a non-empty one, two empty ones agree",
       {
           {.explorer = Ok(""), .master = Ok("abc"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Ok(""), .master = Ok("")},
       }},
      {"explorer failure first: the master is not asked; a later mismatch has no since",
       {
           {.explorer = Failed(), .update = -1, .invalid = -1, .mismatch = true, .asked = 1, .log = kExplorerQuery},
           {.advance = 60s,
            .explorer = Failed(ErrorKind::kUnreadBody),
            .update = -1,
            .invalid = -1,
            .mismatch = true,
            .asked = 1,
            .log = kExplorerRead},
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Ok("b"),
            .invalid = kLargest,
            .mismatch = true,
            .log = kMismatch,
            .since = kLargest},
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Ok("b"),
            .invalid = kLargest,
            .mismatch = true,
            .log = kMismatch,
            .since = kLargest},
       }},
      {"master failure gives -2; after any failure the next tick fetches and a match restarts the rhythm",
       {
           {.explorer = Ok("a"),
            .master = Failed(),
            .update = -2,
            .invalid = -1,
            .mismatch = true,
            .log = kMasterQuery},
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Failed(ErrorKind::kUnreadBody),
            .update = -2,
            .invalid = -1,
            .mismatch = true,
            .log = kMasterRead},
           {.advance = 60s, .explorer = Ok("a"), .master = Ok("a")},
           {.advance = 60s, .update = 60, .asked = 0},
       }},
      {"failures after a mismatch keep its since",
       {
           {.explorer = Ok("a"), .master = Ok("b"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s,
            .explorer = Failed(),
            .update = -1,
            .invalid = -1,
            .mismatch = true,
            .asked = 1,
            .log = kExplorerQuery},
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Failed(),
            .update = -2,
            .invalid = -1,
            .mismatch = true,
            .log = kMasterQuery},
           {.advance = 60s,
            .explorer = Ok("a"),
            .master = Ok("b"),
            .invalid = 180,
            .mismatch = true,
            .log = kMismatch,
            .since = 180},
       }},
      {"a failure while agreeing, then a mismatch: since counts from the mismatch a match ended",
       {
           {.explorer = Ok("a"), .master = Ok("b"), .mismatch = true, .log = kMismatch, .since = 0},
           {.advance = 60s, .explorer = Ok("b"), .master = Ok("b")},
           {.advance = 1800s, .update = 1800, .asked = 0},
           {.advance = 1800s,
            .explorer = Failed(),
            .update = -1,
            .invalid = -1,
            .mismatch = true,
            .asked = 1,
            .log = kExplorerQuery},
           {.advance = 60s,
            .explorer = Ok("c"),
            .master = Ok("d"),
            .invalid = 3720,
            .mismatch = true,
            .log = kMismatch,
            .since = 3720},
       }},
      {"a failure is retried at the next tick, well within the hour",
       {
           {.explorer = Ok("a"), .master = Ok("a")},
           {.advance = 3600s,
            .explorer = Ok("a"),
            .master = Failed(),
            .update = -2,
            .invalid = -1,
            .mismatch = true,
            .log = kMasterQuery},
           {.advance = 1s, .explorer = Ok("a"), .master = Ok("a")},
           {.advance = 1s, .update = 1, .asked = 0},
       }},
  };
  // Run() calls Make() first, so no scenario sees the state left by the one before.
  for (const auto& scenario : scenarios) Run(scenario);
}

TEST_F(DNSCommitMetricsTest, NoSampleBeforeTheFirstCollectAndRegistrationOnlyOnce) {
  Make();
  // Registered but never collected: the family must yield no samples at all, rather than zeros
  // that would look like agreement.
  EXPECT_TRUE(Samples().empty());
  // Neither registering nor gathering may fetch; that is left to Collect.
  EXPECT_EQ(fetcher_->explorer_calls, 0);
  // Registering the same metrics a second time in one registry has to come back as an error with a
  // message.
  const auto again = metrics_->Register(*registry_);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().message.empty());
}

TEST_F(DNSCommitMetricsTest, StateAfterEachOutcome) {
  Make();
  // The clock is not advanced between this reading and the first Collect, so both points must
  // equal it exactly.
  const MonoTime t0 = clock_.clock.Mono();
  fetcher_->explorer = Ok("a");
  fetcher_->master = Ok("b");
  metrics_->Collect();
  // A mismatch is still a successful comparison, so it moves the last update as well as starting
  // since.
  EXPECT_EQ(metrics_->LastUpdate(), t0);
  EXPECT_EQ(metrics_->Since(), t0);

  clock_.clock.Advance(60s);
  fetcher_->master = Failed();
  metrics_->Collect();  // a failure touches neither point
  EXPECT_EQ(metrics_->LastUpdate(), t0);
  EXPECT_EQ(metrics_->Since(), t0);

  clock_.clock.Advance(60s);
  fetcher_->master = Ok("a");
  // Fetches although the last update is just 120 s old, because the hourly pause applies only
  // while the commits agree.
  metrics_->Collect();
  EXPECT_EQ(metrics_->LastUpdate(), t0 + 120s);
  EXPECT_EQ(metrics_->Since(), t0);  // a match keeps since
  EXPECT_FALSE(metrics_->Mismatch());
}

// --- The fetch operations against a real HTTP peer ---

class FetchCommitTest : public testing::HttpPeerTest {
 protected:
  // Both URLs point at the test's own peer. The one-second limits keep a stuck exchange from
  // holding up the run; the remaining settings keep their defaults.
  CommitEndpoints Endpoints(const std::string& explorer_path = "/explorer",
                            const std::string& master_path = "/master") {
    CommitEndpoints e;
    e.explorer_url = peer().Url(explorer_path);
    e.master_url = peer().Url(master_path);
    e.http.connect_timeout = std::chrono::seconds(1);
    e.http.timeout = std::chrono::seconds(1);
    return e;
  }

  // A source whose fetches go to the peer.
  DNSCommitMetrics Source(CommitEndpoints e) { return DNSCommitMetrics(log_.logger(), clock_, loop_, std::move(e)); }
  DNSCommitMetrics Source() { return Source(Endpoints()); }

  // Passes a table with this single path. A test that needs both paths at once has to hand them
  // over in one call, as the HTML page test does.
  void Serve(const std::string& path, json route) { peer().SetRoutes(json{{path, std::move(route)}}.dump()); }

  // Any bytes as a body, also ones that are not UTF-8.
  static json Body(std::string_view bytes) { return json{{"body_hex", testing::Hex(bytes)}}; }

  // The single warning line written, or "" when there is none (a failure
  // when more than one was written).
  std::string Warning() {
    const auto lines = log_.Lines();
    EXPECT_LE(lines.size(), 1u) << log_.Text();
    return lines.empty() ? "" : lines.front();
  }

  // The level and message part of a log line, quoted by the same function the tests use for field
  // values; callers append the fields that must follow.
  static std::string Msg(std::string_view text) { return "level=warning msg=" + QuoteFieldValue(text); }

  testing::CapturedLog log_;
  testing::ManualClock clock_;
  // The sources are locals of the test bodies, so they are gone before the loop they were given is
  // destroyed.
  EventLoop loop_;
};

TEST_F(FetchCommitTest, ExplorerAnswers) {
  // No value means that decoding must fail. That differs from "", which is a success with an empty
  // commit, as for "{}", "null" or an object without the member.
  const std::optional<std::string> kFails;  // "Unable to parse explorer JSON"
  // Members match by name, ignoring ASCII case, at the top level only, and the last non-null match
  // wins: "first", "second", null gives "second". A match of the wrong type fails the whole answer
  // even after a good one. Bodies with a NUL inside need the s suffix; without it the string would
  // end at the NUL, and "NUL and garbage after the value" would be a sound body that decodes to
  // "abc".
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> commit;
  } cases[] = {
      {"upper case lowered", R"({"Commit":"ABCdef012"})", "abcdef012"},
      {"lower-case member name", R"({"commit":"abc"})", "abc"},
      {"member name in any ASCII case", R"({"cOmMiT":"X"})", "x"},
      {"non-ASCII look-alike does not match", "{\"comm\xC4\xB1t\":\"x\"}", ""},
      {"empty object", "{}", ""},
      {"null answer", "null", ""},
      {"other members only", R"({"Other":"x","n":1,"b":true,"z":null})", ""},
      {"nested Commit is not the member", R"({"meta":{"Commit":5,"list":[1,{"Commit":[]}]}})", ""},
      {"skipped members of any kind around", R"({"a":[1,[2,{"b":{}}]],"Commit":"z","c":{"d":[]}})", "z"},
      {"second match null keeps the first", R"({"Commit":"first","commit":null})", "first"},
      {"last non-null match wins", R"({"Commit":"first","COMMIT":"second","commit":null})", "second"},
      {"blanks kept, Unicode lowered", "{\"Commit\":\"  A \xC3\x84\xCE\xA3 \"}", "  a \xC3\xA4\xCF\x83 "},
      {"escapes decoded", R"({"Commit":"\u0041\u00c4b"})",
       "a\xC3\xA4"
       "b"},
      {"white space around the value", " \r\n\t{\"Commit\":\"a\"} \n", "a"},
      {"Commit is a number", R"({"Commit":1})", kFails},
      {"Commit is a boolean", R"({"Commit":false})", kFails},
      {"Commit is an object", R"({"Commit":{}})", kFails},
      {"Commit is an array", R"({"Commit":["a"]})", kFails},
      {"a bad match after a good one", R"({"Commit":"a","commit":2})", kFails},
      {"answer is an array", R"([{"Commit":"a"}])", kFails},
      {"answer is a string", R"("abc")", kFails},
      {"answer is a number", "1", kFails},
      {"empty body", "", kFails},
      {"blank body", " \n", kFails},
      {"syntax error", R"({"Commit":"a",})", kFails},
      {"truncated", R"({"Commit":"a")", kFails},
      {"trailing value", R"({"Commit":"a"} {})", kFails},
      {"trailing garbage", R"({"Commit":"a"}x)", kFails},
      {"leading byte order mark", "\xEF\xBB\xBF{\"Commit\":\"a\"}", kFails},
      {"NUL and garbage after the value", "{\"Commit\":\"abc\"}\0garbage"s, kFails},
      {"NUL after the value and blanks", "{\"Commit\":\"abc\"} \0"s, kFails},
      {"NUL before the value", "\0{\"Commit\":\"abc\"}"s, kFails},
      {"NUL inside a string", "{\"Commit\":\"a\0c\"}"s, kFails},
      {"invalid UTF-8 in a string", "{\"Commit\":\"\xFF\"}", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warning() accepts at most one line, so the lines of the previous case have to go first.
    log_.Clear();
    Serve("/explorer", Body(c.body));
    auto source = Source();
    const auto got = source.FetchExplorerCommit();
    if (c.commit) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.commit);
      // A decoded answer must leave the log silent, even when its commit is empty.
      EXPECT_EQ(Warning(), "");
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_FALSE(got.error().message.empty());
      const std::string line = Warning();
      EXPECT_THAT(line, HasSubstr(Msg("Unable to parse explorer JSON") + " error="));
      // The logged error has to carry the same text as the returned one.
      EXPECT_THAT(line, HasSubstr(QuoteFieldValue(got.error().message)));
    }
  }
}

TEST_F(FetchCommitTest, MasterAnswers) {
  // kParse means the body did not decode; kNotFound means it decoded but no element has a fitting
  // uri. The two differ in message and in logged fields.
  enum Outcome { kOk, kParse, kNotFound };
  // The first element whose uri ends in "registry.git", compared case-sensitively, is chosen, even
  // when it has no commit: the result is then "" and not the commit of a later match. The whole
  // array is decoded before choosing, so a number after a good element still fails. For kNotFound
  // the records are logged with type, uri, branch and commit separated by blanks; a null element
  // has four empty fields and prints as "{   }" with three blanks.
  const struct {
    const char* name;
    std::string body;
    Outcome outcome;
    std::string commit;  // kOk: the commit; kNotFound: the "MasterCommit" field
  } cases[] = {
      {"one registry element",
       R"([{"type":"git","uri":"https://git.tz61/registry.git","branch":"master","commit":"ABC"}])", kOk, "abc"},
      {"first of two matches", R"([{"uri":"a/registry.git","commit":"One"},{"uri":"b/registry.git","commit":"two"}])",
       kOk, "one"},
      {"later element chosen", R"([{"uri":"a/other.git","commit":"x"},{"uri":"b/registry.git","commit":"y"}])", kOk,
       "y"},
      {"uri exactly registry.git", R"([{"uri":"registry.git","commit":"c"}])", kOk, "c"},
      {"member names ignore ASCII case", R"([{"URI":"registry.git","COMMIT":"C"}])", kOk, "c"},
      {"chosen element without commit", R"([{"uri":"x/registry.git"},{"uri":"registry.git","commit":"late"}])", kOk,
       ""},
      {"null element skipped", R"([null,{"uri":"registry.git","commit":"c"}])", kOk, "c"},
      {"unknown members skipped", R"([{"uri":"registry.git","commit":"c","extra":{"commit":5},"n":[1,2]}])", kOk, "c"},
      {"empty array", "[]", kNotFound, "[]"},
      {"null answer", "null", kNotFound, "[]"},
      {"upper-case ending", R"([{"type":"git","uri":"x/REGISTRY.GIT","branch":"m","commit":"c"}])", kNotFound,
       "[{git x/REGISTRY.GIT m c}]"},
      {"ending with a slash", R"([{"uri":"x/registry.git/","commit":"c"}])", kNotFound, "[{ x/registry.git/  c}]"},
      {"shorter than the ending", R"([{"uri":"egistry.git","commit":"c"}])", kNotFound, "[{ egistry.git  c}]"},
      {"only a null element", "[null]", kNotFound, "[{   }]"},
      {"empty element", "[{}]", kNotFound, "[{   }]"},
      {"element is a string", R"(["registry.git"])", kParse, ""},
      {"element is a number", R"([{"uri":"registry.git","commit":"c"},1])", kParse, ""},
      {"element is an array", R"([[]])", kParse, ""},
      {"answer is an object", R"({"uri":"registry.git","commit":"c"})", kParse, ""},
      {"commit is a number", R"([{"uri":"registry.git","commit":5}])", kParse, ""},
      {"type is a boolean", R"([{"type":true,"uri":"registry.git","commit":"c"}])", kParse, ""},
      {"uri is an object", R"([{"uri":{},"commit":"c"}])", kParse, ""},
      {"empty body", "", kParse, ""},
      {"trailing content", "[] []", kParse, ""},
      {"NUL after the value", "[{\"uri\":\"registry.git\",\"commit\":\"c\"}]\0x"s, kParse, ""},
      {"NUL before the value", "\0[]"s, kParse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Serve("/master", Body(c.body));
    // A new source for every case, so no case depends on an earlier fetch.
    auto source = Source();
    const auto got = source.FetchMasterCommit();
    switch (c.outcome) {
      case kOk:
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.commit);
        EXPECT_EQ(Warning(), "");
        break;
      case kParse:
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(Warning(), HasSubstr(Msg("Unable to parse master JSON") + " error="));
        break;
      case kNotFound:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "Unable to find registry commit from master");
        // Here the line ends with the decoded list, which shows a maintainer what the master did
        // offer; there is no error field as in the parse case.
        EXPECT_THAT(Warning(), ::testing::EndsWith(Msg("Unable to find registry commit from master") +
                                                   " MasterCommit=" + QuoteFieldValue(c.commit) + "\n"));
        break;
    }
  }
}

// The 502 status alone does not decide the message: the fetch delivers the page, and it is the
// HTML that fails to decode. Both sources must therefore report a parse failure and not a query
// failure.
TEST_F(FetchCommitTest, HtmlErrorPageIsADecodingFailure) {
  const json page = {{"status", 502},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>\n"}};
  peer().SetRoutes(json{{"/explorer", page}, {"/master", page}}.dump());
  auto source = Source();
  EXPECT_FALSE(source.FetchExplorerCommit().has_value());
  EXPECT_FALSE(source.FetchMasterCommit().has_value());
  const auto lines = log_.Lines();
  // One warning per fetch, in the order of the calls; the indexes below rely on that.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(Msg("Unable to parse explorer JSON")));
  EXPECT_THAT(lines[1], HasSubstr(Msg("Unable to parse master JSON")));
}

TEST_F(FetchCommitTest, FailureComesBackAsTheErrorItLogged) {
  // The peer answers with a series of redirects that the fetch must give up on, which makes this a
  // failed query and not a decoding failure.
  Serve("/explorer", {{"redirects", 20}});
  auto source = Source();
  const auto got = source.FetchExplorerCommit();
  ASSERT_FALSE(got.has_value());
  // The error has to name the URL that was asked for, so that the log line alone tells which
  // endpoint failed.
  EXPECT_THAT(got.error().message, HasSubstr(peer().Url("/explorer")));
  EXPECT_THAT(Warning(),
              HasSubstr(Msg("Unable to query registry explorer") + " error=" + QuoteFieldValue(got.error().message)));
}

}  // namespace
}  // namespace tz61::dns
