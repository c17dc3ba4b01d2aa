#pragma once
// Small text routines that several units share: ASCII letter case, blanks
// and splitting, UTF-8 sequences, the shortest form of a float, escaped bytes.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz61 {

// A to Z become a to z; every other byte stays.
char AsciiLower(char c);
std::string AsciiLowerCase(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The text with its first byte lower-cased when it is an ASCII capital, as
// system error messages are quoted inside longer error texts.
std::string LowerFirstLetter(std::string text);

// `text` as a whole decimal number of type T: nothing unless every character
// is used (no blanks; a sign only for a signed T) and the value fits.
template <std::integral T>
std::optional<T> ParseWhole(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Spaces and tabs removed from both ends.
std::string_view TrimBlanks(std::string_view text);

// The parts between the separators, empty parts kept: "a,,b" gives "a", "",
// "b"; "" gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator);

// The length of the well-formed UTF-8 sequence that starts at text[at]: 1 to
// 4, or 0 when the bytes there are not one (a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, a cut sequence).
size_t Utf8SequenceLength(std::string_view text, size_t at);

// The shortest decimal form that reads back as the same double, in plain
// notation when the decimal exponent lies in [-4, 6), else as mantissa and
// exponent with a sign and at least two digits (1e+06, 1.5e-07); "NaN",
// "+Inf" and "-Inf" for the special values.
void AppendShortestFloat(std::string& out, double value);
std::string FormatFloat(double value);

// Appends one byte as it stands inside a quoted text: a backslash before
// `quote` and before a backslash, \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and bytes from 0x80 up, the byte itself otherwise.
void AppendEscapedByte(std::string& out, unsigned char c, char quote);

}  // namespace tz61
