#include "service/metrics/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include <prometheus/check_names.h>

namespace tz61 {
namespace detail {

// One gauge vector: its library family and the index of the series made.
struct GaugeVecState {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;   // as declared
  std::vector<std::string> sorted_names;  // distinct, in name order: the order of a key
  prometheus::Family<prometheus::Gauge>* family = nullptr;

  mutable std::mutex mutex;
  // Label values in the order of sorted_names -> the series' gauge. The map's
  // order is the order a scrape delivers the series in.
  std::map<std::vector<std::string>, prometheus::Gauge*> series;

  // The family with every series' current value; nothing without series.
  void AppendTo(std::vector<prometheus::MetricFamily>& out) const {
    std::lock_guard lock(mutex);
    if (series.empty()) return;
    prometheus::MetricFamily& family_out = out.emplace_back();
    family_out.name = name;
    family_out.help = help;
    family_out.type = prometheus::MetricType::Gauge;
    family_out.metric.resize(series.size());
    auto metric = family_out.metric.begin();
    for (const auto& [values, gauge] : series) {
      metric->label.resize(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        metric->label[i].name = sorted_names[i];
        metric->label[i].value = values[i];
      }
      metric->gauge.value = gauge->Value();
      ++metric;
    }
  }
};

// The vectors of one registry, in registration order.
struct GaugeVecList {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<const GaugeVecState>> vectors;

  void Add(std::shared_ptr<const GaugeVecState> vec) {
    std::lock_guard lock(mutex);
    vectors.push_back(std::move(vec));
  }
  void AppendTo(std::vector<prometheus::MetricFamily>& out) const {
    std::vector<std::shared_ptr<const GaugeVecState>> copy;
    {
      std::lock_guard lock(mutex);
      copy = vectors;
    }
    for (const auto& vec : copy) vec->AppendTo(out);
  }
};

}  // namespace detail

namespace {

// The registry Library() returns: its Collect adds the gauge vectors, so that
// a caller of the library's own interface sees every family.
class LibraryRegistry final : public prometheus::Registry {
 public:
  explicit LibraryRegistry(std::shared_ptr<const detail::GaugeVecList> vectors)
      : prometheus::Registry(InsertBehavior::Throw), vectors_(std::move(vectors)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> all = prometheus::Registry::Collect();
    vectors_->AppendTo(all);
    return all;
  }

 private:
  std::shared_ptr<const detail::GaugeVecList> vectors_;
};

bool LabelLess(const prometheus::ClientMetric::Label& a, const prometheus::ClientMetric::Label& b) {
  return a.name < b.name;
}

// Label values compared label by label (labels in name order), then the
// number of labels.
bool SeriesLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  const size_t n = std::min(a.label.size(), b.label.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  return a.label.size() < b.label.size();
}

// The series of one family in the order of their label values. The library
// and the collectors mostly deliver labels in name order already, and few
// series out of order: check before sorting.
void SortSeries(prometheus::MetricFamily& family) {
  for (auto& metric : family.metric) {
    if (!std::is_sorted(metric.label.begin(), metric.label.end(), LabelLess)) {
      std::sort(metric.label.begin(), metric.label.end(), LabelLess);
    }
  }
  if (!std::is_sorted(family.metric.begin(), family.metric.end(), SeriesLess)) {
    std::stable_sort(family.metric.begin(), family.metric.end(), SeriesLess);
  }
}

}  // namespace

MetricsRegistry::MetricsRegistry()
    : vectors_(std::make_shared<detail::GaugeVecList>()),
      storage_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)),
      library_(std::make_shared<LibraryRegistry>(vectors_)) {}

void MetricsRegistry::AddCollector(std::shared_ptr<const Collector> collector) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collector));
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  // The library's own families (not the vectors), then the collectors'; both
  // need their series sorted. The vectors' families come sorted.
  std::vector<prometheus::MetricFamily> all = library_->prometheus::Registry::Collect();
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    collectors = collectors_;
  }
  for (const auto& collector : collectors) {
    auto families = collector->Collect();
    if (!families) return tl::unexpected(families.error());
    for (auto& f : *families) all.push_back(std::move(f));
  }
  std::erase_if(all, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  for (auto& family : all) SortSeries(family);
  vectors_->AppendTo(all);

  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].name == all[i - 1].name) {
      return Fail("collected metric family \"" + all[i].name + "\" was delivered twice");
    }
  }
  return all;
}

MetricsRegistry& DefaultRegistry() {
  static MetricsRegistry registry;
  return registry;
}

Result<GaugeVec> GaugeVec::Register(MetricsRegistry& registry, const std::string& name, const std::string& help,
                                    std::vector<std::string> label_names) {
  for (const auto& label : label_names) {
    if (!prometheus::CheckLabelName(label)) {
      return Fail("Invalid label name");
    }
  }
  auto state = std::make_shared<detail::GaugeVecState>();
  try {
    // The library checks the name and keeps it from now on; the empty family
    // never shows in its Collect.
    prometheus::BuildGauge().Name(name).Help(help).Register(registry.Library());
    state->family = &prometheus::BuildGauge().Name(name).Help(help).Register(*registry.storage_);
  } catch (const std::invalid_argument& e) {
    return Fail(e.what());
  }
  state->name = name;
  state->help = help;
  state->sorted_names = label_names;
  std::sort(state->sorted_names.begin(), state->sorted_names.end());
  state->sorted_names.erase(std::unique(state->sorted_names.begin(), state->sorted_names.end()),
                            state->sorted_names.end());
  state->label_names = std::move(label_names);
  registry.vectors_->Add(state);
  GaugeVec vec;
  vec.state_ = std::move(state);
  return vec;
}

prometheus::Gauge& GaugeVec::With(const LabelSet& labels) const {
  detail::GaugeVecState& state = *state_;
  std::vector<std::string> key;
  key.reserve(state.sorted_names.size());
  for (const auto& name : state.sorted_names) {
    const auto it = labels.find(name);
    key.push_back(it == labels.end() ? std::string() : it->second);
  }
  std::lock_guard lock(state.mutex);
  const auto found = state.series.find(key);
  if (found != state.series.end()) return *found->second;
  prometheus::Labels fixed;
  for (size_t i = 0; i < key.size(); ++i) fixed.emplace(state.sorted_names[i], key[i]);
  prometheus::Gauge& gauge = state.family->Add(fixed);
  state.series.emplace(std::move(key), &gauge);
  return gauge;
}

const std::vector<std::string>& GaugeVec::LabelNames() const {
  static const std::vector<std::string> none;
  return state_ ? state_->label_names : none;
}

}  // namespace tz61
