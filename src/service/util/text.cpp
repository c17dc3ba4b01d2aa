/*
 * Stateless text helpers that work byte by byte. The case functions rest on AsciiLower, so bytes
 * from 0x80 up pass unchanged and UTF-8 text stays intact. TrimBlanks and Split return views into
 * the caller's buffer, which must outlive them. The Append functions add to the end of the string
 * they are given.
 */
#include "service/util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tz61 {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string LowerFirstLetter(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    // After a trailing separator start equals size(), where substr still gives an empty view: "a,"
    // yields "a" and "".
    start = at + 1;
  }
}

size_t Utf8SequenceLength(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code_point;
  // C0 and C1 could only begin overlong two-byte forms, so they are refused here and the overlong
  // test below needs only lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 84 AA the value goes 0x2, 0x84, 0x212A.
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return 0;
  return length;
}

void AppendShortestFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The shortest round-trip digits with an exponent tell where the point
  // stands; to_chars writes at least two exponent digits.
  const auto scientific = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* exponent_at = scientific.ptr;
  while (exponent_at != buf && *(exponent_at - 1) != 'e') --exponent_at;
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so the plus of "1e+06" is stepped over.
  std::from_chars(exponent_at + (*exponent_at == '+' ? 1 : 0), scientific.ptr, exponent);
  // 999999 has exponent 5 and prints plainly; 1000000 has 6 and stays "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out.append(buf, static_cast<size_t>(scientific.ptr - buf));
    return;
  }
  // Overwrites the scientific text. With the exponent in -4 to 5 and at most 17 digits, the result
  // fits easily in buf.
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

std::string FormatFloat(double value) {
  std::string out;
  AppendShortestFloat(out, value);
  return out;
}

void AppendEscapedByte(std::string& out, unsigned char c, char quote) {
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // c is unsigned, so bytes from 0x80 up compare as large values and land here too.
  if (c < 0x20 || c >= 0x7F) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace tz61
