#include "service/metrics/registry.hpp"

#include <algorithm>
#include <bit>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tz61 {
namespace {

bool IsLetterOr(char c, std::string_view others) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || others.find(c) != std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A letter or one of `others` first, then also digits; never beginning with
// "__", which Prometheus keeps for itself.
bool IsName(std::string_view name, std::string_view others) {
  // With `others` "_:" the name ":up" passes, with "_" it does not; "_up" passes both and "__up"
  // neither.
  if (name.empty() || name.starts_with("__") || !IsLetterOr(name.front(), others)) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return IsLetterOr(c, others) || IsDigit(c); });
}

bool IsMetricName(std::string_view name) { return IsName(name, "_:"); }

bool IsLabelName(std::string_view name) { return IsName(name, "_"); }

bool LabelLess(const Label& a, const Label& b) { return a.name < b.name; }

// Label values compared label by label (labels in name order), then the
// number of labels.
bool SeriesLess(const Series& a, const Series& b) {
  // Values are compared by position, so both label lists must already be in name order. {"a"}
  // comes before {"a", "b"}, since the shared part is equal and the first is shorter.
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

// Labels in name order and series in the order of their label values.
bool IsSorted(const MetricFamily& family) {
  for (const auto& series : family.series) {
    if (!std::is_sorted(series.labels.begin(), series.labels.end(), LabelLess)) return false;
  }
  return std::is_sorted(family.series.begin(), family.series.end(), SeriesLess);
}

// A collector's series in the order of their label values. Collectors mostly
// deliver labels in name order already, and few series out of order: check
// before sorting.
void SortSeries(MetricFamily& family) {
  // The labels have to be put in order first, because SeriesLess relies on it when the series are
  // sorted below.
  for (auto& series : family.series) {
    if (!std::is_sorted(series.labels.begin(), series.labels.end(), LabelLess)) {
      std::sort(series.labels.begin(), series.labels.end(), LabelLess);
    }
  }
  if (!std::is_sorted(family.series.begin(), family.series.end(), SeriesLess)) {
    std::stable_sort(family.series.begin(), family.series.end(), SeriesLess);
  }
}

}  // namespace

namespace detail {

double Cell::Value() const { return value_.load(std::memory_order_relaxed); }

// The value is stored before the generation is bumped (release), so a reader
// that sees the new generation (acquire) sees the new value too.
void Cell::Store(double value) {
  // The exchange returns exactly the value this call replaced, so concurrent stores each compare
  // against their own predecessor.
  const double old = value_.exchange(value, std::memory_order_relaxed);
  if (std::bit_cast<uint64_t>(old) != std::bit_cast<uint64_t>(value)) {
    generation_->fetch_add(1, std::memory_order_release);
  }
}

void Cell::Add(double amount) {
  double old = value_.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the sum is made afresh from the current value and no
  // concurrent addition is lost. After the loop `old` is the value that was replaced.
  while (!value_.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) {
  }
  // Adding 0 bumps nothing, nor does an amount lost in rounding: 2^53 + 1 gives 2^53 again as a
  // double.
  if (std::bit_cast<uint64_t>(old) != std::bit_cast<uint64_t>(old + amount)) {
    generation_->fetch_add(1, std::memory_order_release);
  }
}

// What the registry keeps of one of its own families.
class OwnFamily {
 public:
  OwnFamily(std::string name, std::string help, MetricType type, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), type_(type), label_names_(std::move(label_names)) {
    // Names declared as {"b", "a", "b"} stay so in `label_names_` but become {"a", "b"} here, so a
    // repeated name yields one label per series.
    sorted_names_ = label_names_;
    std::sort(sorted_names_.begin(), sorted_names_.end());
    sorted_names_.erase(std::unique(sorted_names_.begin(), sorted_names_.end()), sorted_names_.end());
  }
  virtual ~OwnFamily() = default;
  OwnFamily(const OwnFamily&) = delete;
  OwnFamily& operator=(const OwnFamily&) = delete;

  const std::string& Name() const { return name_; }
  MetricType Type() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The family with every series' current value.
  virtual MetricFamily Read() const = 0;

 protected:
  // The values of a label set in the order of the sorted names: the key of
  // its series, and so the order a scrape delivers the series in.
  std::vector<std::string> Key(const LabelSet& labels) const {
    // For the sorted names a and b, the set {b: "1"} gives {"", "1"}, the same key, and so the
    // same series, as {a: "", b: "1"}.
    std::vector<std::string> key;
    key.reserve(sorted_names_.size());
    for (const auto& name : sorted_names_) {
      const auto it = labels.find(name);
      key.push_back(it == labels.end() ? std::string() : it->second);
    }
    return key;
  }

