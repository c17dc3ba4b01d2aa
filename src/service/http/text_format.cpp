/*
 * Turns metric families into exposition text by appending to one string that the caller owns.
 * WriteText adds up the size hints, reserves once, then appends family by family; each family
 * writes its two head lines and sends its samples through one shared line writer. Escaping keeps
 * line feeds out of help texts and label values, and TextHeadSize depends on that when it finds
 * the head by counting line ends.
 */
#include "service/http/text_format.hpp"

#include "service/util/text.hpp"

#include <cmath>
#include <string_view>

namespace tz61 {
namespace {

// Backslash and line feed escaped, and the double quote in label values;
// runs without them are appended whole.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // `run` marks the start of the text not yet copied. For a"b with `quote` set, the loop appends
  // a, then a backslash and the quote, and moves `run` to b, which the append after the loop
  // copies.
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

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}

// One sample line: name+suffix, the series' labels plus an optional extra one
// (quantile or le), the value.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix, const Series& series,
                  std::string_view extra_name, double extra_value, double value) {
  out += name;
  out += suffix;
  // Without labels and without an extra name the braces are left out altogether; an empty
  // `extra_name` also means that `extra_value` is ignored.
  if (!series.labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : series.labels) {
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

size_t TextHeadSize(std::string_view text) {
  // For "# HELP a b", "# TYPE a gauge" and a sample line, the line feeds sit at 10 and 25, so the
  // head is 26 bytes, its last line feed included.
  const size_t help_end = text.find('\n');
  if (help_end == std::string_view::npos) return text.size();
  const size_t type_end = text.find('\n', help_end + 1);
  return type_end == std::string_view::npos ? text.size() : type_end + 1;
}

// A sample's value takes at most 24 characters.
size_t TextSizeHint(const MetricFamily& family) {
  // The fixed text of the two head lines is 18 characters and the longest type name 9, which the
  // 32 covers. Escapes are not counted: the result is an estimate, and a longer text just makes
  // the string grow.
  size_t size = 2 * family.name.size() + family.help.size() + 32;
  for (const auto& series : family.series) {
    // Two for the braces, and below four per label for the equals sign, two quotes and a comma.
    size_t labels = 2;
    for (const auto& label : series.labels) labels += label.name.size() + label.value.size() + 4;
    size_t samples = 1;
    // A summary adds its sum and count lines to the quantiles; a histogram adds those and a
    // possible implied infinite bucket.
    if (family.type == MetricType::Summary) samples = series.quantiles.size() + 2;
    if (family.type == MetricType::Histogram) samples = series.buckets.size() + 3;
    size += samples * (family.name.size() + labels + 40);
  }
  return size;
}

void AppendTextFamily(std::string& out, const MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  for (const auto& series : family.series) {
    switch (family.type) {
      case MetricType::Counter:
      case MetricType::Gauge:
      case MetricType::Untyped:
        AppendSample(out, family.name, "", series, "", 0, series.value);
        break;
      case MetricType::Summary:
        for (const auto& q : series.quantiles) {
          AppendSample(out, family.name, "", series, "quantile", q.quantile, q.value);
        }
        AppendSample(out, family.name, "_sum", series, "", 0, series.sample_sum);
        AppendSample(out, family.name, "_count", series, "", 0, static_cast<double>(series.sample_count));
        break;
      case MetricType::Histogram: {
        bool has_inf = false;
        for (const auto& b : series.buckets) {
          AppendSample(out, family.name, "_bucket", series, "le", b.upper_bound,
                       static_cast<double>(b.cumulative_count));
          has_inf = has_inf || std::isinf(b.upper_bound);
        }
        // The +Inf bucket is implied by the count when a source leaves it out.
        if (!has_inf) {
          // Buckets 1 and 5 holding 3 and 7, with a sample count of 9, get a further infinite
          // bucket of 9 here.
          AppendSample(out, family.name, "_bucket", series, "le", INFINITY, static_cast<double>(series.sample_count));
        }
        AppendSample(out, family.name, "_sum", series, "", 0, series.sample_sum);
        AppendSample(out, family.name, "_count", series, "", 0, static_cast<double>(series.sample_count));
        break;
      }
    }
  }
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  size_t hint = 0;
  for (const auto& family : families) hint += TextSizeHint(family);
  std::string out;
  out.reserve(hint);
  for (const auto& family : families) AppendTextFamily(out, family);
  return out;
}

}  // namespace tz61
