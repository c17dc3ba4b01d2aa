#include "dns/dns.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/util/event_loop.hpp"
#include "support/dns_responder.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr uint64_t kNow = 1'800'000'000;  // the ManualClock's wall time
constexpr uint32_t kS2 = kNow - 600;      // the newer master serial
constexpr uint32_t kS1 = kNow - 3600;     // the older master serial

const MetricFamily* FindFamily(const std::vector<MetricFamily>& families, const std::string& name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The value of a row's series in one family, or nothing when it has none.
std::optional<double> SeriesValue(const MetricsRegistry& registry, const std::string& name, const DNSServer& row) {
  const auto families = registry.Gather();
  EXPECT_TRUE(families.has_value());
  if (!families) return std::nullopt;
  const MetricFamily* family = FindFamily(*families, name);
  if (family == nullptr) return std::nullopt;
  for (const auto& series : family->series) {
    for (const auto& label : series.labels) {
      if (label.name == "addr" && label.value == row.addr) return series.value;
    }
  }
  return std::nullopt;
}

DNSResult Answer(uint32_t serial, double rtt = 1, std::string nsid = "") { return DNSResult{serial, rtt, nsid}; }

// A probe that plays a script per row: the n-th call of a row gives the n-th
// outcome, calls beyond the script fail. Counts calls; an optional hook runs
// inside every probe, on the probe's thread.
class ScriptedProbe {
 public:
  void Script(const DNSServer& row, std::vector<std::optional<DNSResult>> outcomes) {
    std::lock_guard lock(mutex_);
    script_[&row] = std::move(outcomes);
  }
  int Calls(const DNSServer& row) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(&row);
    return it == calls_.end() ? 0 : it->second;
  }
  void ResetCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::function<void(const DNSServer&, int call)> hook;

  // Gives the scripted outcome at once, inside the call.
  ProbeFunction Function() {
    return [this](const DNSServer& row, ProbeDone done) { done(Probe(row)); };
  }

 private:
  std::optional<DNSResult> Probe(const DNSServer& row) {
    int call = 0;
    std::optional<DNSResult> outcome;
    {
      std::lock_guard lock(mutex_);
      call = calls_[&row]++;
      const auto& outcomes = script_[&row];
      if (call < static_cast<int>(outcomes.size())) outcome = outcomes[static_cast<size_t>(call)];
    }
    if (hook) hook(row, call);
    return outcome;
  }

  mutable std::mutex mutex_;
  std::map<const DNSServer*, std::vector<std::optional<DNSResult>>> script_;
  std::map<const DNSServer*, int> calls_;
};

// A small table with both masters first, as in the built-in one, a row whose
// role only resembles "master", and a few others.
class DNSMetricsTest : public ::testing::Test {
 protected:
  DNSMetricsTest() {
    for (DNSServer& row : rows_) table_.push_back(&row);
  }

  DNSMetrics& Source() {
    if (!source_) {
      source_.emplace(log_.logger(), clock_, loop_, table_, probe_.Function());
      auto registered = source_->Register(registry_);
      EXPECT_TRUE(registered.has_value()) << registered.error().message;
    }
    return *source_;
  }
  std::optional<double> Soa(const DNSServer& row) { return SeriesValue(registry_, "tz61_dns_soa", row); }
  std::optional<double> Rtt(const DNSServer& row) { return SeriesValue(registry_, "tz61_dns_rtt", row); }
  std::optional<double> Valid(const DNSServer& row) { return SeriesValue(registry_, "tz61_dns_valid", row); }
  std::optional<double> Stime(const DNSServer& row) { return SeriesValue(registry_, "tz61_dns_stime", row); }

