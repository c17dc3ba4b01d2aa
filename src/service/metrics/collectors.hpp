#pragma once
// The collectors every process serves besides the program's own gauges: the
// standard process metrics read from /proc and the run-time statistics.

#include <memory>

#include "service/metrics/collection_record.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// Adds the process collector and the run-time statistics collector, which
// also shows the freshness of the collection when given the loop's record.
void AddStandardCollectors(MetricsRegistry& registry, std::shared_ptr<const CollectionRecord> collection = nullptr);

}  // namespace tz61
