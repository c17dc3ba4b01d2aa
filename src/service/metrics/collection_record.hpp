#pragma once
// What the collection loop tells of its rounds, so that a scrape can show
// whether collection keeps up: the configured interval, how long the last
// completed round took and when it completed. Written by the collection task,
// read by scrapes at any time; each figure is one atomic value. The
// collector beside it serves them:
//
//   tz61_collection_duration_seconds                   the last completed round, 0 before the first
//   tz61_collection_last_completion_timestamp_seconds  its end as Unix time, 0 before the first
//   tz61_collection_interval_seconds                   the refresh interval

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "service/metrics/kept_figures.hpp"
#include "service/metrics/registry.hpp"
#include "service/util/clock.hpp"
#include "service/util/duration.hpp"

namespace tz61 {

class CollectionRecord {
 public:
  void SetInterval(Duration interval) { interval_ns_.store(interval.count(), std::memory_order_relaxed); }

  // A round of every source's Collect ended at `completed` after `took`.
  void RoundCompleted(Duration took, WallTime completed) {
    last_duration_ns_.store(took.count(), std::memory_order_relaxed);
    last_completion_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(completed.time_since_epoch()).count(),
        std::memory_order_release);
  }

  Duration Interval() const { return Duration(interval_ns_.load(std::memory_order_relaxed)); }
  // Zero before the first round has completed.
  Duration LastDuration() const { return Duration(last_duration_ns_.load(std::memory_order_relaxed)); }
  // Nanoseconds since the Unix epoch; zero before the first round has completed.
  int64_t LastCompletionUnixNanos() const { return last_completion_ns_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> interval_ns_{0};
  std::atomic<int64_t> last_duration_ns_{0};
  std::atomic<int64_t> last_completion_ns_{0};
};

// The record's three gauges, read at every scrape (a family whose figure has
// not changed is delivered as the one kept); never fails.
class CollectionCollector final : public KeptCollector {
 public:
  explicit CollectionCollector(std::shared_ptr<const CollectionRecord> record);

  Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override;

 private:
  std::shared_ptr<const CollectionRecord> record_;
  KeptFigures families_;
};

}  // namespace tz61