  std::vector<DNSServer> rows_ = {
      {"master", "aurora-net", "a.master.tz61", 6, "[fd00::1]:53"},
      {"master", "cobalt-net", "c.master.tz61", 6, "[fd00::2]:53"},
      {"recursive", "anycast", "r.recursive.tz61", 4, "192.0.2.3:53"},
      {"recursive", "anycast", "r.recursive.tz61", 6, "[fd00::3]:53"},
      {"Master", "aurora-net", "fake", 6, "[fd00::4]:53"},
      {"aurora", "aurora-net", "fra1", 6, "[fd00::5]:53"},
      {"aurora", "aurora-net", "ams1", 6, "[fd00::6]:53"},
      {"aurora", "aurora-net", "lon1", 6, "[fd00::7]:53"},
  };
  DNSServer& master1_ = rows_[0];
  DNSServer& master2_ = rows_[1];
  DNSServer& rec4_ = rows_[2];
  DNSServer& rec6_ = rows_[3];
  DNSServer& fake_master_ = rows_[4];
  DNSServer& node1_ = rows_[5];
  DNSServer& node2_ = rows_[6];
  DNSServer& node3_ = rows_[7];
  std::vector<DNSServer*> table_;

  testing::ManualClock clock_;
  testing::CapturedLog log_{clock_};
  MetricsRegistry registry_;
  ScriptedProbe probe_;
  EventLoop loop_;
  std::optional<DNSMetrics> source_;
};

// A probe that never gets an answer.
void NoAnswer(const DNSServer&, ProbeDone done) { done(std::nullopt); }

TEST(DNSMetricsRegister, OneLabelSetPerBuiltInRowAndNoSeries) {
  testing::CapturedLog log;
  MetricsRegistry registry;
  EventLoop loop;
  DNSMetrics source(log.logger(), RealClock(), loop, dns_servers(), NoAnswer);
  ASSERT_TRUE(source.Register(registry).has_value());

  const auto& rows = dns_servers();
  ASSERT_EQ(source.label_map.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const DNSServer& row = *rows[i];
    const LabelSet want = {{"role", row.role},
                           {"owner", row.owner},
                           {"name", row.name},
                           {"ip", row.ip == 4 ? "4" : "6"},
                           {"addr", row.addr}};
    EXPECT_EQ(source.label_map[i], want) << "row " << i;
    EXPECT_TRUE(row.ip == 4 || row.ip == 6) << "row " << i;
    if (row.ip == 6) {
      EXPECT_EQ(row.addr.front(), '[') << "row " << i;
    }
  }
  // An IPv4 and an IPv6 row of one service pick different series.
  EXPECT_EQ(source.label_map[2].at("name"), source.label_map[3].at("name"));
  EXPECT_NE(source.label_map[2], source.label_map[3]);

  for (const GaugeVec* vec : {&source.soa, &source.rtt, &source.valid, &source.stime, &source.propagation}) {
    EXPECT_THAT(vec->LabelNames(), ElementsAre("role", "owner", "name", "ip", "addr"));
  }
  EXPECT_THAT(source.serial_changes.LabelNames(), ElementsAre("role", "owner", "name", "ip", "addr"));
  // Registered, but no series before the first collection.
  const auto families = registry.Gather();
  ASSERT_TRUE(families.has_value());
  for (const auto& f : *families) EXPECT_EQ(f.name.rfind("tz61_dns_", 0), std::string::npos) << f.name;
}

TEST(DNSMetricsRegister, SecondRegistrationIsRefused) {
  testing::CapturedLog log;
  MetricsRegistry registry;
  EventLoop loop;
  DNSMetrics first(log.logger(), RealClock(), loop, dns_servers(), NoAnswer);
  DNSMetrics second(log.logger(), RealClock(), loop, dns_servers(), NoAnswer);
  ASSERT_TRUE(first.Register(registry).has_value());
  const auto refused = second.Register(registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("already exists"));
}

