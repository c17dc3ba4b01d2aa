#include "service/metrics/registry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/http/text_format.hpp"

namespace tz61 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the families, so the tests can check the order in which Gather returns them.
std::vector<std::string> Names(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  return names;
}

// Delivers fixed families at every scrape.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<MetricFamily> families) : families_(std::move(families)) {}
  // Hands out a copy, so sorting done by one scrape does not reach the stored families and the
  // next scrape gets them unsorted again.
  Result<std::vector<MetricFamily>> Collect() const override { return families_; }

 private:
  std::vector<MetricFamily> families_;
};

// The labels stay in the order given, which lets a test deliver them out of name order. The help
// text is built from the name and turns up in the expected texts.
MetricFamily OneGauge(const std::string& name, std::vector<Label> labels, double value) {
  MetricFamily family{name, "help of " + name, MetricType::Gauge, {}};
  Series& series = family.series.emplace_back();
  series.labels = std::move(labels);
  series.value = value;
  return family;
}

// Delivers the same kept objects at every scrape.
class FixedKeptCollector final : public KeptCollector {
 public:
  explicit FixedKeptCollector(const std::vector<MetricFamily>& families) {
    for (const auto& family : families) families_.push_back(std::make_shared<const MetricFamily>(family));
  }
  Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override {
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }
  const std::vector<std::shared_ptr<const MetricFamily>>& Families() const { return families_; }

 private:
  std::vector<std::shared_ptr<const MetricFamily>> families_;
};

// The same label sets, in a scrambled order, set through a gauge vector and
// delivered by a collector under another name with labels out of name order:
// both must gather to the same series, in the same order, with the same
// labels and values. The vector keeps its series sorted, the collector's are
// sorted at the scrape.
TEST(Registry, VectorGathersLikeASortedCollectorFamily) {
  MetricsRegistry registry;
  // Declared out of name order, with a name twice.
  auto vec = GaugeVec::Register(registry, "b_vec", "Help.", {"role", "addr", "ip", "addr"});
  ASSERT_TRUE(vec) << vec.error().message;

  std::vector<LabelSet> sets;
  for (const char* role : {"master", "recursive", "", "m"}) {
    for (const char* addr : {"10.61.0.53:53", "[fd61:7a36::53]:53", "10.61.0.5:53", "10.61.0.53"}) {
      for (const char* ip : {"4", "6"}) sets.push_back({{"role", role}, {"addr", addr}, {"ip", ip}});
    }
  }
  sets.push_back({{"addr", "only addr"}});                            // missing labels are empty
  sets.push_back({{"addr", "x"}, {"ip", "4"}, {"unknown", "gone"}});  // extra keys ignored
  // The fixed seed repeats the same scrambled order from run to run, so a failure can be
  // reproduced.
  std::shuffle(sets.begin(), sets.end(), std::minstd_rand(61));
  MetricFamily plain{"a_col", "Help.", MetricType::Gauge, {}};
  // Each set gets a value of its own, 0.5, 1.5 and so on up to 33.5. Equal values at the same
  // index therefore show that the same set stands there in both families.
  double value = 0.5;
  for (const auto& set : sets) {
    vec->With(set).Set(value);
    Series& series = plain.series.emplace_back();
    // This order is neither the declared one nor the sorted one, so the labels come out right only
    // if the scrape sorts them.
    for (const char* name : {"role", "ip", "addr"}) {
      const auto it = set.find(name);
      // A collector has to spell out a missing label as an empty value to match what the vector
      // does by itself.
      series.labels.push_back({name, it == set.end() ? "" : it->second});
    }
    series.value = value;
    value += 1;
  }
  registry.AddCollector(std::make_shared<FixedCollector>(std::vector<MetricFamily>{plain}));
  // A second With of a set is the same series.
  EXPECT_EQ(&vec->With(sets[3]), &vec->With(sets[3]));
  const GaugeVec copy = *vec;
  // A copied vector refers to the same series as the one it was copied from, so either can be used
  // to set them.
  EXPECT_EQ(&copy.With(sets[3]), &vec->With(sets[3]));
  // The names are returned as declared, out of order and with the repeated one; only the series
  // drop the repetition.
  EXPECT_THAT(vec->LabelNames(), ElementsAre("role", "addr", "ip", "addr"));

  const auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().message;
  ASSERT_THAT(Names(*families), ElementsAre("a_col", "b_vec"));
  const auto& col = (*families)[0];
  const auto& got = (*families)[1];
  ASSERT_EQ(got.series.size(), sets.size());
  ASSERT_EQ(col.series.size(), sets.size());
  EXPECT_EQ(got.help, "Help.");
  EXPECT_EQ(got.type, MetricType::Gauge);
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    // Four names were declared, but addr is among them twice and counts once. The check also
    // guards the indexing below.
    ASSERT_EQ(got.series[i].labels.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(got.series[i].labels[j].name, col.series[i].labels[j].name);
      EXPECT_EQ(got.series[i].labels[j].value, col.series[i].labels[j].value);
    }
    EXPECT_EQ(got.series[i].value, col.series[i].value);
  }
  // And so the texts agree but for the name.
  std::string col_text = WriteText({col});
  // Each search starts again at the beginning and ends when none is left, which works because the
  // new name does not contain the old one. Both names have five characters.
  for (size_t at; (at = col_text.find("a_col")) != std::string::npos;) col_text.replace(at, 5, "b_vec");
  EXPECT_EQ(WriteText({got}), col_text);
}

