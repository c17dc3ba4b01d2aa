/*
 * Checks the conversion between duration text and a signed 64-bit count of nanoseconds, in both
 * directions. Tables list accepted texts with their exact counts, refused texts with their full
 * messages, and counts with the text written for them. A last test feeds FormatDuration's output
 * back to ParseDuration and expects the same count. SCOPED_TRACE names the failing row in each
 * loop.
 */
#include "service/util/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tz61 {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// As text this is 2562047h47m16.854775807s. kMin lies one nanosecond further from zero, so its
// magnitude does not fit the signed type and negative input needs its own limit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct GoodCase {
  std::string text;
  Duration want;
};

TEST(ParseDuration, AcceptsTheSyntax) {
  // Zero is the one number taken without a unit, with or without a sign. Otherwise each piece is a
  // number and a unit, and the pieces are summed: 2h45m30.5s is 2 h + 45 min + 30500 ms. Fractions
  // are cut, not rounded: 0.29999999999999999999h is just under 1080000000000 ns and must give
  // 1079999999999, while a double would turn the number into 0.3 and give the round figure. The
  // cut also keeps the last row at kMax instead of overflowing.
  const std::vector<GoodCase> cases = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"-0s", Duration{0}},
      {"1m", minutes(1)},
      {"4s", seconds(4)},
      {"30s", seconds(30)},
      {"+5s", seconds(5)},
      {"-1m", minutes(-1)},
      {"-4ms", milliseconds(-4)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"90m", minutes(90)},
      {"1h0m0s", hours(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"1s1s", seconds(2)},  // pieces add up, in any order and repeated
      {"1ms1h", hours(1) + milliseconds(1)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"5.0s", seconds(5)},
      {"0.1s", milliseconds(100)},
      {"007s", seconds(7)},
      {"1ns", nanoseconds(1)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // micro sign
      {"1\xCE\xBCs", microseconds(1)},  // Greek mu
      {"1.5ms", microseconds(1500)},
      {"2.5us", nanoseconds(2500)},
      // Fractions count to the whole nanosecond; the rest is dropped.
      {"1.5ns", nanoseconds(1)},
      {"0.9ns", nanoseconds(0)},
      {"1.0000000019s", nanoseconds(1000000001)},
      {"0.3333333333s", nanoseconds(333333333)},
      {"-1.9ns", nanoseconds(-1)},
      {"0.000000000000000000000000001h", nanoseconds(0)},
      {"1.00000000000000000000000000000000000001s", seconds(1)},
      // ... also with more significant digits than a 64-bit float holds: never rounded up.
      {"0.29999999999999999999s", nanoseconds(299999999)},
      {"0.29999999999999999999h", nanoseconds(1079999999999)},
      {"0.99999999999999999999999999999ms", nanoseconds(999999)},
      // The limits of a signed 64-bit count.
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h", hours(2562047)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"9223372036.854775807s", nanoseconds(kMax)},
      {"2562047h47m16.8547758079999999999s", nanoseconds(kMax)},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> got = ParseDuration(c.text);
    // Ends the test at the first refused row, because the next line reads the value, which exists
    // only on success.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The message is compared whole, including the quoted input, so a change of wording in the parser
// has to be made here too.
struct BadCase {
  std::string text;
  std::string message;
};

TEST(ParseDuration, RefusesWithTheKindOfFault) {
  // A piece without digits makes the whole text invalid, as ".s" does in "1s.s". A unit runs up to
  // the next digit or dot, so "1s " has the unit "s " with its blank, and "1.2.3s" has an empty
  // unit after 1.2, reported as missing. Overflow counts as invalid, also when only the sum is too
  // large, as in 9223372036854775807ns1ns. 18446744073709551616 is 2^64, which would wrap to 0 in
  // unsigned 64-bit arithmetic.
  const std::vector<BadCase> cases = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+", "invalid duration \"+\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {".", "invalid duration \".\""},
      {"1s.s", "invalid duration \"1s.s\""},
      {"--1s", "invalid duration \"--1s\""},
      {"+-1s", "invalid duration \"+-1s\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1", "missing unit in duration \"1\""},
      {"90", "missing unit in duration \"90\""},
      {"00", "missing unit in duration \"00\""},
      {"-1", "missing unit in duration \"-1\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1m30", "missing unit in duration \"1m30\""},
      {"1.2.3s", "missing unit in duration \"1.2.3s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1M", "unknown unit \"M\" in duration \"1M\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1H", "unknown unit \"H\" in duration \"1H\""},
      {"1sec", "unknown unit \"sec\" in duration \"1sec\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"1m1d", "unknown unit \"d\" in duration \"1m1d\""},
      {"1\xC2\xB5", "unknown unit \"\xC2\xB5\" in duration \"1\xC2\xB5\""},
      // Above 2^63 - 1 nanoseconds.
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775807ns1ns", "invalid duration \"9223372036854775807ns1ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"18446744073709551616ns", "invalid duration \"18446744073709551616ns\""},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> got = ParseDuration(c.text);
    // Guards the read of the error below; on a wrongly accepted text it prints the count that was
    // parsed.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message, c.message);
  }
}

struct FormatCase {
  Duration d;
  std::string want;
};

TEST(FormatDuration, WritesTheTextForm) {
  // Below one second a single unit is used, chosen by size without rounding up: 999999999 ns is
  // 999.999999ms, not 1s. From one minute on, the smaller units are written even when zero, as in
  // 1h0m0s, and hours are the largest unit, as in 100h0m0s. Trailing zeros of a fraction are
  // dropped: 90500 ms gives 1m30.5s.
  const std::vector<FormatCase> cases = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(1001), "1.001\xC2\xB5s"},
      {microseconds(999999), "999.999ms"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1000001), "1.000001ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(4), "4s"},
      {seconds(59), "59s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(90500), "1m30.5s"},
      {minutes(59) + seconds(59), "59m59s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(-1), "-1ns"},
      {milliseconds(-500), "-500ms"},
      {milliseconds(-1500), "-1.5s"},
      {hours(-2), "-2h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatDuration, ReadsBackAsTheSameDuration) {
  // The explicit int64_t gives all elements one type, which the braced list needs. The values
  // reach different forms: 1234 is written with the micro sign, 61'000'000'001 as 1m1.000000001s,
  // and kMin has a magnitude that cannot be negated in 64 bits.
  for (const int64_t n : {int64_t{1}, int64_t{1234}, int64_t{1234567}, int64_t{61'000'000'001},
                          int64_t{3'723'000'000'000}, int64_t{-987'654'321}, kMax, kMin}) {
    const std::string text = FormatDuration(nanoseconds(n));
    SCOPED_TRACE(text);
    const Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace tz61
