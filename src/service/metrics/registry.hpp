#pragma once
// The process-wide default registry: the metric library's own Registry (for
// the program's gauge vectors and the handler's counters) plus the list of
// further collectors (process and run-time statistics). The endpoint gathers
// it at every scrape.
//
// A gauge vector's gauges live in a library Family<Gauge> of a second library
// registry; the vector keeps its own index of them, sorted by label values,
// from which a scrape reads them without the library's copying and without a
// sort. The registry that Library() returns holds an empty family of the same
// name, so that the library refuses the name to anyone else.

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

#include "service/util/result.hpp"

namespace tz61 {

namespace detail {
struct GaugeVecState;
struct GaugeVecList;
}  // namespace detail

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
  // Its Collect lists the gauge vectors too, after its own families, in the
  // order they were registered.
  prometheus::Registry& Library() { return *library_; }

  void AddCollector(std::shared_ptr<const Collector> collector);

  // Every collector's families: families without series dropped, the rest
  // ordered by name, each family's series ordered by their label values
  // (labels in name order). Fails when a collector fails or when two
  // collectors deliver a family of the same name.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  friend class GaugeVec;

  std::shared_ptr<detail::GaugeVecList> vectors_;
  std::shared_ptr<prometheus::Registry> storage_;  // the gauge vectors' families
  std::shared_ptr<prometheus::Registry> library_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// The registry that start-up fills and the endpoint serves.
MetricsRegistry& DefaultRegistry();

// A gauge vector: a named family of gauges with a help text and a fixed,
// ordered list of label names. With() makes a series on first use; series are
// never removed. Thread-safe: With() may run while a scrape gathers. Copies
// share the series.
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
  const std::vector<std::string>& LabelNames() const;

 private:
  std::shared_ptr<detail::GaugeVecState> state_;
};

}  // namespace tz61