TEST(DNSMetricsRegister, EachVectorIsRegisteredBeforeTheNextIsMade) {
  testing::CapturedLog log;
  MetricsRegistry registry;
  ASSERT_TRUE(GaugeVec::Register(registry, "tz61_dns_valid", "taken", {"x"}).has_value());
  EventLoop loop;
  DNSMetrics source(log.logger(), RealClock(), loop, dns_servers(), NoAnswer);
  ASSERT_FALSE(source.Register(registry).has_value());
  // soa and rtt went in before valid was refused; stime was never made.
  EXPECT_FALSE(GaugeVec::Register(registry, "tz61_dns_soa", "h", {"x"}).has_value());
  EXPECT_FALSE(GaugeVec::Register(registry, "tz61_dns_rtt", "h", {"x"}).has_value());
  EXPECT_TRUE(GaugeVec::Register(registry, "tz61_dns_stime", "h", {"x"}).has_value());
}

TEST(DNSMetricsRegister, TheChangeCounterComesLast) {
  testing::CapturedLog log;
  MetricsRegistry registry;
  ASSERT_TRUE(GaugeVec::Register(registry, "tz61_dns_serial_changes_total", "taken", {"x"}).has_value());
  EventLoop loop;
  DNSMetrics source(log.logger(), RealClock(), loop, dns_servers(), NoAnswer);
  const auto refused = source.Register(registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("different type"));
  EXPECT_THAT(registry.FamilyNames(), ElementsAre("tz61_dns_serial_changes_total", "tz61_dns_soa", "tz61_dns_rtt",
                                                  "tz61_dns_valid", "tz61_dns_stime", "tz61_dns_propagation_seconds"));
}

TEST_F(DNSMetricsTest, NamesHelpTextsLabelsAndRegistrationOrder) {
  // Two ticks, so that every row has changed its serial once.
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS1), Answer(kS2)});
  Source().Collect();
  Source().Collect();

  // Registered in this order: the four gauges, then the two families of serial changes.
  EXPECT_THAT(registry_.FamilyNames(), ElementsAre("tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_valid", "tz61_dns_stime",
                                                   "tz61_dns_propagation_seconds", "tz61_dns_serial_changes_total"));

  const auto families = registry_.Gather();
  ASSERT_TRUE(families.has_value());
  const std::map<std::string, std::string> help = {
      {"tz61_dns_soa", "SOA for .tz61 domain"},
      {"tz61_dns_rtt", "RTT when collecting SOA for .tz61 domain"},
      {"tz61_dns_valid",
       "0 = response and latest serial, 1 = response and matching serial, 2 = response but incorrect serial, 3 = "
       "server error"},
      {"tz61_dns_stime", "Returns the time between now and the SOA serial number"},
      {"tz61_dns_propagation_seconds",
       "Seconds from the time of the server's newest SOA serial to the collection that first saw it, at its last "
       "serial change; resolution one refresh interval"},
      {"tz61_dns_serial_changes_total", "Changes of the server's SOA serial to a higher one seen since start"},
  };
  for (const auto& [name, text] : help) {
    const MetricFamily* family = FindFamily(*families, name);
    ASSERT_NE(family, nullptr) << name;
    EXPECT_EQ(family->help, text);
    EXPECT_EQ(family->type, name == "tz61_dns_serial_changes_total" ? MetricType::Counter : MetricType::Gauge);
    ASSERT_EQ(family->series.size(), rows_.size()) << name;
  }
  const MetricFamily* soa = FindFamily(*families, "tz61_dns_soa");
  bool found = false;
  for (const auto& series : soa->series) {
    std::map<std::string, std::string> labels;
    for (const auto& l : series.labels) labels[l.name] = l.value;
    if (labels["addr"] != rec4_.addr) continue;
    found = true;
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"role", "recursive"},
                                                          {"owner", "anycast"},
                                                          {"name", "r.recursive.tz61"},
                                                          {"ip", "4"},
                                                          {"addr", "192.0.2.3:53"}}));
  }
  EXPECT_TRUE(found);
}

