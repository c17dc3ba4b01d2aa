#include "service/http/exposition.hpp"

#include "service/http/proto_format.hpp"
#include "service/http/text_format.hpp"

namespace tz61 {

void WriteFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format, std::string& out) {
  if (format == ExpositionFormat::Text) {
    size_t hint = out.size();
    for (const auto& family : families) hint += TextSizeHint(family);
    out.reserve(hint);
    for (const auto& family : families) AppendTextFamily(out, family);
    return;
  }
  for (const auto& family : families) AppendProtoFamily(out, family, format);
}

}  // namespace tz61
