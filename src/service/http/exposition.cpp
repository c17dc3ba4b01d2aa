/*
 * Sends each family to the text or the protocol-buffer writer by format, and builds a page by
 * appending them in vector order after whatever `out` already holds.
 */
#include "service/http/exposition.hpp"

#include "service/http/proto_format.hpp"
#include "service/http/text_format.hpp"

namespace tz61 {

void AppendFamily(std::string& out, const MetricFamily& family, ExpositionFormat format) {
  if (format == ExpositionFormat::Text) {
    AppendTextFamily(out, family);
  } else {
    AppendProtoFamily(out, family, format);
  }
}

void WriteFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format, std::string& out) {
  if (format == ExpositionFormat::Text) {
    // Starts at the present size because reserve takes a total, not an increment.
    size_t hint = out.size();
    for (const auto& family : families) hint += TextSizeHint(family);
    out.reserve(hint);
  }
  for (const auto& family : families) AppendFamily(out, family, format);
}

}  // namespace tz61
