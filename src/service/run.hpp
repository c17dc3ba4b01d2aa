#pragma once
// Start-up in its fixed order, the wait for an interrupt, the orderly stop.

#include <functional>
#include <memory>
#include <vector>

#include "service/clock.hpp"
#include "service/duration.hpp"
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

// Applies the LogLevel option text. A text that names no level leaves the
// level at info and writes the error line "Failed to set requested log level".
void setLogLevel(Logger& log, std::string_view levelStr);

// The Refresh option text as the loop's interval: the duration syntax, and
// greater than zero, since the loop's ticker cannot run with anything else.
Result<Duration> ParseRefreshInterval(std::string_view text);

// Runs the service; returns the exit status (0 after the orderly stop). Paths
// that end the process at once (fatal lines, option errors) exit directly.
int RunService(int argc, char** argv, const ServiceEnvironment& env);

}  // namespace tz61