TEST_F(DNSMetricsTest, AnswersInTheFirstRoundAreProbedOnce) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 3)});
  Source().Collect();
  for (DNSServer* row : table_) {
    EXPECT_EQ(probe_.Calls(*row), 1) << row->addr;
    EXPECT_EQ(row->soa, kS2);
    EXPECT_EQ(Soa(*row), kS2);
    EXPECT_EQ(Rtt(*row), 3);
    EXPECT_EQ(Stime(*row), 600);
    EXPECT_EQ(Valid(*row), 0) << row->addr;
  }
}

TEST_F(DNSMetricsTest, LateAnswersCountAndSilenceGivesThree) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 2)});
  probe_.Script(node1_, {std::nullopt, std::nullopt, Answer(kS2, 9)});  // answers in the last round
  probe_.Script(node2_, {});                                            // never answers
  probe_.Script(node3_, {std::nullopt, Answer(kS1, 4)});
  Source().Collect();

  EXPECT_EQ(probe_.Calls(node1_), 3);
  EXPECT_EQ(node1_.soa, kS2);
  EXPECT_EQ(Soa(node1_), kS2);
  EXPECT_EQ(Rtt(node1_), 9);
  EXPECT_EQ(Stime(node1_), 600);
  EXPECT_EQ(Valid(node1_), 0);

  EXPECT_EQ(probe_.Calls(node3_), 2);
  EXPECT_EQ(Valid(node3_), 2);  // kS1 is no master's serial here

  EXPECT_EQ(probe_.Calls(node2_), 3);
  EXPECT_EQ(node2_.soa, 0u);
  EXPECT_EQ(Soa(node2_), std::nullopt);
  EXPECT_EQ(Rtt(node2_), std::nullopt);
  EXPECT_EQ(Stime(node2_), std::nullopt);
  EXPECT_EQ(Valid(node2_), 3);
}

TEST_F(DNSMetricsTest, SilenceKeepsTheLastAnswer) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 2)});
  probe_.Script(node1_, {Answer(kS1, 7)});
  Source().Collect();
  ASSERT_EQ(Valid(node1_), 2);

  // Later the server goes silent; the clock has moved on.
  clock_.SetWall(WallTime(std::chrono::seconds(kNow + 50)));
  probe_.ResetCalls();
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 2)});
  probe_.Script(node1_, {});
  Source().Collect();

  EXPECT_EQ(probe_.Calls(node1_), 3);
  EXPECT_EQ(node1_.soa, kS1);
  EXPECT_EQ(Soa(node1_), kS1);
  EXPECT_EQ(Rtt(node1_), 7);
  EXPECT_EQ(Stime(node1_), 3600);
  EXPECT_EQ(Valid(node1_), 3);
  EXPECT_EQ(Stime(master1_), 650);  // answered rows do move on
}

// A row's series come into being when the row first sets them, whenever
// that is, and later collections move the same series: a row silent at first
// has only its valid series; once it answers it has all four, and every
// family still has one series per row.
TEST_F(DNSMetricsTest, SeriesComeIntoBeingWhenTheRowFirstSetsThem) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 2)});
  probe_.Script(node1_, {});
  Source().Collect();
  EXPECT_EQ(Soa(node1_), std::nullopt);
  EXPECT_EQ(Rtt(node1_), std::nullopt);
  EXPECT_EQ(Stime(node1_), std::nullopt);
  EXPECT_EQ(Valid(node1_), 3);

  clock_.SetWall(WallTime(std::chrono::seconds(kNow + 50)));
  probe_.ResetCalls();
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 5)});
  Source().Collect();
  EXPECT_EQ(Soa(node1_), kS2);
  EXPECT_EQ(Rtt(node1_), 5);
  EXPECT_EQ(Stime(node1_), 650);
  EXPECT_EQ(Valid(node1_), 0);
  EXPECT_EQ(Rtt(master1_), 5);
  EXPECT_EQ(Stime(master1_), 650);
  const auto families = registry_.Gather();
  ASSERT_TRUE(families.has_value());
  for (const char* name : {"tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_valid", "tz61_dns_stime"}) {
    const MetricFamily* family = FindFamily(*families, name);
    ASSERT_NE(family, nullptr) << name;
    EXPECT_EQ(family->series.size(), rows_.size()) << name;
  }
}

