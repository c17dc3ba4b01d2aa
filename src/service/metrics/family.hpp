#pragma once
// Gathered metric families: the values a scrape takes from the registry and
// its collectors, and that the exposition formats write. Plain data without
// locks; every Gather makes them anew.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tz61 {

enum class MetricType { Counter, Gauge, Summary, Histogram, Untyped };

struct Label {
  std::string name;
  std::string value;
};

// One quantile of a summary.
struct Quantile {
  double quantile = 0;
  double value = 0;
};

// One bucket of a histogram: the samples at or below its upper bound.
struct Bucket {
  uint64_t cumulative_count = 0;
  double upper_bound = 0;
};

// One series of a family: its labels and what it measured. A counter, gauge
// or untyped series has only `value`; a summary has its count, sum and
// quantiles, a histogram its count, sum and buckets (rising bounds; the
// writers add the +Inf bucket when it is left out).
struct Series {
  std::vector<Label> labels;  // in label-name order once gathered
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Series> series;  // ordered by label values once gathered
};

// A family of one series whose value is `value`: without labels, or with
// `labels` in label-name order. What the collectors make of a single figure.
inline MetricFamily SingleSeriesFamily(std::string name, std::string help, MetricType type, double value,
                                       std::vector<Label> labels = {}) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  Series& series = family.series.emplace_back();
  series.labels = std::move(labels);
  series.value = value;
  return family;
}

}  // namespace tz61
