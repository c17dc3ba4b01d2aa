#pragma once
// The collectors every process serves besides the program's own gauges: the
// standard process metrics read from /proc, the run-time statistics and the
// freshness of the collection.

#include <memory>

#include "service/metrics/collection_record.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// Adds the process collector and the run-time statistics collector, and
// the collection's freshness when given the loop's record.
void AddStandardCollectors(MetricsRegistry& registry, std::shared_ptr<const CollectionRecord> collection = nullptr);

}  // namespace tz61
