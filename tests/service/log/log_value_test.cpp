#include "service/log/log_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tz61 {
namespace {

struct FloatCase {
  double v;
  std::string want;
};

TEST(FormatFloat, ShortestRoundTripWithTwoDigitExponents) {
  const std::vector<FloatCase> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {3.6e6, "3.6e+06"},
      {1234567, "1.234567e+06"},
      {-3.6e6, "-3.6e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1800000000, "1.8e+09"},
      {2024010101, "2.024010101e+09"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
}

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
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                  // printable non-ASCII stays as it is
      {"a\xC2\x85z", "\"a\\u0085z\""},                     // C1 control
      {"\xC2\xA0", "\"\xC2\xA0\""},                        // first character after the C1 range
      {"bad\xFF", "\"bad\\xff\""},                         // invalid UTF-8
      {"cut\xC3", "\"cut\\xc3\""},                         // truncated sequence
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},             // surrogate half
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // four-byte character
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NeedsQuoting(c.text), c.text != c.want);
    EXPECT_EQ(QuoteFieldValue(c.text), c.want);
  }
}

TEST(FormatRecordAndList, BlankSeparatedInBrackets) {
  EXPECT_EQ(FormatRecord({"master", "ns1", "10.61.0.53", "0", "<nil>"}), "&{master ns1 10.61.0.53 0 <nil>}");
  EXPECT_EQ(FormatRecord({"a", "b"}, false), "{a b}");
  EXPECT_EQ(FormatRecord({}), "&{}");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"1", "2", "3"}), "[1 2 3]");
  EXPECT_EQ(FormatList({FormatRecord({"a", "1"}, false), FormatRecord({"b", "2"}, false)}), "[{a 1} {b 2}]");
}

}  // namespace
}  // namespace tz61
