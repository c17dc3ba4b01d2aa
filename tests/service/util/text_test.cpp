/*
 * Pins down the exact results of small text helpers: ASCII case changes, trimming and splitting,
 * UTF-8 checks, float formatting and byte escaping. The functions are called directly and share no
 * state, so the tests are independent of each other. Most rows sit at a boundary where a
 * neighbouring input gives a different result.
 */
#include "service/util/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tz61 {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(AsciiLowerCase("Info WARN-x9"), "info warn-x9");
  EXPECT_EQ(AsciiLowerCase("\xC3\x84\xC4\xB0"), "\xC3\x84\xC4\xB0");  // Ä and İ stay
  EXPECT_TRUE(EqualsIgnoringAsciiCase("100-Continue", "100-continue"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("100-continue", "100-continu"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_EQ(LowerFirstLetter("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirstLetter(""), "");
  EXPECT_EQ(LowerFirstLetter("1 Thing"), "1 Thing");
}

TEST(TrimAndSplit, BlanksAndEmptyParts) {
  EXPECT_EQ(TrimBlanks(" \t gzip ;q=1\t "), "gzip ;q=1");
  EXPECT_EQ(TrimBlanks(" \n "), "\n");  // only spaces and tabs
  // n separators give n + 1 parts, so an empty text still yields one empty part. The parts are
  // views, here into string literals, which outlive the comparison.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split(",", ','), (std::vector<std::string_view>{"", ""}));
}

TEST(Utf8SequenceLength, WellFormedSequencesOnly) {
  // 0 means that no well-formed sequence starts at the position. The literal for C3 followed by A
  // is in two pieces because a hex escape would otherwise take the A as a further digit.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"a", 1},
      {"\xC3\xA4", 2},          // ä
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // an emoji
      {"\x80", 0},              // stray continuation byte
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\xC3"
       "A",
       0},  // no continuation
      {"", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Utf8SequenceLength(text, 0), want);
  }
  // The second argument is a byte offset: from byte 1 the two bytes of ä are seen and the x is
  // skipped.
  EXPECT_EQ(Utf8SequenceLength("x\xC3\xA4", 1), 2u);
}

struct FloatCase {
  double v;
  std::string want;
};

TEST(ShortestFloat, ShortestRoundTripWithTwoDigitExponents) {
  // Exponent form starts at 1e6 and below 0.0001: 999999 stays plain while 1e6 becomes 1e+06. The
  // exponent has at least two digits, and three where needed, as in 1e+100.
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

TEST(ShortestFloat, AppendsToWhatIsThere) {
  std::string out = "v ";
  AppendShortestFloat(out, 2.5e-7);
  EXPECT_EQ(out, "v 2.5e-07");
}

TEST(EscapedByte, QuoteBackslashControlAndHighBytes) {
  // A quote is escaped only if it is the quote character passed in. High bytes are escaped singly,
  // so a multi-byte character would come out as several \x groups.
  const std::vector<std::tuple<unsigned char, char, std::string>> cases = {
      {'a', '"', "a"},      {'"', '"', "\\\""},   {'\'', '"', "'"},     {'\'', '\'', "\\'"},
      {'\\', '"', "\\\\"},  {'\n', '"', "\\n"},   {'\t', '"', "\\t"},   {'\a', '"', "\\a"},
      {0x01, '"', "\\x01"}, {0x7F, '"', "\\x7f"}, {0xC3, '"', "\\xc3"},
  };
  for (const auto& [byte, quote, want] : cases) {
    std::string out;
    AppendEscapedByte(out, byte, quote);
    // The cast prints the byte as a number; an unsigned char would be written raw.
    EXPECT_EQ(out, want) << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace tz61
