/*
 * Checks how field values become text: when QuoteFieldValue adds quotes and which escapes it uses,
 * and how FormatRecord and FormatList join ready-made parts. NeedsQuoting is tested on the same
 * table, so the two functions cannot drift apart unnoticed.
 */
#include "service/log/log_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tz61 {
namespace {

struct QuoteCase {
  std::string text;
  std::string want;
};

TEST(QuoteFieldValue, BareOrQuotedWithEscapes) {
  const std::vector<QuoteCase> cases = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-./@^_+", "-./@^_+"},
      {"10.61.0.53", "10.61.0.53"},
      {"fd61:7a36::53", "\"fd61:7a36::53\""},
      {":8001", "\":8001\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // printable non-ASCII stays as it is
      {"a\xC2\x85z", "\"a\\u0085z\""},               // C1 control
      {"\xC2\xA0", "\"\xC2\xA0\""},                  // first character after the C1 range
      {"bad\xFF", "\"bad\\xff\""},                   // invalid UTF-8
      {"cut\xC3", "\"cut\\xc3\""},                   // truncated sequence
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate half
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four-byte character
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Quoting always changes the text, so a wanted form equal to the input means that no quotes
    // are needed.
    EXPECT_EQ(NeedsQuoting(c.text), c.text != c.want);
    EXPECT_EQ(QuoteFieldValue(c.text), c.want);
  }
}

TEST(FormatRecordAndList, BlankSeparatedInBrackets) {
  EXPECT_EQ(FormatRecord({"master", "ns1", "10.61.0.53", "0", "<nil>"}), "&{master ns1 10.61.0.53 0 <nil>}");
  // Passing false drops the leading ampersand.
  EXPECT_EQ(FormatRecord({"a", "b"}, false), "{a b}");
  EXPECT_EQ(FormatRecord({}), "&{}");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"1", "2", "3"}), "[1 2 3]");
  // Records are formatted first and then listed as plain strings; the list adds no quotes around
  // their blanks.
  EXPECT_EQ(FormatList({FormatRecord({"a", "1"}, false), FormatRecord({"b", "2"}, false)}), "[{a 1} {b 2}]");
}

}  // namespace
}  // namespace tz61
