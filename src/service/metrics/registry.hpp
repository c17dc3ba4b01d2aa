#pragma once
// The metrics registry: the program's own families (gauge and counter
// vectors, registered at start-up) and the collectors that deliver further
// families at scrape time (process and run-time statistics). The endpoint
// gathers it at every scrape.
//
// Each own family counts its changes in a generation, so that a reader can
// tell cheaply whether anything in it changed since it last looked: Scrape
// hands out the own families with their generations and reads their series
// only when asked, so that a scrape can reuse what it wrote of a family that
// has not changed.
//
// The generation rule, which whoever keeps what it wrote of a family relies
// on (http/page_cache):
// - What moves it: a new series (the first With of a label set), and a change
//   of a series' value, compared bit for bit (a Set of the same value does
//   not; 0 to -0 and a NaN from a number do). Nothing else: names, help and
//   label names are fixed at registration, and series are never removed.
// - In which order: a writer stores the value, then raises the generation
//   (release). A reader takes the generation first, in Scrape (acquire), and
//   reads the series after it, in OwnFamilyHandle::Read; so what it reads is
//   at least as new as the generation it holds, perhaps newer.
// - What a reader may assume: text written from a Read and kept under the
//   handle's generation is right for as long as the family's generation
//   still equals it. A change that raced the Read has moved the generation
//   past it, so the next scrape reads the family again. The reverse order
//   (series first, generation after) could keep an old text under a new
//   generation for good.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/metrics/family.hpp"
#include "service/util/result.hpp"

namespace tz61 {

class MetricsRegistry;

namespace detail {
class OwnFamily;
template <class T>
class VecFamily;

// A float of a vector's series, changed atomically. A change of its value
// (of its bits: NaN to NaN is no change) bumps the family's generation.
class Cell {
 public:
  double Value() const;

 protected:
  explicit Cell(std::atomic<uint64_t>& generation) : generation_(&generation) {}
  void Store(double value);
  void Add(double amount);

 private:
  std::atomic<double> value_{0};
  std::atomic<uint64_t>* generation_;
};
}  // namespace detail

// A map from label name to label value that picks one series of a vector.
using LabelSet = std::map<std::string, std::string>;

// One of the registry's own families as a scrape found it.
class OwnFamilyHandle {
 public:
  const std::string& Name() const;
  // The family's generation when the scrape began; never 0, since a family
  // without series is left out of a scrape.
  uint64_t Generation() const { return generation_; }
  // The same for the family as long as the registry lives, and for no other.
  const void* Identity() const { return family_; }
  // The family with its series as they are now: every value at least as new
  // as the generation says, and perhaps newer. Thread-safe.
  MetricFamily Read() const;

 private:
  friend class MetricsRegistry;
  OwnFamilyHandle(const detail::OwnFamily* family, uint64_t generation) : family_(family), generation_(generation) {}
  const detail::OwnFamily* family_;
  uint64_t generation_;
};

// One family of a scrape: one of the registry's own (`own`), or one that a
// collector delivered for this scrape: a KeptCollector's as the object it
// keeps (`kept`), any other's as a family of its own (`collected`).
struct ScrapedFamily {
  std::optional<OwnFamilyHandle> own;
  MetricFamily collected;
  std::shared_ptr<const MetricFamily> kept;

  const std::string& Name() const { return own ? own->Name() : Collected().name; }
  // A collector's family, kept or not; only when `own` is empty.
  const MetricFamily& Collected() const { return kept ? *kept : collected; }
};

// Something that delivers metric families at scrape time. Collect may run
// on several threads at once; its families need not be sorted.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<std::vector<MetricFamily>> Collect() const = 0;
};

// A collector that keeps its families between scrapes and delivers each as
// an object that does not change once delivered: a family delivered again as
// the same object has the same content as before, so whoever kept what it
// wrote of it need not compare (http/page_cache). It makes a family anew only
// when its content changes. Its labels should be in name order and its series
// in the order of their label values, as a scrape delivers them (a family
// that is not is sorted in a copy at every scrape).
class KeptCollector : public Collector {
 public:
  // Appends this scrape's families to `out`, in any order. May run on several
  // threads at once.
  virtual Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const = 0;