TEST(Registry, FamiliesByNameEmptyOnesDroppedAcrossAllSources) {
  MetricsRegistry registry;
  auto z = GaugeVec::Register(registry, "z_vec", "Z.", {"k"});
  auto empty = GaugeVec::Register(registry, "e_vec", "Never set.", {"k"});
  ASSERT_TRUE(z && empty);
  // Series are made in descending label order here and for the counter below, so the ascending
  // order in the text has to come from the registry.
  z->With({{"k", "b"}}).Set(2);
  z->With({{"k", "a"}}).Set(1);
  auto counter = CounterVec::Register(registry, "m_total", "M.", {"code"});
  ASSERT_TRUE(counter);
  counter->With({{"code", "500"}}).Increment();
  counter->With({{"code", "200"}}).Increment(3);
  // Having no label names does not create a series: until With is called the vector is empty and
  // is left out of the scrape.
  ASSERT_TRUE(GaugeVec::Register(registry, "n_unused", "N.", {}));
  // Labels out of name order, series out of order: sorted at the scrape.
  auto c = OneGauge("c_col", {{"zeta", "1"}, {"alpha", "2"}}, 7);
  // The series added last must come out first, because once the labels are sorted alpha "1" stands
  // before alpha "2". Compared unsorted, the first series would start with zeta instead.
  c.series.push_back(OneGauge("c_col", {{"alpha", "1"}, {"zeta", "9"}}, 8).series[0]);
  registry.AddCollector(std::make_shared<FixedCollector>(
      std::vector<MetricFamily>{OneGauge("y_col", {}, 1), c, MetricFamily{"d_empty", "D.", MetricType::Gauge, {}}}));

  for (int round = 0; round < 2; ++round) {  // gathering changes nothing
    const auto families = registry.Gather();
    ASSERT_TRUE(families) << families.error().message;
    EXPECT_THAT(Names(*families), ElementsAre("c_col", "m_total", "y_col", "z_vec"));
    EXPECT_EQ(WriteText(*families),
              "# HELP c_col help of c_col\n# TYPE c_col gauge\n"
              "c_col{alpha=\"1\",zeta=\"9\"} 8\nc_col{alpha=\"2\",zeta=\"1\"} 7\n"
              "# HELP m_total M.\n# TYPE m_total counter\nm_total{code=\"200\"} 3\nm_total{code=\"500\"} 1\n"
              "# HELP y_col help of y_col\n# TYPE y_col gauge\ny_col 1\n"
              "# HELP z_vec Z.\n# TYPE z_vec gauge\nz_vec{k=\"a\"} 1\nz_vec{k=\"b\"} 2\n");
  }

  // Every registered vector, with series or not, in registration order.
  EXPECT_THAT(registry.FamilyNames(), ElementsAre("z_vec", "e_vec", "m_total", "n_unused"));
}

