#pragma once
// The process-wide default registry: the metric library's own Registry (for
// the program's gauge vectors and the handler's counters) plus the list of
// further collectors (process and run-time statistics). The endpoint gathers
// it at every scrape.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "service/result.hpp"

namespace tz61 {

// --- Interface ---

// A map from label name to label value that picks one series of a vector.
using LabelSet = std::map<std::string, std::string>;

// Something that delivers metric families at scrape time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<std::vector<prometheus::MetricFamily>> Collect() const = 0;
};

// Thread-safe: registration happens at start-up, gathering at any time.
class MetricsRegistry {
 public:
  MetricsRegistry();

  // The metric library's registry, in the mode that refuses a second
  // registration of a name (prometheus::Registry::InsertBehavior::Throw).
  prometheus::Registry& Library() { return *library_; }

  void AddCollector(std::shared_ptr<const Collector> collector);

  // Every collector's families: families without series dropped, the rest
  // ordered by name, each family's series ordered by their label values
  // (labels in name order). Fails when a collector fails or when two
  // collectors deliver a family of the same name.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  std::shared_ptr<prometheus::Registry> library_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// The registry that start-up fills and the endpoint serves.
MetricsRegistry& DefaultRegistry();

// A gauge vector: a named family of gauges with a help text and a fixed,
// ordered list of label names. With() makes a series on first use; series are
// never removed. Thread-safe as the library's Family and Gauge are.
class GaugeVec {
 public:
  // Creates the vector and registers it at once; fails with the registry's
  // text when the name or a label name is refused.
  static Result<GaugeVec> Register(MetricsRegistry& registry, const std::string& name, const std::string& help,
                                   std::vector<std::string> label_names);

  GaugeVec() = default;
  // The gauge of a label set; the set's keys should be exactly the vector's
  // label names (a missing one counts as the empty value, extra ones are
  // ignored).
  prometheus::Gauge& With(const LabelSet& labels) const;
  const std::vector<std::string>& LabelNames() const { return label_names_; }

 private:
  prometheus::Family<prometheus::Gauge>* family_ = nullptr;
  std::vector<std::string> label_names_;
};

}  // namespace tz61
