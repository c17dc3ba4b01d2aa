#include "service/metrics/collectors.hpp"

#include <memory>

#include "service/metrics/process_collector.hpp"
#include "service/metrics/runtime_collector.hpp"

namespace tz61 {

void AddStandardCollectors(MetricsRegistry& registry) {
  registry.AddCollector(std::make_shared<ProcessCollector>());
  registry.AddCollector(std::make_shared<RuntimeCollector>());
}

}  // namespace tz61