// A kept collector's families take their places by name among the others
// as the very objects it keeps, unless one is out of order: that one is
// sorted in a copy. Without series a family is left out; Collect copies.
TEST(Registry, KeptFamiliesAreScrapedAsTheObjectsKept) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "m_vec", "M.", {"k"});
  ASSERT_TRUE(vec);
  vec->With({{"k", "v"}}).Set(3);
  registry.AddCollector(std::make_shared<FixedCollector>(std::vector<MetricFamily>{OneGauge("y_col", {}, 1)}));
  auto unsorted = OneGauge("c_kept", {{"zeta", "1"}, {"alpha", "2"}}, 7);
  unsorted.series.push_back(OneGauge("c_kept", {{"alpha", "1"}, {"zeta", "9"}}, 8).series[0]);
  const auto kept = std::make_shared<FixedKeptCollector>(
      std::vector<MetricFamily>{OneGauge("z_kept", {}, 26), unsorted, OneGauge("a_kept", {{"x", "1"}}, 1),
                                MetricFamily{"d_empty", "D.", MetricType::Gauge, {}}});
  registry.AddCollector(kept);

  for (int round = 0; round < 2; ++round) {
    const auto scraped = registry.Scrape();
    ASSERT_TRUE(scraped) << scraped.error().message;
    std::vector<std::string> names;
    for (const auto& family : *scraped) names.push_back(family.Name());
    ASSERT_THAT(names, ElementsAre("a_kept", "c_kept", "m_vec", "y_col", "z_kept"));
    EXPECT_EQ((*scraped)[0].kept, kept->Families()[2]);
    EXPECT_EQ((*scraped)[4].kept, kept->Families()[0]);
    ASSERT_TRUE((*scraped)[1].kept);
    EXPECT_NE((*scraped)[1].kept, kept->Families()[1]);
    EXPECT_EQ((*scraped)[1].Collected().series[0].labels[0].name, "alpha");
    EXPECT_TRUE((*scraped)[2].own);
    EXPECT_FALSE((*scraped)[3].kept);
    EXPECT_EQ((*scraped)[3].Collected().name, "y_col");

    const auto families = registry.Gather();
    ASSERT_TRUE(families);
    EXPECT_EQ(WriteText(*families),
              "# HELP a_kept help of a_kept\n# TYPE a_kept gauge\na_kept{x=\"1\"} 1\n"
              "# HELP c_kept help of c_kept\n# TYPE c_kept gauge\n"
              "c_kept{alpha=\"1\",zeta=\"9\"} 8\nc_kept{alpha=\"2\",zeta=\"1\"} 7\n"
              "# HELP m_vec M.\n# TYPE m_vec gauge\nm_vec{k=\"v\"} 3\n"
              "# HELP y_col help of y_col\n# TYPE y_col gauge\ny_col 1\n"
              "# HELP z_kept help of z_kept\n# TYPE z_kept gauge\nz_kept 26\n");
  }
  const auto copies = kept->Collect();
  ASSERT_TRUE(copies);
  EXPECT_THAT(Names(*copies), ElementsAre("z_kept", "c_kept", "a_kept", "d_empty"));
  EXPECT_EQ(WriteText({(*copies)[1]}), WriteText({unsorted}));

  // A kept family is one family of its name like any other.
  registry.AddCollector(std::make_shared<FixedKeptCollector>(std::vector<MetricFamily>{OneGauge("m_vec", {}, 1)}));
  const auto clash = registry.Scrape();
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message, HasSubstr("\"m_vec\" was delivered twice"));
}