TEST_F(DNSMetricsTest, TheTableIsWrittenOnlyAfterTheLastRound) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2)});
  probe_.Script(node1_, {std::nullopt, std::nullopt, Answer(kS2)});
  std::vector<uint32_t> seen;
  std::mutex mutex;
  probe_.hook = [&](const DNSServer& row, int call) {
    if (&row != &node1_ || call != 2) return;
    std::lock_guard lock(mutex);
    for (DNSServer* r : table_) seen.push_back(r->soa);
  };
  Source().Collect();
  EXPECT_EQ(seen, std::vector<uint32_t>(rows_.size(), 0u));  // rows answered in round 0, still unwritten
  EXPECT_EQ(master1_.soa, kS2);
}

TEST_F(DNSMetricsTest, ClassificationEndToEnd) {
  struct Row {
    DNSServer* row;
    std::optional<uint32_t> serial;
    double valid;
    std::optional<double> stime;
  };
  const uint32_t old_serial = kNow - 90000;
  const std::vector<Row> rows = {
      {&master1_, kS1, 1, 3600},             // the lagging master matches itself
      {&master2_, kS2, 0, 600},              // the newest master serial
      {&rec4_, kS2, 0, 600},                 // same as the newest master
      {&rec6_, kS1, 1, 3600},                // same as the lagging master
      {&fake_master_, kNow - 10, 2, 10},     // "Master" is no master: its serial is no reference
      {&node1_, kNow - 89999, 2, 89999},     // not yet too old
      {&node2_, old_serial, 3, 90000},       // 25 hours: too old, age still shown
      {&node3_, kNow + 1, 3, std::nullopt},  // ahead of the clock: no stime
  };
  for (const Row& r : rows) probe_.Script(*r.row, {Answer(*r.serial)});
  Source().Collect();
  for (const Row& r : rows) {
    EXPECT_EQ(Valid(*r.row), r.valid) << r.row->name;
    EXPECT_EQ(Stime(*r.row), r.stime) << r.row->name;
    EXPECT_EQ(Soa(*r.row), *r.serial) << r.row->name;
  }
}

TEST_F(DNSMetricsTest, MastersDecideTheCodes) {
  struct Case {
    std::string what;
    std::optional<uint32_t> m1, m2;
    double want_serial_s2, want_serial_s1;
  };
  const std::vector<Case> cases = {
      {"both masters on S2", kS2, kS2, 0, 2},
      {"only the second master answers", std::nullopt, kS2, 0, 2},
      {"no master answers", std::nullopt, std::nullopt, 2, 2},
      {"masters on S1 and S2", kS1, kS2, 0, 1},
      {"masters on S2 and S1", kS2, kS1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsRegistry registry;
    ScriptedProbe probe;
    const auto maybe = [](std::optional<uint32_t> serial) -> std::optional<DNSResult> {
      if (!serial) return std::nullopt;
      return Answer(*serial);
    };
    probe.Script(master1_, {maybe(c.m1)});
    probe.Script(master2_, {maybe(c.m2)});
    probe.Script(rec4_, {Answer(kS2)});
    probe.Script(rec6_, {Answer(kS1)});
    DNSMetrics source(log_.logger(), clock_, loop_, table_, probe.Function());
    ASSERT_TRUE(source.Register(registry).has_value());
    source.Collect();
    EXPECT_EQ(SeriesValue(registry, "tz61_dns_valid", rec4_), c.want_serial_s2);
    EXPECT_EQ(SeriesValue(registry, "tz61_dns_valid", rec6_), c.want_serial_s1);
    EXPECT_EQ(SeriesValue(registry, "tz61_dns_valid", master1_), c.m1 ? (*c.m1 == kS2 ? 0 : 1) : 3);
  }
}

TEST_F(DNSMetricsTest, FutureSerialLeavesStimeAlone) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2)});
  Source().Collect();
  ASSERT_EQ(Stime(node1_), 600);

  clock_.SetWall(WallTime(std::chrono::seconds(kNow + 100)));
  probe_.ResetCalls();
  probe_.Script(node1_, {Answer(kNow + 101)});
  probe_.Script(node2_, {Answer(kNow + 100)});
  Source().Collect();
  EXPECT_EQ(Soa(node1_), kNow + 101);
  EXPECT_EQ(Valid(node1_), 3);
  EXPECT_EQ(Stime(node1_), 600);
  EXPECT_EQ(node1_.soa, kNow + 101);
  EXPECT_EQ(Stime(node2_), 0);  // a serial equal to now is no error
  EXPECT_EQ(Valid(node2_), 2);
}

