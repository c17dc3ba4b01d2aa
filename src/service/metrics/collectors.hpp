#pragma once
// The collectors every process serves besides the program's own gauges: the
// standard process metrics read from /proc and the run-time statistics.

#include "service/metrics/registry.hpp"

namespace tz61 {

// Adds the process collector and the run-time statistics collector.
void AddStandardCollectors(MetricsRegistry& registry);

}  // namespace tz61
