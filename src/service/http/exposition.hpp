#pragma once
// A scrape's body: gathered families written in the negotiated format.

#include <string>
#include <vector>

#include "service/http/negotiation.hpp"
#include "service/metrics/family.hpp"

namespace tz61 {

// Appends the families, one after the other, in the given format.
void WriteFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format, std::string& out);

}  // namespace tz61
