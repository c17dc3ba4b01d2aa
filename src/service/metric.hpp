#pragma once
// The interface of a metric source: an object that owns a group of gauges
// and knows how to refresh them.

#include "service/metrics/registry.hpp"
#include "service/util/result.hpp"

namespace tz61 {

class Metric {
 public:
  virtual ~Metric() = default;
  // Refreshes the source's gauges from the outside world. Called only by the
  // collection loop, never beside itself; reports nothing: failures are
  // logged and turned into gauge values. Must return within a bounded time.
  virtual void Collect() = 0;
  // Creates the source's gauge vectors and registers them. Called once, at
  // start-up, before the loop starts. A refusal is a programming error: the
  // caller ends the process with status 2.
  virtual Result<void> Register(MetricsRegistry& registry) = 0;
};

}  // namespace tz61
