/*
 * Turns the loop's atomic nanosecond figures into seconds at each scrape and hands them to the
 * kept families, which reuse what has not moved.
 */
#include "service/metrics/collection_record.hpp"

#include <optional>
#include <utility>

namespace tz61 {
namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CollectionCollector::CollectionCollector(std::shared_ptr<const CollectionRecord> record)
    : record_(std::move(record)),
      families_({
          {"tz61_collection_duration_seconds",
           "How long the last completed round of collection took, all sources, in seconds."},
          {"tz61_collection_last_completion_timestamp_seconds",
           "Unix time at which the last round of collection completed, 0 before the first."},
          {"tz61_collection_interval_seconds", "The configured refresh interval in seconds."},
      }) {}

Result<void> CollectionCollector::CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const {
  // Paired with families_ by position alone, so both lists must keep the same order. The loads are
  // separate, so a scrape during RoundCompleted can show one round's duration beside another's
  // completion time.
  const std::optional<double> values[] = {
      Seconds(record_->LastDuration()),
      static_cast<double>(record_->LastCompletionUnixNanos()) / 1e9,
      Seconds(record_->Interval()),
  };
  families_.Deliver(values, out);
  return {};
}

}  // namespace tz61
