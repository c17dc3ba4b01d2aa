#pragma once
// Writing gathered metric families in the Prometheus exposition formats:
// text 0.0.4 and the three protocol-buffer forms; choosing the format from
// the Accept header and gzip from Accept-Encoding.

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "service/result.hpp"

namespace tz61 {

// --- Interface ---

enum class ExpositionFormat { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The first media range, by preference then header order, that names a
// supported format decides; otherwise text 0.0.4.
ExpositionFormat NegotiateFormat(std::string_view accept);

// "text/plain; version=0.0.4; charset=utf-8" and the protocol-buffer types.
std::string_view ContentType(ExpositionFormat format);

// True when a comma-separated part, trimmed of blanks, is exactly "gzip" or
// begins with "gzip;". Quality values are not looked at.
bool AcceptsGzip(std::string_view accept_encoding);

// Appends the families, one after the other, in the given format.
void WriteFamilies(const std::vector<prometheus::MetricFamily>& families, ExpositionFormat format,
                   std::string& out);

// The text exposition format 0.0.4 alone.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families);

// A gzip stream of `data` at the default compression level.
Result<std::string> Gzip(std::string_view data);

}  // namespace tz61
