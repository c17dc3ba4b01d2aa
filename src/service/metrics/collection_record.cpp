#include "service/metrics/collection_record.hpp"

namespace tz61 {
namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Result<std::vector<MetricFamily>> CollectionCollector::Collect() const {
  std::vector<MetricFamily> out;
  out.reserve(3);
  out.push_back(SingleSeriesFamily("tz61_collection_duration_seconds",
                                   "How long the last completed round of collection took, all sources, in seconds.",
                                   MetricType::Gauge, Seconds(record_->LastDuration())));
  out.push_back(SingleSeriesFamily("tz61_collection_last_completion_timestamp_seconds",
                                   "Unix time at which the last round of collection completed, 0 before the first.",
                                   MetricType::Gauge, static_cast<double>(record_->LastCompletionUnixNanos()) / 1e9));
  out.push_back(SingleSeriesFamily("tz61_collection_interval_seconds", "The configured refresh interval in seconds.",
                                   MetricType::Gauge, Seconds(record_->Interval())));
  return out;
}

}  // namespace tz61
