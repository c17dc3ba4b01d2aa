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

// Members that match no field are skipped whatever their value, as long as
// the text is JSON: numbers beyond a double's range and escapes of lone
// surrogates too, in the explorer's answer and in a master's element. In a
// member that is read they stay a decoding failure.
TEST(DecodeCommits, SkippedMembersWhateverTheirValue) {
  const struct {
    const char* name;
    std::string value;  // the JSON text of the member's value
  } values[] = {
      {"a number over the range of a double", "1e999"},
      {"a negative one", "-1E400"},
      {"an integer of 400 digits", std::string(400, '9')},
      {"a lone low surrogate", R"("\udead")"},
      {"a lone high surrogate", R"("\ud800x")"},
      {"a high surrogate at the end", R"("abc\uD83D")"},
      {"nested", R"({"a":[1e999,"\udead",{"b":-1E400}]})"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    // Skipped: the answer decodes.
    const auto explorer = DecodeExplorerCommit(R"({"other":)" + v.value + R"(,"Commit":"abc"})");
    ASSERT_TRUE(explorer.has_value()) << explorer.error().message;
    EXPECT_EQ(explorer->Commit, "abc");
    const auto master =
        DecodeMasterCommits(R"([{"uri":"registry.git","x":)" + v.value + R"(,"commit":"m"},{"y":)" + v.value + "}]");
    ASSERT_TRUE(master.has_value()) << master.error().message;
    ASSERT_EQ(master->size(), 2u);
    EXPECT_EQ((*master)[0].Commit, "m");
    // Read: the answer fails.
    EXPECT_FALSE(DecodeExplorerCommit(R"({"Commit":)" + v.value + "}").has_value());
    EXPECT_FALSE(DecodeMasterCommits(R"([{"commit":)" + v.value + "}]").has_value());
    EXPECT_FALSE(DecodeMasterCommits(R"([{"uri":)" + v.value + R"(,"commit":"m"}])").has_value());
  }
  // Sound surrogate pairs and escapes still decode, and the text outside the
  // values is checked as before.
  const auto pair = DecodeExplorerCommit(R"({"x":"\ud83d\ude00","Commit":"\u0041\ud83d\ude00"})");
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  EXPECT_EQ(pair->Commit, "A\xF0\x9F\x98\x80");
  for (const std::string body :
       {R"({"x":1e999 "Commit":"a"})", R"({"x":01e999})", R"({"x":"\udead})", "{\"x\":+1e999}"}) {
    EXPECT_FALSE(DecodeExplorerCommit(body).has_value()) << body;
  }
  const auto surrogate = DecodeExplorerCommit(R"({"Commit":"\udead"})");
  ASSERT_FALSE(surrogate.has_value());
  EXPECT_THAT(surrogate.error().message, HasSubstr("invalid string: surrogate"));
}

}  // namespace
}  // namespace tz61::dns
