#include "dns/registry/commit_json.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The bytes in blocks from operator new, and their peak, for the memory test
// below. Under a sanitizer the sanitizer's allocator serves the blocks, and
// neither these counts nor mallinfo2 would mean anything.
namespace {
std::atomic<size_t> heap_live{0};
std::atomic<size_t> heap_peak{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;

void* operator new(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const size_t bytes = malloc_usable_size(block);
  const size_t live = heap_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heap_live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

void operator delete(void* block, size_t) noexcept { operator delete(block); }
#endif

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

// A member that is read is refused exactly when its own text holds a lone
// surrogate escape, with the JSON reader's own words, whatever the skipped
// members before or after it hold; U+FFFD itself, escaped or not, is a value
// like any other.
TEST(DecodeExplorerCommit, LoneSurrogatesCountOnlyInTheMemberRead) {
  constexpr std::string_view kHigh = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  constexpr std::string_view kLow = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  const struct {
    std::string body;
    std::string commit;      // when it decodes
    std::string_view error;  // when it fails
  } cases[] = {
      {R"({"Commit":"\udead"})", "", kLow},
      {R"({"Commit":"a\ud800b"})", "", kHigh},
      {R"({"x":"\ufffd","Commit":"ok\udead"})", "", kLow},
      {R"({"x":["\ud800",1e999,{"\udead":null}],"Commit":"\ud800\ufffd"})", "", kHigh},
      {R"({"commit":"\ud800","Commit":null})", "", kHigh},
      {R"({"x":"\udead","Commit":"\ufffd"})", "\xEF\xBF\xBD", {}},
      {R"({"x":["\ud800","\udead",1e999],"\udead":"\ud800","Commit":"\uFFFD\ud83d\ude00"})",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80",
       {}},
      {"{\"x\":1e999,\"Commit\":\"\xEF\xBF\xBD\"}", "\xEF\xBF\xBD", {}},
      {R"({"Commit":"\ufffd","x":"\udead"})", "\xEF\xBF\xBD", {}},
  };
  for (const auto& c : cases) {
    const auto got = DecodeExplorerCommit(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(got->Commit, c.commit) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().message, c.error) << c.body;
    }
  }
}

// An answer whose skipped member holds many lone surrogate escapes costs its
// decoding no more than about one copy of the body, and once it is decoded
// the heap holds what it held before: no more in use, and nothing more taken
// from the system.
TEST(DecodeCommits, SkippedLoneSurrogatesCostNoMoreThanTheBody) {
  constexpr size_t kStrings = 170'000;  // 1.53 MB
  std::string blob = "[";
  blob.reserve(kStrings * 9 + 2);
  for (size_t i = 0; i < kStrings; ++i) blob += i == 0 ? R"("\ud800")" : R"(,"\ud800")";
  blob += "]";
  const std::string explorer = R"({"blob":)" + blob + R"(,"Commit":"abc"})";
  const std::string master = R"([{"uri":"u","blob":)" + blob + R"(,"commit":"m"}])";
  std::string().swap(blob);
  const struct {
    const char* name;
    const std::string& body;
    std::string (*decode)(std::string_view);
    std::string decoded;
  } cases[] = {
      {"explorer", explorer,
       [](std::string_view body) {
         const auto got = DecodeExplorerCommit(body);
         return got ? got->Commit : "error: " + got.error().message;
       },
       "abc"},
      {"master", master,
       [](std::string_view body) {
         const auto got = DecodeMasterCommits(body);
         return got ? FormatMasterCommits(*got) : "error: " + got.error().message;
       },
       "[{ u  m}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever a first decoding sets up for good is not this answer's cost.
    (void)c.decode(R"({"x":"\ud800"})");
    std::string decoded;
    decoded.reserve(64);
    const struct mallinfo2 before = mallinfo2();
    const size_t live_before = heap_live.load();
    heap_peak = live_before;
    decoded = c.decode(c.body);
    const size_t peak = heap_peak.load() - live_before;
    const struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(decoded, c.decoded);
    if (!kHeapCounted) continue;
    EXPECT_LE(peak, 2 * c.body.size()) << "the decoding's peak above the heap before it";
    const auto signed_growth = [](size_t from, size_t to) {
      return static_cast<double>(to) - static_cast<double>(from);
    };
    EXPECT_LE(signed_growth(before.uordblks + before.hblkhd, after.uordblks + after.hblkhd), 64 * 1024)
        << "bytes in use";
    EXPECT_LE(signed_growth(before.arena + before.hblkhd, after.arena + after.hblkhd), 256 * 1024)
        << "bytes taken from the system";
  }
}

}  // namespace
}  // namespace tz61::dns
