#pragma once
// Families of one series without labels, each showing one figure that a
// KeptCollector reads at every scrape: kept between scrapes and made anew
// only when the figure changes, so that a scrape in which nothing moved makes
// no family at all.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/metrics/family.hpp"

namespace tz61 {

// A fixed list of such families, each with its name, help and type.
// Thread-safe.
class KeptFigures {
 public:
  struct Figure {
    std::string name;
    std::string help;
    MetricType type = MetricType::Gauge;
  };

  explicit KeptFigures(std::vector<Figure> figures);

  // Appends to `out`, in the list's order, the family of each figure that has
  // a value: the family kept for it when the value is the kept one (bit for
  // bit: -0 is not 0), else one made now with the value, which is kept from
  // then on. `values` holds one entry per figure, in the list's order; a
  // figure without a value is left out and its family stays kept.
  void Deliver(std::span<const std::optional<double>> values,
               std::vector<std::shared_ptr<const MetricFamily>>& out) const;

 private:
  std::vector<Figure> figures_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const MetricFamily>> kept_;  // per figure; empty until its first value
};

}  // namespace tz61
