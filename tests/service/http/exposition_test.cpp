#include "service/http/exposition.hpp"

#include <string>

#include <gtest/gtest.h>

#include "service/http/proto_format.hpp"
#include "service/http/text_format.hpp"
#include "support/exposition_fixture.hpp"

namespace tz61 {
namespace {

using testing::FixtureFamilies;
using testing::kFixtureText;

// Each format: the families appended after what the output held, as the
// format's own writer writes them one by one.
TEST(Exposition, AppendsEveryFamilyInTheChosenFormat) {
  const auto families = FixtureFamilies();
  std::string appended = "prefix\n";
  WriteFamilies(families, ExpositionFormat::Text, appended);
  EXPECT_EQ(appended, std::string("prefix\n") + kFixtureText);

  for (const auto format :
       {ExpositionFormat::ProtoDelimited, ExpositionFormat::ProtoText, ExpositionFormat::ProtoCompactText}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::string want = "prefix\n";
    for (const auto& family : families) AppendProtoFamily(want, family, format);
    std::string got = "prefix\n";
    WriteFamilies(families, format, got);
    EXPECT_EQ(got, want);
  }
  std::string none = "x";
  WriteFamilies({}, ExpositionFormat::ProtoDelimited, none);
  EXPECT_EQ(none, "x");
}

}  // namespace
}  // namespace tz61