  const std::string& Help() const { return help_; }
  const std::vector<std::string>& SortedNames() const { return sorted_names_; }

  // Every cell of the family points at this counter, so it must stay at one address for as long as
  // the cells live.
  std::atomic<uint64_t> generation_{0};

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> label_names_;   // as declared
  std::vector<std::string> sorted_names_;  // distinct, in name order
};

// Maps each key to a cell of its own on the heap. Later insertions do not move a cell, which keeps
// the references With hands out valid.
template <class T>
class VecFamily final : public OwnFamily {
 public:
  using OwnFamily::OwnFamily;

  T& With(const LabelSet& labels) {
    std::vector<std::string> key = Key(labels);
    // Lookup and insertion share one lock, so two threads asking for the same new label set get
    // the same cell.
    std::lock_guard lock(mutex_);
    const auto found = series_.find(key);
    if (found != series_.end()) return *found->second;
    // The constructor of T is private and befriends this class, not std::make_unique, hence the
    // plain new.
    std::unique_ptr<T> cell(new T(generation_));
    T& made = *cell;
    series_.emplace(std::move(key), std::move(cell));
    // A new series changes the output even while its value is still 0. This bump also lifts the
    // family from generation 0, without which Scrape would leave it out.
    generation_.fetch_add(1, std::memory_order_release);
    return made;
  }

