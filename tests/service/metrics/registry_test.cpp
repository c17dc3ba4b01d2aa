#include "service/metrics/registry.hpp"

#include <atomic>
#include <future>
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

std::vector<std::string> Names(const std::vector<prometheus::MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  return names;
}

// Delivers fixed families at every scrape.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<prometheus::MetricFamily> families) : families_(std::move(families)) {}
  Result<std::vector<prometheus::MetricFamily>> Collect() const override { return families_; }

 private:
  std::vector<prometheus::MetricFamily> families_;
};

prometheus::MetricFamily OneGauge(const std::string& name, std::vector<prometheus::ClientMetric::Label> labels,
                                  double value) {
  prometheus::MetricFamily family{name, "help of " + name, prometheus::MetricType::Gauge, {}};
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
  return family;
}

// The same label sets, in a scrambled order, set through a gauge vector and
// through a plain library family of another name: both must gather to the
// same series, in the same order, with the same labels and values.
TEST(Registry, VectorGathersLikeTheLibraryFamily) {
  MetricsRegistry registry;
  // Declared out of name order, with a name twice.
  auto vec = GaugeVec::Register(registry, "b_vec", "Help.", {"role", "addr", "ip", "addr"});
  ASSERT_TRUE(vec) << vec.error().message;
  auto& plain = prometheus::BuildGauge().Name("a_lib").Help("Help.").Register(registry.Library());

  std::vector<LabelSet> sets;
  for (const char* role : {"master", "recursive", "", "m"}) {
    for (const char* addr : {"10.61.0.53:53", "[fd61:7a36::53]:53", "10.61.0.5:53", "10.61.0.53"}) {
      for (const char* ip : {"4", "6"}) sets.push_back({{"role", role}, {"addr", addr}, {"ip", ip}});
    }
  }
  sets.push_back({{"addr", "only addr"}});                          // missing labels are empty
  sets.push_back({{"addr", "x"}, {"ip", "4"}, {"unknown", "gone"}});  // extra keys ignored
  std::shuffle(sets.begin(), sets.end(), std::minstd_rand(61));
  double value = 0.5;
  for (const auto& set : sets) {
    vec->With(set).Set(value);
    prometheus::Labels full;
    for (const char* name : {"addr", "ip", "role"}) {
      const auto it = set.find(name);
      full[name] = it == set.end() ? "" : it->second;
    }
    plain.Add(full).Set(value);
    value += 1;
  }
  // A second With of a set is the same series.
  EXPECT_EQ(&vec->With(sets[3]), &vec->With(sets[3]));
  const GaugeVec copy = *vec;
  EXPECT_EQ(&copy.With(sets[3]), &vec->With(sets[3]));
  EXPECT_THAT(vec->LabelNames(), ElementsAre("role", "addr", "ip", "addr"));

  const auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().message;
  ASSERT_THAT(Names(*families), ElementsAre("a_lib", "b_vec"));
  const auto& lib = (*families)[0];
  const auto& got = (*families)[1];
  ASSERT_EQ(got.metric.size(), sets.size());
  ASSERT_EQ(lib.metric.size(), sets.size());
  EXPECT_EQ(got.help, "Help.");
  EXPECT_EQ(got.type, prometheus::MetricType::Gauge);
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got.metric[i].label.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(got.metric[i].label[j].name, lib.metric[i].label[j].name);
      EXPECT_EQ(got.metric[i].label[j].value, lib.metric[i].label[j].value);
    }
    EXPECT_EQ(got.metric[i].gauge.value, lib.metric[i].gauge.value);
  }
  // And so the texts agree but for the name.
  std::string lib_text = WriteText({lib});
  for (size_t at; (at = lib_text.find("a_lib")) != std::string::npos;) lib_text.replace(at, 5, "b_vec");
  EXPECT_EQ(WriteText({got}), lib_text);
}

