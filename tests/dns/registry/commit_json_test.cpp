#include "dns/registry/commit_json.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tz61::dns {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;  // literals with a NUL byte inside

TEST(LowerCase, SimpleMappingPerCodePoint) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ABCdef0123", "abcdef0123"},
      {"", ""},
      {"  Mixed Case\t", "  mixed case\t"},      // no trimming
      {"\xC3\x84", "\xC3\xA4"},                  // Ä -> ä
      {"\xC4\xB0", "i"},                         // İ -> i (simple mapping, no combining dot)
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ -> σσ (no final-sigma rule)
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN -> k
      {"\xEF\xBC\xA6", "\xEF\xBD\x86"},          // fullwidth F -> f
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
      {"\xC3\x9F", "\xC3\x9F"},                  // ß has no lower-case form to change into
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.in), c.out) << c.in;
}

TEST(FormatMasterCommits, ListOfRecordsInDeclaredOrder) {
  EXPECT_EQ(FormatMasterCommits({}), "[]");
  EXPECT_EQ(FormatMasterCommits({{"git", "https://git.tz61/registry.git", "master", "ABC"}, {"", "x", "", ""}}),
            "[{git https://git.tz61/registry.git master ABC} { x  }]");
}

TEST(DecodeMasterCommits, NullElementsStayAsEmptyRecordsAndFieldsKeepTheirOrder) {
  const auto list = DecodeMasterCommits(
      R"([null, {"URI":"u","Commit":"c","TYPE":"t","bRaNcH":"b"}, {"uri":"first","uri":null,"extra":{"uri":"no"}}])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(FormatMasterCommits(*list), "[{   } {t u b c} { first  }]");
}

TEST(DecodeExplorerCommit, ErrorsNameWhatWentWrong) {
  const struct {
    std::string body, message;
  } cases[] = {
      {"", "unexpected end of input"},
      {R"({"Commit":5})", "number into member \"Commit\""},
      {R"([])", "JSON array as the explorer answer"},
      {"{} x", "syntax error"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"{}\0x"s, "U+0000 (NUL) after the JSON value"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeExplorerCommit(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_THAT(got.error().message, HasSubstr(c.message)) << c.body;
  }
}

}  // namespace
}  // namespace tz61::dns