TEST(Registry, NamesAreOneFamilyEachWhoeverRegistersThem) {
  MetricsRegistry registry;
  ASSERT_TRUE(GaugeVec::Register(registry, "taken_vec", "h", {"x"}));
  ASSERT_TRUE(CounterVec::Register(registry, "taken_total", "h", {}));

  // Other label names do not make it another family: the name alone decides, and the message
  // depends on whether the type is the same.
  const auto again = GaugeVec::Register(registry, "taken_vec", "h", {"y"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Family name already exists");
  const auto over_counter = GaugeVec::Register(registry, "taken_total", "h", {"x"});
  ASSERT_FALSE(over_counter);
  EXPECT_EQ(over_counter.error().message, "Family name already exists with different type");
  const auto counter_over_gauge = CounterVec::Register(registry, "taken_vec", "h", {});
  ASSERT_FALSE(counter_over_gauge);
  EXPECT_EQ(counter_over_gauge.error().message, "Family name already exists with different type");
  const auto counter_again = CounterVec::Register(registry, "taken_total", "other help", {"code"});
  ASSERT_FALSE(counter_again);
  EXPECT_EQ(counter_again.error().message, "Family name already exists");
  // The label names are looked at first.
  const auto both_wrong = GaugeVec::Register(registry, "taken_vec", "h", {"__x"});
  ASSERT_FALSE(both_wrong);
  EXPECT_EQ(both_wrong.error().message, "Invalid label name");

  const auto bad_name = GaugeVec::Register(registry, "bad name", "h", {"x"});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "Invalid metric name");
  const auto bad_label = GaugeVec::Register(registry, "fine", "h", {"x", "bad-label"});
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message, "Invalid label name");
  EXPECT_TRUE(GaugeVec::Register(registry, "fine", "h", {"x"}));  // the refusal kept nothing
  // The refused registrations left no trace in the list, and "fine" appears once, from its second
  // attempt.
  EXPECT_THAT(registry.FamilyNames(), ElementsAre("taken_vec", "taken_total", "fine"));
}

// The names the metrics library accepted, and no others.
TEST(Registry, NameRules) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  };
  // A colon is allowed in metric names but not in label names. A digit may not come first, and a
  // leading double underscore is refused for both while a single one is fine. Bytes outside ASCII
  // are refused, and so is a newline at the very end, which a check stopping at line ends would
  // let through.
  const Case cases[] = {
      {"a", true, true},
      {"_", true, true},
      {"_x", true, true},
      {"A_Z09", true, true},
      {"tz61_dns_soa", true, true},
      {":a", true, false},
      {"a:b", true, false},
      {"A_Z09:", true, false},
      {"", false, false},
      {"__", false, false},
      {"__x", false, false},
      {"__name__", false, false},
      {"1a", false, false},
      {"9", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"a.b", false, false},
      {"\xc3\xa9", false, false},
      {"a\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case: in a shared one "ok_total" would already be taken after the
    // first accepted label name, and later good names would be refused for that reason.
    MetricsRegistry registry;
    const auto as_metric = GaugeVec::Register(registry, c.name, "h", {});
    EXPECT_EQ(as_metric.has_value(), c.metric);
    if (!c.metric) {
      EXPECT_EQ(as_metric.error().message, "Invalid metric name");
    }
    // The metric name is a good one, so a refusal can only be due to the label name.
    const auto as_label = CounterVec::Register(registry, "ok_total", "h", {c.name});
    EXPECT_EQ(as_label.has_value(), c.label);
    if (!c.label) {
      EXPECT_EQ(as_label.error().message, "Invalid label name");
    }
  }
}

