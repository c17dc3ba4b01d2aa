#include "service/http/text_format.hpp"

#include "service/util/text.hpp"

#include <cmath>
#include <string_view>

namespace tz61 {
namespace {

// Backslash and line feed escaped, and the double quote in label values;
// runs without them are appended whole.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* at = run; at != end; ++at) {
    const char c = *at;
    if (c != '\\' && c != '\n' && (!quote || c != '"')) continue;
    out.append(run, static_cast<size_t>(at - run));
    out += '\\';
    out += c == '\n' ? 'n' : c;
    run = at + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

// One sample line: name+suffix, the series' labels plus an optional extra one
// (quantile or le), the value.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const prometheus::ClientMetric& metric, std::string_view extra_name, double extra_value,
                  double value) {
  out += name;
  out += suffix;
  if (!metric.label.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : metric.label) {
      if (!first) out += ',';
      first = false;
      out += label.name;
      out += "=\"";
      AppendEscaped(out, label.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendShortestFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendShortestFloat(out, value);
  out += '\n';
}

}  // namespace

// A sample's value takes at most 24 characters.
size_t TextSizeHint(const prometheus::MetricFamily& family) {
  size_t size = 2 * family.name.size() + family.help.size() + 32;
  for (const auto& metric : family.metric) {
    size_t labels = 2;
    for (const auto& label : metric.label) labels += label.name.size() + label.value.size() + 4;
    size_t samples = 1;
    if (family.type == prometheus::MetricType::Summary) samples = metric.summary.quantile.size() + 2;
    if (family.type == prometheus::MetricType::Histogram) samples = metric.histogram.bucket.size() + 3;
    size += samples * (family.name.size() + labels + 40);
  }
  return size;
}

void AppendTextFamily(std::string& out, const prometheus::MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  for (const auto& metric : family.metric) {
    switch (family.type) {
      case prometheus::MetricType::Counter:
        AppendSample(out, family.name, "", metric, "", 0, metric.counter.value);
        break;
      case prometheus::MetricType::Gauge:
        AppendSample(out, family.name, "", metric, "", 0, metric.gauge.value);
        break;
      case prometheus::MetricType::Untyped:
        AppendSample(out, family.name, "", metric, "", 0, metric.untyped.value);
        break;
      case prometheus::MetricType::Summary:
        for (const auto& q : metric.summary.quantile) {
          AppendSample(out, family.name, "", metric, "quantile", q.quantile, q.value);
        }
        AppendSample(out, family.name, "_sum", metric, "", 0, metric.summary.sample_sum);
        AppendSample(out, family.name, "_count", metric, "", 0,
                     static_cast<double>(metric.summary.sample_count));
        break;
      case prometheus::MetricType::Histogram: {
        const auto& h = metric.histogram;
        bool has_inf = false;
        for (const auto& b : h.bucket) {
          AppendSample(out, family.name, "_bucket", metric, "le", b.upper_bound,
                       static_cast<double>(b.cumulative_count));
          has_inf = has_inf || std::isinf(b.upper_bound);
        }
        // The +Inf bucket is implied by the count when a source leaves it out.
        if (!has_inf) {
          AppendSample(out, family.name, "_bucket", metric, "le", INFINITY,
                       static_cast<double>(h.sample_count));
        }
        AppendSample(out, family.name, "_sum", metric, "", 0, h.sample_sum);
        AppendSample(out, family.name, "_count", metric, "", 0, static_cast<double>(h.sample_count));
        break;
      }
    }
  }
}

std::string WriteText(const std::vector<prometheus::MetricFamily>& families) {
  size_t hint = 0;
  for (const auto& family : families) hint += TextSizeHint(family);
  std::string out;
  out.reserve(hint);
  for (const auto& family : families) AppendTextFamily(out, family);
  return out;
}

}  // namespace tz61