  MetricFamily Read() const override {
    const std::vector<std::string>& names = SortedNames();
    MetricFamily family;
    family.name = Name();
    family.help = Help();
    family.type = Type();
    // The lock keeps series from being added during the walk; values may still change, as cells
    // are written without it.
    std::lock_guard lock(mutex_);
    family.series.reserve(series_.size());
    // The map iterates in key order, which is the order SeriesLess defines, so nothing needs
    // sorting here.
    for (const auto& [values, cell] : series_) {
      Series& series = family.series.emplace_back();
      series.labels.reserve(values.size());
      for (size_t i = 0; i < values.size(); ++i) series.labels.push_back(Label{names[i], values[i]});
      series.value = cell->Value();
    }
    return family;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

}  // namespace detail

void Gauge::Set(double value) { Store(value); }

void Gauge::Increment(double amount) { Add(amount); }

void Gauge::Decrement(double amount) { Add(-amount); }

void Counter::Increment(double amount) {
  if (amount < 0) return;
  Add(amount);
}

template <class T>
Result<MetricVec<T>> MetricVec<T>::Register(MetricsRegistry& registry, const std::string& name, const std::string& help,
                                            std::vector<std::string> label_names) {
  for (const auto& label : label_names) {
    if (!IsLabelName(label)) return Fail("Invalid label name");
  }
  constexpr MetricType kType = std::is_same_v<T, Counter> ? MetricType::Counter : MetricType::Gauge;
  auto family = std::make_shared<detail::VecFamily<T>>(name, help, kType, std::move(label_names));
  if (auto added = registry.Add(family); !added) return Forward(added);
  MetricVec vec;
  vec.family_ = std::move(family);
  return vec;
}

template <class T>
T& MetricVec<T>::With(const LabelSet& labels) const {
  // Needs a registered vector: a default-made one has no family to dereference.
  return family_->With(labels);
}

template <class T>
const std::vector<std::string>& MetricVec<T>::LabelNames() const {
  // Gives a vector without a family something lasting to return a reference to.
  static const std::vector<std::string> none;
  return family_ ? family_->LabelNames() : none;
}

template <class T>
uint64_t MetricVec<T>::Generation() const {
  return family_ ? family_->Generation() : 0;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations made here.
template class MetricVec<Gauge>;
template class MetricVec<Counter>;

Result<std::vector<MetricFamily>> KeptCollector::Collect() const {
  std::vector<std::shared_ptr<const MetricFamily>> kept;
  if (auto done = CollectKept(kept); !done) return Forward(done);
  std::vector<MetricFamily> families;
  families.reserve(kept.size());
  for (const auto& family : kept) families.push_back(*family);
  return families;
}

MetricsRegistry::MetricsRegistry() : members_(std::make_shared<const Members>()) {}

MetricsRegistry::~MetricsRegistry() = default;

Result<void> MetricsRegistry::Add(std::shared_ptr<const detail::OwnFamily> family) {
  std::lock_guard lock(mutex_);
  const auto& by_name = members_->by_name;
  const auto at =
      std::lower_bound(by_name.begin(), by_name.end(), family->Name(),
                       [](const detail::OwnFamily* f, const std::string& name) { return f->Name() < name; });
  if (at != by_name.end() && (*at)->Name() == family->Name()) {
    return Fail((*at)->Type() != family->Type() ? "Family name already exists with different type"
                                                : "Family name already exists");
  }
  if (!IsMetricName(family->Name())) return Fail("Invalid metric name");
  auto members = std::make_shared<Members>(*members_);
  members->by_name.insert(members->by_name.begin() + (at - by_name.begin()), family.get());
  members_ = std::move(members);
  families_.push_back(std::move(family));
  return {};
}

void MetricsRegistry::AddCollector(std::shared_ptr<const Collector> collector) {
  std::lock_guard lock(mutex_);
  auto members = std::make_shared<Members>(*members_);
  members->kept.push_back(dynamic_cast<const KeptCollector*>(collector.get()));
  members->collectors.push_back(std::move(collector));
  members_ = std::move(members);
}

std::vector<std::string> MetricsRegistry::FamilyNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(families_.size());
  for (const auto& family : families_) names.push_back(family->Name());
  return names;
}

const std::string& OwnFamilyHandle::Name() const { return family_->Name(); }

MetricFamily OwnFamilyHandle::Read() const { return family_->Read(); }

// The collectors' families are gathered into buffers kept per thread and
// ordered through an index, so that a scrape whose collectors keep their
// families allocates nothing but the vector it returns.
Result<std::vector<ScrapedFamily>> MetricsRegistry::Scrape() const {
  // Families and collectors are never removed, so the members stay valid
  // while this snapshot of them is held.
  std::shared_ptr<const Members> members;
  {
    std::lock_guard lock(mutex_);
    members = members_;
  }
  thread_local std::vector<std::shared_ptr<const MetricFamily>> kept;
  std::vector<MetricFamily> collected;
  kept.clear();
  const auto done = [&]() -> Result<void> {
    for (size_t i = 0; i < members->collectors.size(); ++i) {
      if (const KeptCollector* keeper = members->kept[i]) {
        if (auto result = keeper->CollectKept(kept); !result) return result;
        continue;
      }
      auto families = members->collectors[i]->Collect();
      if (!families) return Forward(families);
      for (auto& f : *families) collected.push_back(std::move(f));
    }
    return {};
  }();
  if (!done) {
    kept.clear();
    return Forward(done);
  }

  // The collectors' families with series, by name; those of one name in the
  // order delivered (the kept ones first), so that the duplicate check below
  // sees them side by side.
  struct Entry {
    const std::string* name;
    size_t index;  // into `kept`, then into `collected` from kept.size() on
  };
  thread_local std::vector<Entry> order;
  order.clear();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]->series.empty()) continue;
    if (!IsSorted(*kept[i])) {
      auto sorted = std::make_shared<MetricFamily>(*kept[i]);
      SortSeries(*sorted);
      kept[i] = std::move(sorted);
    }
    order.push_back(Entry{&kept[i]->name, i});
  }
  for (size_t i = 0; i < collected.size(); ++i) {
    if (collected[i].series.empty()) continue;
    SortSeries(collected[i]);
    order.push_back(Entry{&collected[i].name, kept.size() + i});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    const int by_name = a.name->compare(*b.name);
    return by_name != 0 ? by_name < 0 : a.index < b.index;
  });

  // The own families come in name order with their series sorted: merge. A
  // generation of 0 means no series yet (making one bumps it).
  std::vector<ScrapedFamily> all;
  all.reserve(members->by_name.size() + order.size());
  auto next = order.begin();
  const auto take_collected = [&] {
    ScrapedFamily& family = all.emplace_back();
    if (next->index < kept.size()) {
      family.kept = std::move(kept[next->index]);
    } else {
      family.collected = std::move(collected[next->index - kept.size()]);
    }
    ++next;
  };
  for (const detail::OwnFamily* family : members->by_name) {
    while (next != order.end() && *next->name < family->Name()) take_collected();
    if (const uint64_t generation = family->Generation(); generation != 0) {
      all.emplace_back().own = OwnFamilyHandle(family, generation);
    }
  }
  while (next != order.end()) take_collected();
  kept.clear();

  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].Name() == all[i - 1].Name()) {
      return Fail("collected metric family \"" + all[i].Name() + "\" was delivered twice");
    }
  }
  return all;
}

Result<std::vector<MetricFamily>> MetricsRegistry::Gather() const {
  auto scraped = Scrape();
  if (!scraped) return Forward(scraped);
  std::vector<MetricFamily> all;
  all.reserve(scraped->size());
  for (auto& family : *scraped) {
    if (family.own) {
      all.push_back(family.own->Read());
    } else if (family.kept) {
      all.push_back(*family.kept);
    } else {
      all.push_back(std::move(family.collected));
    }
  }
  return all;
}

MetricsRegistry& DefaultRegistry() {
  // Made on the first call, which C++ guarantees to happen once even when several threads arrive
  // together.
  static MetricsRegistry registry;
  return registry;
}

}  // namespace tz61
