/*
 * Pins the exact text WriteText gives for lists of metric families, comparing whole strings so
 * that one changed blank or line feed fails. The expected text comes from a shared fixture, from
 * short literals, or from FormatFloat applied to the same values. The tests share no changing
 * state and need no order.
 */
#include "service/http/text_format.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/util/text.hpp"
#include "support/exposition_fixture.hpp"

namespace tz61 {
namespace {

using testing::FixtureFamilies;
using testing::kFixtureText;

TEST(ExpositionText, FixtureByteForByte) {
  // The series order is the label-value order Gather gives: kind sorts before site.
  EXPECT_EQ(WriteText(FixtureFamilies()), kFixtureText);
}

TEST(ExpositionText, EmptyHelpAndNoFamilies) {
  EXPECT_EQ(WriteText({}), "");
  MetricFamily f{"x", "", MetricType::Gauge, {}};
  // A default series has no label and the value 0, so its line is "x 0" without braces. The empty
  // help text still leaves the blank after the name.
  f.series.emplace_back();
  EXPECT_EQ(WriteText({f}), "# HELP x \n# TYPE x gauge\nx 0\n");
}

// The writer formats values itself; its text must stay FormatFloat's, the
// form the log lines use too.
TEST(ExpositionText, ValuesAreWrittenAsFormatFloatWritesThem) {
  std::vector<double> values = {0,
                                -0.0,
                                1,
                                -1,
                                0.5,
                                999999,
                                999999.5,
                                1e6,
                                -1e6,
                                1234567,
                                2024050101,
                                1e-4,
                                -1e-4,
                                9.99e-5,
                                0.0001234,
                                0.00001234,
                                1e21,
                                1e22,
                                123456.789,
                                1.0 / 3,
                                2.5e-308,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                9007199254740993.0,
                                1e100,
                                1e-100};
  // The fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 random(61);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach NaNs and extreme exponents that picked numbers would miss.
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // Adds whole numbers of many sizes: the low six bits choose a shift of 0 to 63, and a shift of
    // 63 leaves just 0 or -1.
    values.push_back(static_cast<double>(static_cast<int64_t>(bits) >> (bits % 64)));
  }
  MetricFamily family{"v", "Values.", MetricType::Gauge, {}};
  for (const double v : values) family.series.emplace_back().value = v;
  std::string want = "# HELP v Values.\n# TYPE v gauge\n";
  for (const double v : values) want += "v " + FormatFloat(v) + "\n";
  // Comparing text also covers NaN, which would not equal itself as a number.
  EXPECT_EQ(WriteText({family}), want);
}

}  // namespace
}  // namespace tz61