  // Copies of CollectKept's families.
  Result<std::vector<MetricFamily>> Collect() const final;
};

// One series of a gauge vector: a 64-bit float, 0 until set. Thread-safe.
class Gauge final : public detail::Cell {
 public:
  void Set(double value);
  void Increment(double amount = 1);
  void Decrement(double amount = 1);

 private:
  template <class>
  friend class detail::VecFamily;
  explicit Gauge(std::atomic<uint64_t>& generation) : Cell(generation) {}
};

// One series of a counter vector: starts at 0 and only grows. Thread-safe.
class Counter final : public detail::Cell {
 public:
  // Adds `amount`; a negative amount is ignored.
  void Increment(double amount = 1);

 private:
  template <class>
  friend class detail::VecFamily;
  explicit Counter(std::atomic<uint64_t>& generation) : Cell(generation) {}
};

// A vector of gauges or counters: a named family with a help text and a
// fixed, ordered list of label names. With() makes a series on first use;
// series are never removed. Thread-safe: With() and the series' operations
// may run while a scrape gathers. Copies share the family.
template <class T>
class MetricVec {
 public:
  // Creates the family and registers it at once. Refusals, checked in this
  // order, register nothing:
  //   "Invalid label name": a label name outside [a-zA-Z_][a-zA-Z0-9_]* or
  //     beginning with "__";
  //   "Family name already exists with different type": the name is taken
  //     by a family of the other kind;
  //   "Family name already exists": the name is taken;
  //   "Invalid metric name": a name outside [a-zA-Z_:][a-zA-Z0-9_:]* or
  //     beginning with "__".
  static Result<MetricVec> Register(MetricsRegistry& registry, const std::string& name, const std::string& help,
                                    std::vector<std::string> label_names);

  // A vector registered nowhere: only LabelNames() may be called.
  MetricVec() = default;

  // The series of a label set; the set's keys should be exactly the vector's
  // label names (a missing one counts as the empty value, extra ones are
  // ignored). The reference stays valid while the registry or a copy of the
  // vector lives.
  T& With(const LabelSet& labels) const;

  // As declared at registration.
  const std::vector<std::string>& LabelNames() const;

  // Rises whenever a series is made or a series' value changes; never falls.
  uint64_t Generation() const;

 private:
  std::shared_ptr<detail::VecFamily<T>> family_;
};

// Made in registry.cpp, for these two only.
extern template class MetricVec<Gauge>;
extern template class MetricVec<Counter>;

using GaugeVec = MetricVec<Gauge>;
using CounterVec = MetricVec<Counter>;

// Thread-safe: registration happens at start-up, gathering at any time.
class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void AddCollector(std::shared_ptr<const Collector> collector);

  // The names of the registered vectors, in registration order.
  std::vector<std::string> FamilyNames() const;

  // The vectors' families and every collector's: families without series
  // dropped, the rest ordered by name, each family's series ordered by their
  // label values (labels in name order). Fails when a collector fails or
  // when a name comes twice.
  Result<std::vector<MetricFamily>> Gather() const;

  // The same families in the same order, the own ones as handles whose series
  // are read on demand; the collectors' families gathered and sorted as for
  // Gather. The same failures.
  Result<std::vector<ScrapedFamily>> Scrape() const;

 private:
  template <class>
  friend class MetricVec;

  // What a scrape reads under the lock, replaced whole at each registration.
  struct Members {
    std::vector<const detail::OwnFamily*> by_name;  // the own families in name order
    std::vector<std::shared_ptr<const Collector>> collectors;
    std::vector<const KeptCollector*> kept;  // per collector: itself when it is a KeptCollector
  };

  Result<void> Add(std::shared_ptr<const detail::OwnFamily> family);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const detail::OwnFamily>> families_;  // registration order
  std::shared_ptr<const Members> members_;
};

// The registry that start-up fills and the endpoint serves.
MetricsRegistry& DefaultRegistry();

}  // namespace tz61
