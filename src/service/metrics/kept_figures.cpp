/*
 * Caches one immutable family per figure and swaps in a new one only when the figure's bits
 * change.
 */
#include "service/metrics/kept_figures.hpp"

#include <bit>
#include <cstdint>
#include <utility>

namespace tz61 {

KeptFigures::KeptFigures(std::vector<Figure> figures) : figures_(std::move(figures)), kept_(figures_.size()) {}

void KeptFigures::Deliver(std::span<const std::optional<double>> values,
                          std::vector<std::shared_ptr<const MetricFamily>>& out) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < figures_.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    std::shared_ptr<const MetricFamily>& kept = kept_[i];
    // Comparing bits lets an unchanged NaN keep its family, where == would rebuild it every time.
    if (!kept || std::bit_cast<uint64_t>(kept->series.front().value) != std::bit_cast<uint64_t>(*values[i])) {
      // Replaced, never edited, because earlier callers may still hold the old family.
      kept = std::make_shared<const MetricFamily>(
          SingleSeriesFamily(figures_[i].name, figures_[i].help, figures_[i].type, *values[i]));
    }
    out.push_back(kept);
  }
}

}  // namespace tz61
