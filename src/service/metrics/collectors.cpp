/*
 * Registers the process and run-time collectors unconditionally, and the collection's own only
 * when a record is given.
 */
#include "service/metrics/collectors.hpp"

#include <memory>
#include <utility>

#include "service/metrics/process_collector.hpp"
#include "service/metrics/runtime_collector.hpp"

namespace tz61 {

void AddStandardCollectors(MetricsRegistry& registry, std::shared_ptr<const CollectionRecord> collection) {
  registry.AddCollector(std::make_shared<ProcessCollector>());
  registry.AddCollector(std::make_shared<RuntimeCollector>());
  // CollectKept dereferences the record unchecked, so a null one must stop here.
  if (collection) registry.AddCollector(std::make_shared<CollectionCollector>(std::move(collection)));
}

}  // namespace tz61
