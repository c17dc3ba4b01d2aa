#pragma once
// A scrape's body: gathered families written in the negotiated format.

#include <string>
#include <vector>

#include "service/http/negotiation.hpp"
#include "service/metrics/family.hpp"

namespace tz61 {

// Appends one family in the given format. In every format a body is its
// families' texts one after the other, so a family's text may be kept and
// reused as long as the family does not change.
void AppendFamily(std::string& out, const MetricFamily& family, ExpositionFormat format);

// Appends the families, one after the other, in the given format.
void WriteFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format, std::string& out);

}  // namespace tz61
