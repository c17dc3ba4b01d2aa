#include "service/http/negotiation.hpp"

#include "service/util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tz61 {
namespace {

// ContentType hands out views of these literals, so its results stay valid for the whole run of
// the program.
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr std::string_view kProtoTextType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr std::string_view kProtoCompactTextType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

struct MediaRange {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // name lower-cased
  double q = 1.0;

  // Linear search for a lower-case name; of duplicates the first counts. The pointer leads into
  // params and holds only while the range is unchanged.
  const std::string* Param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// A number as std::from_chars reads a finite double: a minus sign perhaps,
// digits with a decimal point perhaps (at least one digit), an exponent
// perhaps.
bool IsDecimal(std::string_view text) {
  size_t at = text.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// An unparsable quality counts as 0, so a garbled preference never wins; so
// does one too large for a double or too small for anything but 0. The value
// is what std::from_chars would read (both round correctly), taken from the
// C library's strtod in the "C" locale that the service keeps: the C++
// run-time's reader of doubles would bring the maths library into the
// process for it.
double ParseQuality(std::string_view text) {
  if (!IsDecimal(text)) return 0;
  const std::string terminated(text);
  errno = 0;
  const double q = std::strtod(terminated.c_str(), nullptr);
  if (!std::isfinite(q) || (errno == ERANGE && q == 0)) return 0;
  return q;
}

std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (const std::string_view part : Split(accept, ',')) {
    const auto pieces = Split(part, ';');
    const std::string_view media = TrimBlanks(pieces[0]);
    const size_t slash = media.find('/');
    if (slash == std::string_view::npos) continue;
    MediaRange range;
    range.type = AsciiLowerCase(TrimBlanks(media.substr(0, slash)));
    range.subtype = AsciiLowerCase(TrimBlanks(media.substr(slash + 1)));
    if (range.type.empty() || range.subtype.empty()) continue;
    for (size_t i = 1; i < pieces.size(); ++i) {
      const size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = AsciiLowerCase(TrimBlanks(pieces[i].substr(0, eq)));
      std::string_view value = TrimBlanks(pieces[i].substr(eq + 1));
      // The length test keeps a lone quote mark from counting as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "q") {
        range.q = ParseQuality(value);
      } else {
        range.params.emplace_back(name, std::string(value));
      }
    }
    ranges.push_back(std::move(range));
  }
  // Stable, so that ranges of equal quality stay in header order: qualities 0.5, 1, 1 put the
  // second range first, then the third, then the first.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.q > b.q; });
  return ranges;
}

// The format a range names, or none.
std::optional<ExpositionFormat> FormatOf(const MediaRange& range) {
  if (range.type == "application" && range.subtype == "vnd.google.protobuf") {
    const std::string* proto = range.Param("proto");
    const std::string* encoding = range.Param("encoding");
    // Only parameter names were lower-cased, so both values are compared with their case.
    if (proto == nullptr || *proto != "io.prometheus.client.MetricFamily" || encoding == nullptr) {
      return std::nullopt;
    }
    if (*encoding == "delimited") return ExpositionFormat::ProtoDelimited;
    if (*encoding == "text") return ExpositionFormat::ProtoText;
    if (*encoding == "compact-text") return ExpositionFormat::ProtoCompactText;
    return std::nullopt;
  }
  if (range.type == "text" && range.subtype == "plain") {
    const std::string* version = range.Param("version");
    // A missing or empty version counts as 0.0.4; another one, such as 1.0.0, gives no format and
    // the search goes on.
    if (version == nullptr || version->empty() || *version == "0.0.4") return ExpositionFormat::Text;
  }
  return std::nullopt;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const MediaRange& range : ParseAccept(accept)) {
    if (const auto format = FormatOf(range)) return *format;
  }
  return ExpositionFormat::Text;
}

std::string_view ContentType(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::ProtoDelimited:
      return kProtoDelimitedType;
    case ExpositionFormat::ProtoText:
      return kProtoTextType;
    case ExpositionFormat::ProtoCompactText:
      return kProtoCompactTextType;
    case ExpositionFormat::Text:
      break;
  }
  return kTextType;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const std::string_view part : Split(accept_encoding, ',')) {
    const std::string_view coding = TrimBlanks(part);
    if (coding == "gzip" || coding.starts_with("gzip;")) return true;
  }
  return false;
}

}  // namespace tz61
