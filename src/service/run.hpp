#pragma once
// Start-up in its fixed order, the wait for an interrupt, the orderly stop.

#include <functional>
#include <memory>
#include <vector>

#include "service/clock.hpp"
#include "service/log.hpp"
#include "service/metric.hpp"
#include "service/registry.hpp"

namespace tz61 {

// --- Interface ---

using MetricFactory = std::function<std::vector<std::unique_ptr<Metric>>()>;

// What start-up works with; Default() is the real process's.
struct ServiceEnvironment {
  MetricFactory make_metrics;
  Logger* logger = nullptr;
  MetricsRegistry* registry = nullptr;
  const Clock* clock = nullptr;

  static ServiceEnvironment Default(MetricFactory make_metrics);
};

// Runs the service; returns the exit status (0 after the orderly stop). Paths
// that end the process at once (fatal lines, option errors) exit directly.
int RunService(int argc, char** argv, const ServiceEnvironment& env);

}  // namespace tz61
