#include "service/metrics/kept_figures.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

using Families = std::vector<std::shared_ptr<const MetricFamily>>;

Families Deliver(const KeptFigures& figures, std::vector<std::optional<double>> values) {
  Families out;
  figures.Deliver(values, out);
  return out;
}

// Each step delivers one value of the first figure (or none) and the same
// value of the second: the first figure's family is the one before exactly
// when its bits are the same, and the second's never changes.
TEST(KeptFigures, AFamilyIsMadeAnewOnlyWhenItsFigureChanges) {
  const KeptFigures figures({{"a_total", "A.", MetricType::Counter}, {"b", "B.", MetricType::Gauge}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    const char* what;
    std::optional<double> value;
    bool same;  // the first figure's family is the last one delivered
  };
  const Step steps[] = {
      {"first", 1, false},
      {"the same value", 1, true},
      {"another", 2.5, false},
      {"no value", std::nullopt, false},
      {"the value kept before", 2.5, true},
      {"zero", 0, false},
      {"minus zero", -0.0, false},
      {"minus zero again", -0.0, true},
      {"NaN", nan, false},
      {"NaN again", nan, true},
  };
  const auto first = Deliver(figures, {0.5, 7});
  std::shared_ptr<const MetricFamily> last = first[0];
  const std::shared_ptr<const MetricFamily> second = first[1];
  EXPECT_EQ(second->name, "b");
  EXPECT_EQ(second->help, "B.");
  EXPECT_EQ(second->type, MetricType::Gauge);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto out = Deliver(figures, {step.value, 7});
    if (!step.value) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], second);
      continue;
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0] == last, step.same);
    EXPECT_EQ(out[1], second);
    const MetricFamily& family = *out[0];
    EXPECT_EQ(family.name, "a_total");
    EXPECT_EQ(family.help, "A.");
    EXPECT_EQ(family.type, MetricType::Counter);
    ASSERT_EQ(family.series.size(), 1u);
    EXPECT_TRUE(family.series[0].labels.empty());
    EXPECT_EQ(std::signbit(family.series[0].value), std::signbit(*step.value));
    if (!std::isnan(*step.value)) {
      EXPECT_EQ(family.series[0].value, *step.value);
    }
    last = out[0];
  }
  // What was delivered stays as it was.
  EXPECT_EQ(first[0]->series[0].value, 0.5);
}

}  // namespace
}  // namespace tz61
