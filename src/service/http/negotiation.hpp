#pragma once
// Content negotiation of a scrape: the exposition format from the Accept
// header, gzip from Accept-Encoding.

#include <string_view>

namespace tz61 {

enum class ExpositionFormat { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The first media range, by preference then header order, that names a
// supported format decides; otherwise text 0.0.4.
ExpositionFormat NegotiateFormat(std::string_view accept);

// "text/plain; version=0.0.4; charset=utf-8" and the protocol-buffer types.
std::string_view ContentType(ExpositionFormat format);

// True when a comma-separated part, trimmed of blanks, is exactly "gzip" or
// begins with "gzip;". Quality values are not looked at.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace tz61
