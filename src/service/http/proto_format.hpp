#pragma once
// The three protocol-buffer exposition forms: length-delimited MetricFamily
// messages of the Prometheus data model, and the protocol-buffer text
// notation in multi-line and single-line form.

#include <string>

#include "service/http/negotiation.hpp"
#include "service/metrics/family.hpp"

namespace tz61 {

// Appends one family in `format`, which must be one of the protocol-buffer
// forms.
void AppendProtoFamily(std::string& out, const MetricFamily& family, ExpositionFormat format);

}  // namespace tz61