TEST(Registry, FamiliesByNameEmptyOnesDroppedAcrossAllSources) {
  MetricsRegistry registry;
  auto z = GaugeVec::Register(registry, "z_vec", "Z.", {"k"});
  auto empty = GaugeVec::Register(registry, "e_vec", "Never set.", {"k"});
  ASSERT_TRUE(z && empty);
  z->With({{"k", "b"}}).Set(2);
  z->With({{"k", "a"}}).Set(1);
  auto& counter = prometheus::BuildCounter().Name("m_total").Help("M.").Register(registry.Library());
  counter.Add({{"code", "500"}}).Increment();
  counter.Add({{"code", "200"}}).Increment(3);
  prometheus::BuildGauge().Name("n_unused").Help("N.").Register(registry.Library());
  // Labels out of name order, series out of order: sorted at the scrape.
  auto c = OneGauge("c_col", {{"zeta", "1"}, {"alpha", "2"}}, 7);
  c.metric.push_back(OneGauge("c_col", {{"alpha", "1"}, {"zeta", "9"}}, 8).metric[0]);
  registry.AddCollector(std::make_shared<FixedCollector>(std::vector<prometheus::MetricFamily>{
      OneGauge("y_col", {}, 1), c, prometheus::MetricFamily{"d_empty", "D.", prometheus::MetricType::Gauge, {}}}));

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

  // The library's own interface lists its families, then the vectors with
  // series in registration order.
  EXPECT_THAT(Names(registry.Library().Collect()), ElementsAre("m_total", "z_vec"));
}

TEST(Registry, NamesAreOneFamilyEachWhoeverRegistersThem) {
  MetricsRegistry registry;
  ASSERT_TRUE(GaugeVec::Register(registry, "taken_vec", "h", {"x"}));
  prometheus::BuildCounter().Name("taken_total").Help("h").Register(registry.Library());

  const auto again = GaugeVec::Register(registry, "taken_vec", "h", {"y"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Family name already exists");
  const auto over_library = GaugeVec::Register(registry, "taken_total", "h", {"x"});
  ASSERT_FALSE(over_library);
  EXPECT_EQ(over_library.error().message, "Family name already exists with different type");
  EXPECT_THROW(prometheus::BuildGauge().Name("taken_vec").Help("h").Register(registry.Library()),
               std::invalid_argument);
  EXPECT_THROW(prometheus::BuildCounter().Name("taken_vec").Help("h").Register(registry.Library()),
               std::invalid_argument);

  const auto bad_name = GaugeVec::Register(registry, "bad name", "h", {"x"});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "Invalid metric name");
  const auto bad_label = GaugeVec::Register(registry, "fine", "h", {"x", "bad-label"});
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message, "Invalid label name");
  EXPECT_TRUE(GaugeVec::Register(registry, "fine", "h", {"x"}));  // the refusal kept nothing
}

TEST(Registry, CollectorRepeatingAVectorNameFailsTheScrape) {
  MetricsRegistry registry;
  auto vec = GaugeVec::Register(registry, "dup_vec", "h", {"x"});
  ASSERT_TRUE(vec);
  registry.AddCollector(std::make_shared<FixedCollector>(std::vector<prometheus::MetricFamily>{OneGauge("dup_vec", {}, 1)}));
  // Without series the vector delivers nothing, so nothing clashes yet.
  ASSERT_TRUE(registry.Gather());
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
      const std::string n = std::to_string((i * 7919) % kSeries);
      vec->With({{"name", "n" + n}, {"addr", n}}).Set(i);
      vec->With({{"name", "n0"}, {"addr", "0"}}).Set(-1);
    }
    done = true;
  });
  auto scraper = [&] {
    size_t last = 0;
    int bad = 0;
    while (!done) {
      const auto families = registry.Gather();
      if (!families) return -1;
      if (families->empty()) continue;
      const auto& series = families->front().metric;
      if (series.size() < last) ++bad;
      last = series.size();
      for (size_t i = 1; i < series.size(); ++i) {
        if (!(series[i - 1].label[0].value < series[i].label[0].value)) ++bad;  // addr, then name
      }
      for (const auto& m : series) {
        if (m.gauge.value < -1 || m.gauge.value >= kSeries) ++bad;
      }
    }
    return bad;
  };
  auto a = std::async(std::launch::async, scraper);
  auto b = std::async(std::launch::async, scraper);
  writer.get();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  const auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(families->at(0).metric.size(), static_cast<size_t>(kSeries));
}

}  // namespace
}  // namespace tz61
