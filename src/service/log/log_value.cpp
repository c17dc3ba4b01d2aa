/*
 * Builds the text of field values. QuoteFieldValue returns plain text bare and otherwise escapes
 * it sequence by sequence between double quotes. FormatRecord and FormatList join their parts with
 * blanks and quote nothing themselves; their brackets are not plain characters, so the joined text
 * is quoted as a whole once it passes through QuoteFieldValue.
 */
#include "service/log/log_value.hpp"

#include "service/util/text.hpp"

#include <cstdio>

namespace tz61 {

bool NeedsQuoting(std::string_view text) {
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string QuoteFieldValue(std::string_view text) {
  if (!NeedsQuoting(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        // Only this one byte is escaped and the scan resumes at the next, so valid text after it
        // is kept.
        AppendEscapedByte(out, c, '"');
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // C1 control characters, U+0080 to U+009F.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        out += hex;
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    AppendEscapedByte(out, c, '"');
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatRecord(const std::vector<std::string>& fields, bool reference) {
  std::string out = reference ? "&{" : "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  out += '}';
  return out;
}

std::string FormatList(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ' ';
    out += elements[i];
  }
  out += ']';
  return out;
}

}  // namespace tz61
