#pragma once
// How values become field text in log lines, before the logger's quoting:
// floats in shortest round-trip form, records as &{a b c}, lists as [a b].

#include <string>
#include <string_view>
#include <vector>

namespace tz61 {

// --- Interface ---

// Shortest decimal form that reads back as the same double, with an exponent
// of at least two digits (3.6e+06) when the decimal exponent is >= 6 or < -4
// (the same rule in log lines and in the text exposition); NaN, +Inf and -Inf for the special values.
std::string FormatFloat(double v);

// True when a value must be written in double quotes: it is not empty and
// holds a character other than an ASCII letter, digit or one of -./@^_+.
bool NeedsQuoting(std::string_view text);

// The value as it stands in a line: bare, or quoted with \" \\ \n \t \r and
// \xNN / \uNNNN escapes for other control characters.
std::string QuoteFieldValue(std::string_view text);

// Appends one byte as it stands inside a quoted text: a backslash before
// `quote` and before a backslash, \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and bytes from 0x80 up, the byte itself otherwise.
void AppendEscapedByte(std::string& out, unsigned char c, char quote);

// A record's field texts in declared order: "&{a b c}" for a reference,
// "{a b c}" for a value (as list elements are written).
std::string FormatRecord(const std::vector<std::string>& fields, bool reference = true);

// A list: "[a b c]"; an empty list is "[]".
std::string FormatList(const std::vector<std::string>& elements);

}  // namespace tz61