// The propagation gauge and the change counter of each row, tick by tick on
// the hand-driven clock, a minute apart. The zone goes from serial a to b
// (30 s after the first tick) to c (100 s after it); rows take them up at
// ticks of their own.
TEST_F(DNSMetricsTest, PropagationAndChangesTickByTick) {
  constexpr std::nullopt_t kNone = std::nullopt;
  const uint32_t a = kS2;
  const uint32_t b = kNow + 30;
  const uint32_t c = kNow + 100;
  const uint32_t ahead = kNow + 1000;
  struct Row {
    std::string what;
    DNSServer* row;
    std::vector<std::optional<uint32_t>> serials;  // one per tick, none: silent
    std::vector<std::optional<double>> propagation;
    std::vector<std::optional<double>> changes;
  };
  const std::vector<Row> rows = {
      {"takes each serial at the tick after it", &master1_, {a, b, c, c, c}, {kNone, 30, 20, 20, 20}, {0, 1, 2, 2, 2}},
      {"a tick later", &master2_, {a, a, b, c, c}, {kNone, kNone, 90, 80, 80}, {0, 0, 1, 2, 2}},
      {"skips b: one change", &node1_, {a, a, a, c, c}, {kNone, kNone, kNone, 80, 80}, {0, 0, 0, 1, 1}},
      {"goes down and back up", &node2_, {a, b, a - 100, b, b}, {kNone, 30, 30, 30, 30}, {0, 1, 1, 1, 1}},
      {"ahead of the clock, then c", &node3_, {a, ahead, ahead, c, c}, {kNone, kNone, kNone, 80, 80}, {0, 0, 0, 1, 1}},
      {"silent at the change", &rec4_, {a, kNone, b, b, c}, {kNone, kNone, 90, 90, 140}, {0, 0, 1, 1, 2}},
      {"first answers at c",
       &fake_master_,
       {kNone, kNone, c, c, c},
       {kNone, kNone, kNone, kNone, kNone},
       {kNone, kNone, 0, 0, 0}},
      {"never answers",
       &rec6_,
       {kNone, kNone, kNone, kNone, kNone},
       {kNone, kNone, kNone, kNone, kNone},
       {kNone, kNone, kNone, kNone, kNone}},
  };
  for (size_t tick = 0; tick < 5; ++tick) {
    clock_.SetWall(WallTime(std::chrono::seconds(kNow + 60 * tick)));
    probe_.ResetCalls();
    for (const Row& r : rows) {
      probe_.Script(*r.row, {});
      if (r.serials[tick]) probe_.Script(*r.row, {Answer(*r.serials[tick])});
    }
    Source().Collect();
    for (const Row& r : rows) {
      EXPECT_EQ(SeriesValue(registry_, "tz61_dns_propagation_seconds", *r.row), r.propagation[tick])
          << r.what << ", tick " << tick;
      EXPECT_EQ(SeriesValue(registry_, "tz61_dns_serial_changes_total", *r.row), r.changes[tick])
          << r.what << ", tick " << tick;
    }
  }
  EXPECT_EQ(Valid(node3_), 0);  // c is the newest master serial again
}

