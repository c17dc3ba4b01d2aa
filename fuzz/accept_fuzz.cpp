// Feeds Accept and Accept-Encoding values to the exposition's negotiation.
// The input is split at its first line feed into two values a and b. Traps
// when gzip acceptance of "a,b" is not that of a or b, when a trailing range
// that names no format changes the negotiated format, or when a format has no
// content type of its kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/negotiation.hpp"

namespace {

using namespace tz61;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckFormat(std::string_view accept) {
  const ExpositionFormat format = NegotiateFormat(accept);
  const std::string_view type = ContentType(format);
  if (format == ExpositionFormat::Text) {
    Require(type == "text/plain; version=0.0.4; charset=utf-8");
  } else {
    Require(type.starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "));
  }
  Require(NegotiateFormat(std::string(accept) + ",foo/bar;q=0") == format);
  Require(NegotiateFormat(std::string(accept) + ",text/html") == format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string joined = std::string(a) + "," + std::string(b);
  Require(AcceptsGzip(joined) == (AcceptsGzip(a) || AcceptsGzip(b)));
  Require(AcceptsGzip(std::string(a) + ", gzip;q=0.5"));
  Require(!AcceptsGzip(std::string(a) + ",") || AcceptsGzip(a));

  CheckFormat(a);
  CheckFormat(input);
  return 0;
}