TEST(Registry, GaugesAndCounters) {
  MetricsRegistry registry;
  auto gauges = GaugeVec::Register(registry, "g", "G.", {});
  auto counters = CounterVec::Register(registry, "c_total", "C.", {"code"});
  ASSERT_TRUE(gauges && counters);
  // Without label names the empty set stands for the vector's single series, which starts at 0.
  // The steps below give 0 + 1 + 2.5 - 1 = 2.5, then -1.5 after taking off 4: unlike a counter, a
  // gauge may fall below zero.
  Gauge& gauge = gauges->With({});
  EXPECT_EQ(gauge.Value(), 0);
  gauge.Increment();
  gauge.Increment(2.5);
  gauge.Decrement();
  EXPECT_EQ(gauge.Value(), 2.5);
  gauge.Decrement(4);
  EXPECT_EQ(gauge.Value(), -1.5);
  gauge.Set(7);
  EXPECT_EQ(gauge.Value(), 7);

  Counter& counter = counters->With({{"code", "200"}});
  counter.Increment();
  counter.Increment(0.5);
  counter.Increment(-3);  // ignored: a counter only grows
  EXPECT_EQ(counter.Value(), 1.5);
  // Asking for the value already makes the series, which is why code "500" appears with 0 in the
  // text below.
  EXPECT_EQ(counters->With({{"code", "500"}}).Value(), 0);

  const auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(WriteText(*families),
            "# HELP c_total C.\n# TYPE c_total counter\nc_total{code=\"200\"} 1.5\nc_total{code=\"500\"} 0\n"
            "# HELP g G.\n# TYPE g gauge\ng 7\n");
}

// The generation rises at every new series and every changed value, and at
// nothing else: a later cache of the rendered family relies on both.
TEST(Registry, GenerationCountsTheChangesOfAFamily) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "g", "G.", {"k"});
  auto other = CounterVec::Register(registry, "o_total", "O.", {});
  ASSERT_TRUE(vec && other);
  EXPECT_EQ(GaugeVec().Generation(), 0u);
  uint64_t last = vec->Generation();
  // Tells whether the generation rose since the last call and moves the mark forward, so each
  // check covers only the steps after the previous one. The size of a rise is not looked at, but a
  // fall fails the test.
  const auto changed = [&] {
    const uint64_t now = vec->Generation();
    const bool rose = now > last;
    EXPECT_GE(now, last);
    last = now;
    return rose;
  };
  EXPECT_FALSE(changed());
  Gauge& a = vec->With({{"k", "a"}});
  EXPECT_TRUE(changed());  // a new series, still 0
  vec->With({{"k", "a"}});
  EXPECT_FALSE(changed());
  // The new series already holds 0, so setting 0 is no change.
  a.Set(0);
  EXPECT_FALSE(changed());
  // Negative zero equals 0 under ==, so a plain comparison would miss this change although the
  // rendered text differs.
  a.Set(-0.0);  // written "-0"
  EXPECT_TRUE(changed());
  a.Set(1);
  EXPECT_TRUE(changed());
  a.Set(1);
  EXPECT_FALSE(changed());
  a.Set(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(changed());
  // NaN is unequal to itself under ==, so a plain comparison would count this repeated value as a
  // change.
  a.Set(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(changed());
  a.Set(2);
  // The rise seen by the next check comes from Set(2). That adding 0 changes nothing is shown by
  // the second Increment(0), which is checked alone.
  a.Increment(0);
  EXPECT_TRUE(changed());
  a.Increment(0);
  EXPECT_FALSE(changed());
  a.Decrement();
  EXPECT_TRUE(changed());
  ASSERT_TRUE(registry.Gather());
  EXPECT_FALSE(changed());

  // Another family's changes are its own.
  const uint64_t before = other->Generation();
  // With makes the series, which counts once; the negative step is ignored by the counter and adds
  // nothing to the generation.
  other->With({}).Increment(-1);
  EXPECT_EQ(other->Generation(), before + 1);  // the series only
  // The series exists by now, so only the value going from 0 to 1 counts.
  other->With({}).Increment();
  EXPECT_EQ(other->Generation(), before + 2);
  EXPECT_FALSE(changed());
}

// The order of the generation rule: a scrape's handle holds the generation
// taken when the scrape began, and its Read shows the series as they are when
// read, so a change between the two is newer than the handle says and the
// next scrape's generation tells it apart.
TEST(Registry, HandleGenerationIsTakenBeforeItsSeriesAreRead) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "g", "G.", {"k"});
  ASSERT_TRUE(vec);
  Gauge& a = vec->With({{"k", "a"}});
  a.Set(1);
  const auto first = registry.Scrape();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const OwnFamilyHandle& handle = *first->front().own;
  const uint64_t taken = handle.Generation();
  EXPECT_EQ(taken, vec->Generation());

  a.Set(2);  // after the scrape began, before its series are read
  EXPECT_EQ(handle.Generation(), taken);
  EXPECT_EQ(handle.Read().series.at(0).value, 2);  // at least as new as the generation

  const auto second = registry.Scrape();
  ASSERT_TRUE(second);
  EXPECT_GT(second->front().own->Generation(), taken);  // so whatever was kept under `taken` is read again
  EXPECT_EQ(second->front().own->Identity(), handle.Identity());
}

