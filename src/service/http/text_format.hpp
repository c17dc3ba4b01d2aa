#pragma once
// The Prometheus text exposition format 0.0.4.

#include <string>
#include <vector>

#include "service/metrics/family.hpp"

namespace tz61 {

// Appends one family: its HELP and TYPE lines, then one line per sample.
void AppendTextFamily(std::string& out, const MetricFamily& family);

// About the length of a family's text, so that an output can grow once.
size_t TextSizeHint(const MetricFamily& family);

// The families one after the other.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace tz61