// A source made anew over the same table, as after a restart: the table's
// rows still hold the serials of their last answers, yet the first answer of
// each row to the new source sets nothing, even with a higher serial.
TEST_F(DNSMetricsTest, ARestartSetsNothingUntilTheNextChange) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS1), Answer(kS2)});
  Source().Collect();
  Source().Collect();
  ASSERT_EQ(SeriesValue(registry_, "tz61_dns_propagation_seconds", node1_), 600);
  ASSERT_EQ(node1_.soa, kS2);

  MetricsRegistry registry;
  ScriptedProbe probe;
  for (DNSServer* row : table_) probe.Script(*row, {Answer(kNow - 60), Answer(kNow - 60), Answer(kNow - 10)});
  DNSMetrics restarted(log_.logger(), clock_, loop_, table_, probe.Function());
  ASSERT_TRUE(restarted.Register(registry).has_value());
  for (int tick = 0; tick < 2; ++tick) {
    restarted.Collect();
    for (DNSServer* row : table_) {
      EXPECT_EQ(SeriesValue(registry, "tz61_dns_propagation_seconds", *row), std::nullopt) << row->addr;
      EXPECT_EQ(SeriesValue(registry, "tz61_dns_serial_changes_total", *row), 0) << row->addr;
    }
  }
  restarted.Collect();
  for (DNSServer* row : table_) {
    EXPECT_EQ(SeriesValue(registry, "tz61_dns_propagation_seconds", *row), 10) << row->addr;
    EXPECT_EQ(SeriesValue(registry, "tz61_dns_serial_changes_total", *row), 1) << row->addr;
  }
}

TEST_F(DNSMetricsTest, HighRoundTripIsLoggedAboveFiveHundred) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 1)});
  probe_.Script(master1_, {Answer(kS1, 1)});
  probe_.Script(rec4_, {Answer(kS2, 500, "0aff")});
  probe_.Script(rec6_, {Answer(kS1, 501, "0aff")});
  Source().Collect();

  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << log_.Text();
  EXPECT_THAT(lines[0], EndsWith(" level=info msg=\"DNS Server high RTT\" ipv=6 result=\"&{1799996400 501 0aff}\" "
                                 "server=r.recursive.tz61\n"));
  EXPECT_EQ(Rtt(rec6_), 501);
  EXPECT_EQ(Valid(rec6_), 1);  // logging changes nothing else
}

TEST_F(DNSMetricsTest, HighRoundTripOfAnIPv4Row) {
  for (DNSServer* row : table_) probe_.Script(*row, {Answer(kS2, 1)});
  probe_.Script(rec4_, {Answer(kS2, 1234)});
  Source().Collect();
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << log_.Text();
  EXPECT_THAT(lines[0], EndsWith(" ipv=4 result=\"&{1799999400 1234 }\" server=r.recursive.tz61\n"));
}

