/*
 * Merges the families of the metric library's registry and of the added collectors into one list
 * with a repeatable order, and hands out labelled gauges. A GaugeVec puts its family into the
 * library's registry and keeps only a pointer to it, so the registry must outlive the vector. The
 * mutex guards just the collector list.
 */
#include "service/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include <prometheus/check_names.h>

namespace tz61 {
namespace {

// The series of one family in the order of their label values, compared label
// by label (labels are already in name order).
void SortSeries(prometheus::MetricFamily& family) {
  // Labels are sorted first because the comparison below pairs them by position and looks at
  // values only.
  for (auto& metric : family.metric) {
    std::sort(metric.label.begin(), metric.label.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  std::stable_sort(family.metric.begin(), family.metric.end(), [](const auto& a, const auto& b) {
    const size_t n = std::min(a.label.size(), b.label.size());
    for (size_t i = 0; i < n; ++i) {
      if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
    }
    return a.label.size() < b.label.size();
  });
}

}  // namespace

MetricsRegistry::MetricsRegistry()
    : library_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {}

void MetricsRegistry::AddCollector(std::shared_ptr<const Collector> collector) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collector));
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<prometheus::MetricFamily> all = library_->Collect();
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy so that no collector runs under the lock; the shared pointers keep the
    // collectors alive meanwhile.
    collectors = collectors_;
  }
  for (const auto& collector : collectors) {
    auto families = collector->Collect();
    if (!families) return tl::unexpected(families.error());
    for (auto& f : *families) all.push_back(std::move(f));
  }
  // Runs before the duplicate check, so a family without series cannot clash with a filled one of
  // the same name.
  std::erase_if(all, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // After the sort, equal names are neighbours, so comparing adjacent pairs finds every duplicate.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].name == all[i - 1].name) {
      return Fail("collected metric family \"" + all[i].name + "\" was delivered twice");
    }
  }
  for (auto& family : all) SortSeries(family);
  return all;
}

MetricsRegistry& DefaultRegistry() {
  static MetricsRegistry registry;
  return registry;
}

Result<GaugeVec> GaugeVec::Register(MetricsRegistry& registry, const std::string& name, const std::string& help,
                                    std::vector<std::string> label_names) {
  // Checked before the family is built, so a refused label leaves nothing registered.
  for (const auto& label : label_names) {
    if (!prometheus::CheckLabelName(label)) {
      return Fail("Invalid label name");
    }
  }
  GaugeVec vec;
  try {
    vec.family_ = &prometheus::BuildGauge().Name(name).Help(help).Register(registry.Library());
  } catch (const std::invalid_argument& e) {
    return Fail(e.what());
  }
  vec.label_names_ = std::move(label_names);
  return vec;
}

// Needs a vector made by Register, as a default one has a null family. A missing label and an
// empty value pick the same series, and asking again for the same labels returns the existing
// gauge.
prometheus::Gauge& GaugeVec::With(const LabelSet& labels) const {
  prometheus::Labels fixed;
  for (const auto& name : label_names_) {
    const auto it = labels.find(name);
    fixed[name] = it == labels.end() ? std::string() : it->second;
  }
  return family_->Add(fixed);
}

}  // namespace tz61