// A clash with a collector cannot be refused at registration, since its names are known only when
// it delivers them. It shows at the scrape, and then the whole Gather fails, not just the family
// concerned.
TEST(Registry, CollectorRepeatingAVectorNameFailsTheScrape) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "dup_vec", "h", {"x"});
  ASSERT_TRUE(vec);
  registry.AddCollector(std::make_shared<FixedCollector>(std::vector<MetricFamily>{OneGauge("dup_vec", {}, 1)}));
  // Without series the vector delivers nothing, so nothing clashes yet.
  ASSERT_TRUE(registry.Gather());
  // The first series makes the vector deliver its family, and from then on two sources supply the
  // same name.
  vec->With({{"x", "1"}}).Set(1);
  const auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_THAT(families.error().message, HasSubstr("\"dup_vec\" was delivered twice"));
}

// The collection task makes series and sets values while scrapes gather: each
// scrape sees a sorted family that only grows, with values that were set.
TEST(Registry, ScrapesWhileSeriesAreMade) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "race_vec", "h", {"name", "addr"});
  ASSERT_TRUE(vec);
  constexpr int kSeries = 400;
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kSeries; ++i) {
      // 7919 and 400 have no common factor, so the products modulo 400 hit each number from 0 to
      // 399 once, in a scattered order: 0, 319, 238, 157 and so on. New series thus land in the
      // middle of the sorted ones and not only at the end.
      const std::string n = std::to_string((i * 7919) % kSeries);
      vec->With({{"name", "n" + n}, {"addr", n}}).Set(i);
      // This series was made in the first round, where i is 0, so the line adds none and only
      // changes a value while the scrapes read. It also explains why -1 is an accepted value
      // below.
      vec->With({{"name", "n0"}, {"addr", "0"}}).Set(-1);
    }
    done = true;
  });
  // Runs twice at the same time, each run with its own count of errors and its own last size. A
  // failed Gather returns -1, which the callers' comparison with 0 reports as well.
  auto scraper = [&] {
    size_t last = 0;
    int bad = 0;
    while (!done) {
      const auto families = registry.Gather();
      if (!families) return -1;
      // Until the first series is made the family is left out and the list is empty, so front()
      // may not be called yet.
      if (families->empty()) continue;
      const auto& series = families->front().series;
      // Series are not removed, so a later scrape showing fewer of them would have missed some.
      if (series.size() < last) ++bad;
      last = series.size();
      for (size_t i = 1; i < series.size(); ++i) {
        // Labels are sorted by name, so index 0 is addr. Each series has an addr of its own, which
        // is why the order must be strict; it compares text, so "10" comes before "2".
        if (!(series[i - 1].labels[0].value < series[i].labels[0].value)) ++bad;  // addr, then name
      }
      for (const auto& m : series) {
        // A series may be seen between being made and being set, when it still holds 0, which lies
        // within the range as well.
        if (m.value < -1 || m.value >= kSeries) ++bad;
      }
    }
    return bad;
  };
  auto a = std::async(std::launch::async, scraper);
  auto b = std::async(std::launch::async, scraper);
  // The writer sets done as its last step and so ends the loops of both scrapers; their results
  // are collected after that.
  writer.get();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  // With the threads finished, the exact count can be checked: one series for each number, and
  // none extra from the repeated n0.
  const auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(families->at(0).series.size(), static_cast<size_t>(kSeries));
}

}  // namespace
}  // namespace tz61
