/*
 * Checks that the gauges about the collection loop follow a shared record. The first test writes
 * to the record after the collector is built and compares all the collected figures as one map, so
 * a missing or extra family fails too. The second counts the families by prefix in a registry's
 * gathered output.
 */
#include "service/metrics/collection_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "service/metrics/collectors.hpp"

namespace tz61 {
namespace {

// Flattens the families to name and value, checking on the way that each is a gauge with help text
// and one unlabelled series.
std::map<std::string, double> Values(const Collector& collector) {
  auto families = collector.Collect();
  EXPECT_TRUE(families);
  std::map<std::string, double> out;
  for (const auto& f : *families) {
    EXPECT_FALSE(f.help.empty()) << f.name;
    EXPECT_EQ(f.type, MetricType::Gauge) << f.name;
    EXPECT_EQ(f.series.size(), 1u) << f.name;
    EXPECT_TRUE(f.series.at(0).labels.empty()) << f.name;
    out[f.name] = f.series.at(0).value;
  }
  return out;
}

TEST(CollectionCollector, FollowsTheLoopsRecord) {
  auto record = std::make_shared<CollectionRecord>();
  record->SetInterval(std::chrono::seconds(90));
  const CollectionCollector collector(record);
  const std::map<std::string, double> before = {{"tz61_collection_duration_seconds", 0},
                                                {"tz61_collection_interval_seconds", 90},
                                                {"tz61_collection_last_completion_timestamp_seconds", 0}};
  EXPECT_EQ(Values(collector), before);

  // 12500 ms must come out as 12.5 s; both figures are exact in a double, so plain equality holds.
  record->RoundCompleted(std::chrono::milliseconds(12500), WallTime(std::chrono::seconds(1'800'000'123)));
  const std::map<std::string, double> after = {{"tz61_collection_duration_seconds", 12.5},
                                               {"tz61_collection_interval_seconds", 90},
                                               {"tz61_collection_last_completion_timestamp_seconds", 1'800'000'123}};
  EXPECT_EQ(Values(collector), after);
}

// The standard collectors serve the freshness only when the loop's record is given.
TEST(CollectionCollector, AmongTheStandardCollectorsWithARecord) {
  const auto served = [](std::shared_ptr<const CollectionRecord> record) {
    MetricsRegistry registry;
    AddStandardCollectors(registry, std::move(record));
    size_t count = 0;
    const auto families = registry.Gather();
    EXPECT_TRUE(families);
    for (const auto& family : *families) {
      if (family.name.starts_with("tz61_collection_")) ++count;
    }
    return count;
  };
  EXPECT_EQ(served(nullptr), 0u);
  // A record with no completed round still yields all three, since its gauges then stand at a
  // value rather than lacking a series.
  EXPECT_EQ(served(std::make_shared<CollectionRecord>()), 3u);
}

}  // namespace
}  // namespace tz61
