/*
 * Fills one registry with a counter, a gauge vector and a custom collector, then gathers it into
 * the families that the format tests compare with their expected output. The registry is built on
 * the first call and shared by later ones, so a changed value here needs the same change in
 * kFixtureText.
 */
#include "support/exposition_fixture.hpp"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "service/metrics/registry.hpp"

namespace tz61::testing {
namespace {

// The families a registry's own vectors cannot hold.
class FixtureCollector final : public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;

    MetricFamily summary{"rpc_seconds", "RPC latency.", MetricType::Summary, {}};
    Series s;
    s.labels = {{"method", "get"}};
    s.sample_count = 1000000;
    s.sample_sum = 12.5;
    s.quantiles = {{0.5, 0.0125}, {0.99, 0.25}};
    summary.series.push_back(s);
    out.push_back(summary);

    MetricFamily hist{"size_bytes", "Sizes.", MetricType::Histogram, {}};
    Series h;
    h.sample_count = 3;
    h.sample_sum = 1536;
    // Bucket counts are cumulative: the 3 at 1024 includes the 1 at 512, and equals sample_count.
    h.buckets = {{1, 512}, {3, 1024}};  // no +Inf bucket: the writer adds it
    hist.series.push_back(h);
    out.push_back(hist);

    MetricFamily untyped{"legacy_value", "Old style.", MetricType::Untyped, {}};
    Series u;
    u.value = -0.5;
    untyped.series.push_back(u);
    out.push_back(untyped);
    return out;
  }
};

MetricsRegistry& FixtureRegistry() {
  static MetricsRegistry registry;
  // The static initializer runs once per process, so repeated calls neither register again nor
  // raise the counter above 3.
  [[maybe_unused]] static const bool filled = [] {
    auto requests = CounterVec::Register(registry, "app_requests_total", "Requests served.", {});
    EXPECT_TRUE(requests);
    requests->With({}).Increment(3);
    auto vec = GaugeVec::Register(registry, "app_temperature", "Temperature with \"quotes\", \\ and\nnew line.",
                                  {"site", "kind"});
    EXPECT_TRUE(vec);
    // Set out of order on purpose of the check: the expected text sorts by kind, then site, so the
    // v series come first and this one follows w.
    vec->With({{"site", "b"}, {"kind", "x"}}).Set(1e6);
    vec->With({{"site", "a\"q\"\\\n"}, {"kind", "y"}}).Set(std::numeric_limits<double>::quiet_NaN());
    vec->With({{"site", "a"}, {"kind", "z"}}).Set(-std::numeric_limits<double>::infinity());
    vec->With({{"site", "a"}, {"kind", "w"}}).Set(std::numeric_limits<double>::infinity());
    vec->With({{"site", "c"}, {"kind", "v"}}).Set(0.0001);
    vec->With({{"site", "d"}, {"kind", "v"}}).Set(2024050101);
    vec->With({{"site", "e"}, {"kind", "v"}}).Set(0.00001234);
    registry.AddCollector(std::make_shared<FixtureCollector>());
    return true;
  }();
  return registry;
}

}  // namespace

std::vector<MetricFamily> FixtureFamilies() {
  auto families = FixtureRegistry().Gather();
  EXPECT_TRUE(families) << families.error().message;
  // EXPECT_TRUE does not end the function, so a failed gather yields an empty list instead of
  // being dereferenced.
  return families ? *families : std::vector<MetricFamily>();
}

}  // namespace tz61::testing
