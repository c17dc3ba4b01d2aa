#pragma once
// How values become field text in log lines: quoting, records as &{a b c},
// lists as [a b]. Floats take the shortest round-trip form of util/text.

#include <string>
#include <string_view>
#include <vector>

namespace tz61 {

// True when a value must be written in double quotes: it is not empty and
// holds a character other than an ASCII letter, digit or one of -./@^_+.
bool NeedsQuoting(std::string_view text);

// The value as it stands in a line: bare, or quoted with \" \\ \n \t \r and
// \xNN / \uNNNN escapes for other control characters.
std::string QuoteFieldValue(std::string_view text);

// A record's field texts in declared order: "&{a b c}" for a reference,
// "{a b c}" for a value (as list elements are written).
std::string FormatRecord(const std::vector<std::string>& fields, bool reference = true);

// A list: "[a b c]"; an empty list is "[]".
std::string FormatList(const std::vector<std::string>& elements);

}  // namespace tz61
