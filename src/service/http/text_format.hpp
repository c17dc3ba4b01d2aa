#pragma once
// The Prometheus text exposition format 0.0.4.

#include <string>
#include <string_view>
#include <vector>

#include "service/metrics/family.hpp"

namespace tz61 {

// Appends one family: its HELP and TYPE lines, then one line per sample.
void AppendTextFamily(std::string& out, const MetricFamily& family);

// The length of the HELP and TYPE lines at the start of a family's text,
// the part that stays while only its samples change (the whole text when it
// has fewer lines).
size_t TextHeadSize(std::string_view text);

// About the length of a family's text, so that an output can grow once.
size_t TextSizeHint(const MetricFamily& family);

// The families one after the other.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace tz61