// Every probe of a round must be in flight at once: none gives its outcome
// before all of the round's probes have been started. A round that waited
// for one probe before it started the next would never get there; a timer
// then ends the waiting probes without an answer, so the test fails instead
// of hanging.
TEST(DNSMetricsConcurrency, ProbesOfARoundAreInFlightTogether) {
  constexpr int kRows = 64;
  std::vector<DNSServer> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({"node", "op", "n" + std::to_string(i), 6, "[fd00::" + std::to_string(i) + "]:53"});
  std::vector<DNSServer*> table;
  for (DNSServer& r : rows) table.push_back(&r);

  EventLoop loop;
  const std::map<int, int> expected = {{0, kRows}, {1, kRows / 2}, {2, kRows / 4}};
  std::map<int, int> started;  // per round
  std::map<int, int> met;      // per round: the probes in flight when the last one started
  std::map<const DNSServer*, int> calls;
  std::vector<std::pair<const DNSServer*, ProbeDone>> waiting;
  boost::asio::steady_timer give_up(loop.context());
  give_up.expires_after(std::chrono::seconds(20));
  give_up.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    for (auto& [row, done] : std::exchange(waiting, {})) done(std::nullopt);
  });

  const auto probe = [&](const DNSServer& row, ProbeDone done) {
    const int round = calls[&row]++;
    waiting.emplace_back(&row, std::move(done));
    if (++started[round] < expected.at(round)) return;
    met[round] = static_cast<int>(waiting.size());
    boost::asio::post(loop.context(), [&, round, batch = std::exchange(waiting, {})]() mutable {
      for (auto& [r, d] : batch) {
        const auto index = r - rows.data();
        // Half the rows fail round 0, a quarter also round 1; all answer in round 2.
        const bool fails = (round == 0 && index % 2 == 0) || (round == 1 && index % 4 == 0);
        d(fails ? std::nullopt : std::optional<DNSResult>(DNSResult{static_cast<uint32_t>(kNow - 5), 0, ""}));
      }
    });
  };

  testing::ManualClock clock;
  testing::CapturedLog log(clock);
  MetricsRegistry registry;
  DNSMetrics source(log.logger(), clock, loop, table, probe);
  ASSERT_TRUE(source.Register(registry).has_value());
  source.Collect();
  give_up.cancel();
  EXPECT_EQ(met, expected);
  for (DNSServer& r : rows) EXPECT_EQ(r.soa, kNow - 5);
}

long ThreadsOfTheProcess() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Threads:" && in >> value) return value;
  }
  return -1;
}

// The real probe: a round against loopback servers (answering late, silent,
// refusing) runs on the thread that collects, with no thread of its own, and
// lasts about as long as its slowest probe rather than the sum of them.
TEST(DNSMetricsConcurrency, RealProbesRunOnTheCollectingThread) {
  using namespace std::chrono_literals;
  namespace behave = testing::behave;
  const uint32_t serial = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      60);
  std::vector<std::unique_ptr<testing::DnsResponder>> responders;
  std::vector<DNSServer> rows;
  for (int i = 0; i < 16; ++i) {
    auto started =
        testing::DnsResponder::Start(i == 5 ? behave::Silence() : behave::Delayed(200ms, behave::Soa(serial)));
    ASSERT_TRUE(started) << started.error().message;
    rows.push_back({i < 2 ? "master" : "node", "op", "n" + std::to_string(i), 4, (*started)->address()});
    responders.push_back(std::move(*started));
  }
  std::vector<DNSServer*> table;
  for (DNSServer& r : rows) table.push_back(&r);

  EventLoop loop;
  testing::CapturedLog log;
  const long threads_before = ThreadsOfTheProcess();
  long threads_seen = 0;
  const ProbeSettings settings{300ms};
  const auto probe = [&](const DNSServer& row, ProbeDone done) {
    AsyncQuery(loop.context(), row, log.logger(), settings, [&, done = std::move(done)](std::optional<DNSResult> r) {
      threads_seen = std::max(threads_seen, ThreadsOfTheProcess());
      done(std::move(r));
    });
  };
  MetricsRegistry registry;
  DNSMetrics source(log.logger(), RealClock(), loop, table, probe);
  ASSERT_TRUE(source.Register(registry).has_value());
  const auto start = std::chrono::steady_clock::now();
  source.Collect();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(threads_seen, threads_before);
  // Three rounds, each bounded by its slowest probe (the silent one's 300 ms);
  // one probe after another would take 15 x 200 ms in the first round alone.
  EXPECT_LT(took, 2s);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].soa, i == 5 ? 0u : serial) << i;
  EXPECT_EQ(log.Lines().size(), 3u);  // the silent row's warning, once per round
}

}  // namespace
}  // namespace tz61::dns
