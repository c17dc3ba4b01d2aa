/*
 * Checks the commit decoding and formatting functions on literals, then DNSCommitMetrics against a
 * local HTTP peer. The peer is shared by the whole suite and SetUp resets its routes and recorded
 * requests, while the captured log and the clock are new for each test. A test sets a route,
 * builds a source, fetches, and compares the returned value or error with the warning lines in the
 * log and, where it matters, with the requests the peer recorded. Tests that fetch once per table
 * row clear the log before each row, because Warning accepts at most one line.
 */
#include "dns/commit_source.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dns/commit.hpp"
#include "service/log/log_value.hpp"
#include "support/http_fixture.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using namespace std::string_literals;  // literals with a NUL byte inside

// --- Pure parts ---

TEST(LowerCase, SimpleMappingPerCodePoint) {
  // Values are spelled as bytes because the mapping can change the length: U+0130 shrinks from two
  // bytes to one, the Kelvin sign from three to one, and a stray 0xFF grows to three. The literal
  // with 0xFF is split in two, since a hex escape would otherwise take the following B as another
  // digit.
  const struct {
    std::string in, out;
  } cases[] = {
      {"ABCdef0123", "abcdef0123"},
      {"", ""},
      {"  Mixed Case\t", "  mixed case\t"},   // no trimming
      {"\xC3\x84", "\xC3\xA4"},                // Ä -> ä
      {"\xC4\xB0", "i"},                       // İ -> i (simple mapping, no combining dot)
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ -> σσ (no final-sigma rule)
      {"\xE2\x84\xAA", "k"},                   // KELVIN SIGN -> k
      {"\xEF\xBC\xA6", "\xEF\xBD\x86"},        // fullwidth F -> f
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
      {"\xC3\x9F", "\xC3\x9F"},                // ß has no lower-case form to change into
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},      // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.in), c.out) << c.in;
}

TEST(FormatMasterCommits, ListOfRecordsInDeclaredOrder) {
  EXPECT_EQ(FormatMasterCommits({}), "[]");
  // Fields are joined by single blanks and an empty one adds nothing, so a record with only its
  // second field set has one blank before x and two after it.
  EXPECT_EQ(FormatMasterCommits({{"git", "https://git.tz61/registry.git", "master", "ABC"},
                                 {"", "x", "", ""}}),
            "[{git https://git.tz61/registry.git master ABC} { x  }]");
}

TEST(DecodeMasterCommits, NullElementsStayAsEmptyRecordsAndFieldsKeepTheirOrder) {
  // In the third element the null leaves the earlier "first" in place, and the uri inside the
  // unknown member "extra" is not picked up.
  const auto list = DecodeMasterCommits(
      R"([null, {"URI":"u","Commit":"c","TYPE":"t","bRaNcH":"b"}, {"uri":"first","uri":null,"extra":{"uri":"no"}}])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  // The second record prints as type, uri, branch, commit although the input gave uri, commit,
  // type, branch.
  EXPECT_EQ(FormatMasterCommits(*list), "[{   } {t u b c} { first  }]");
}

TEST(DecodeExplorerCommit, ErrorsNameWhatWentWrong) {
  // The last row needs the s suffix: without it the std::string would end at the NUL, leaving a
  // valid "{}" that decodes without error.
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

// --- Against a real HTTP peer ---

// Clears the proxy variables for the test and puts back what was there.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    // saved_ receives one entry per name in the order of kNames, and the destructor pairs them
    // again by index. An empty optional records a variable that was not set, which differs from
    // one set to an empty text.
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied before unsetenv, because the pointer from getenv need not stay valid
      // once the environment changes.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  // The destructor restores the names in kNames and no others, so a variable outside that list
  // would leak into later tests.
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::optional<std::string>> saved_;
};

class CommitSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testing::HttpFixture(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a peer
  // that did not start. Clearing the requests matters to the tests that count them.
  void SetUp() override {
    ASSERT_TRUE(peer_->ok()) << peer_->Error();
    peer_->SetRoutes("{}");
    peer_->ClearRequests();
  }

  testing::HttpFixture& peer() { return *peer_; }

  CommitEndpoints Endpoints(const std::string& explorer_path = "/explorer",
                            const std::string& master_path = "/master") {
    CommitEndpoints e;
    e.explorer_url = peer().Url(explorer_path);
    e.master_url = peer().Url(master_path);
    // The time-out tests build on these values: their bounds and expected messages assume that a
    // request gives up after one second.
    e.connect_timeout = std::chrono::seconds(1);
    e.timeout = std::chrono::seconds(1);
    return e;
  }

  // A source whose fetches go to the peer.
  DNSCommitMetrics Source(CommitEndpoints e) { return DNSCommitMetrics(log_.logger(), clock_, std::move(e)); }
  DNSCommitMetrics Source() { return Source(Endpoints()); }

  // The table handed over holds this one path; tests that need both routes at once call SetRoutes
  // themselves.
  void Serve(const std::string& path, json route) { peer().SetRoutes(json{{path, std::move(route)}}.dump()); }

  // Any bytes as a body, also ones that are not UTF-8.
  static json Body(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type keeps b >> 4 within 0 to 15; a signed char from 0x80 up would give a
    // negative index into kHex. The high digit comes first, so byte 0xEF becomes "ef".
    for (const unsigned char b : bytes) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return json{{"body_hex", hex}};
  }

  // The single warning line written, or "" when there is none (a failure
  // when more than one was written).
  std::string Warning() {
    // The count is checked with EXPECT, so a surplus line fails the test but the first line is
    // still returned and compared.
    const auto lines = log_.Lines();
    EXPECT_LE(lines.size(), 1u) << log_.Text();
    return lines.empty() ? "" : lines.front();
  }

  // Quotes the message with QuoteFieldValue, so tests can state the plain text and need no change
  // if the quoting rules do.
  static std::string Msg(std::string_view text) { return "level=warning msg=" + QuoteFieldValue(text); }

  // Both are handed to the sources, which are locals of the test bodies and therefore go before
  // these members do.
  testing::CapturedLog log_;
  testing::ManualClock clock_;
  static testing::HttpFixture* peer_;
};

// A non-const static member needs this definition outside the class. It stays null until
// SetUpTestSuite runs, before the first test of the suite.
testing::HttpFixture* CommitSourceTest::peer_ = nullptr;

TEST_F(CommitSourceTest, ExplorerAnswers) {
  const std::optional<std::string> kFails;  // "Unable to parse explorer JSON"
  // An empty optional expects a failure, while "" expects success without a commit, so an answer
  // that lacks the member is not an error. In the look-alike row the bytes C4 B1 are a dotless i
  // (U+0131), which ASCII case folding does not equate with i, so the member counts as unknown.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> commit;
  } cases[] = {
      {"upper case lowered", R"({"Commit":"ABCdef012"})", "abcdef012"},
      {"lower-case member name", R"({"commit":"abc"})", "abc"},
      {"member name in any ASCII case", R"({"cOmMiT":"X"})", "x"},
      {"non-ASCII look-alike does not match", "{\"comm\xC4\xB1t\":\"x\"}", ""},
      {"empty object", "{}", ""},
      {"null answer", "null", ""},
      {"other members only", R"({"Other":"x","n":1,"b":true,"z":null})", ""},
      {"nested Commit is not the member", R"({"meta":{"Commit":5,"list":[1,{"Commit":[]}]}})", ""},
      {"skipped members of any kind around", R"({"a":[1,[2,{"b":{}}]],"Commit":"z","c":{"d":[]}})", "z"},
      {"second match null keeps the first", R"({"Commit":"first","commit":null})", "first"},
      {"last non-null match wins", R"({"Commit":"first","COMMIT":"second","commit":null})", "second"},
      {"blanks kept, Unicode lowered", "{\"Commit\":\"  A \xC3\x84\xCE\xA3 \"}", "  a \xC3\xA4\xCF\x83 "},
      {"escapes decoded", R"({"Commit":"\u0041\u00c4b"})", "a\xC3\xA4" "b"},
      {"white space around the value", " \r\n\t{\"Commit\":\"a\"} \n", "a"},
      {"Commit is a number", R"({"Commit":1})", kFails},
      {"Commit is a boolean", R"({"Commit":false})", kFails},
      {"Commit is an object", R"({"Commit":{}})", kFails},
      {"Commit is an array", R"({"Commit":["a"]})", kFails},
      {"a bad match after a good one", R"({"Commit":"a","commit":2})", kFails},
      {"answer is an array", R"([{"Commit":"a"}])", kFails},
      {"answer is a string", R"("abc")", kFails},
      {"answer is a number", "1", kFails},
      {"empty body", "", kFails},
      {"blank body", " \n", kFails},
      {"syntax error", R"({"Commit":"a",})", kFails},
      {"truncated", R"({"Commit":"a")", kFails},
      {"trailing value", R"({"Commit":"a"} {})", kFails},
      {"trailing garbage", R"({"Commit":"a"}x)", kFails},
      {"leading byte order mark", "\xEF\xBB\xBF{\"Commit\":\"a\"}", kFails},
      {"NUL and garbage after the value", "{\"Commit\":\"abc\"}\0garbage"s, kFails},
      {"NUL after the value and blanks", "{\"Commit\":\"abc\"} \0"s, kFails},
      {"NUL before the value", "\0{\"Commit\":\"abc\"}"s, kFails},
      {"NUL inside a string", "{\"Commit\":\"a\0c\"}"s, kFails},
      {"invalid UTF-8 in a string", "{\"Commit\":\"\xFF\"}", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Goes through Body because some rows hold bytes that are not UTF-8, on which json's dump()
    // would throw.
    Serve("/explorer", Body(c.body));
    auto source = Source();
    const auto got = source.FetchExplorerCommit();
    if (c.commit) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.commit);
      // Success must leave the log empty, also when the commit is "".
      EXPECT_EQ(Warning(), "");
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_FALSE(got.error().message.empty());
      const std::string line = Warning();
      EXPECT_THAT(line, HasSubstr(Msg("Unable to parse explorer JSON") + " error="));
      // The same error has to reach both the caller and the log, so the returned message is looked
      // for in the line.
      EXPECT_THAT(line, HasSubstr(QuoteFieldValue(got.error().message)));
    }
  }
}

TEST_F(CommitSourceTest, MasterAnswers) {
  // The outcomes separate a body that cannot be decoded from a well-formed list without a matching
  // uri. Decoding covers the whole body before the search: an array with a matching element
  // followed by the number 1 is kParse, not kOk.
  enum Outcome { kOk, kParse, kNotFound };
  // An element is chosen by its uri alone, by a case-sensitive ending. Hence a first match without
  // a commit gives "" even though a later match has one, and "x/REGISTRY.GIT" is not found.
  const struct {
    const char* name;
    std::string body;
    Outcome outcome;
    std::string commit;  // kOk: the commit; kNotFound: the "MasterCommit" field
  } cases[] = {
      {"one registry element", R"([{"type":"git","uri":"https://git.tz61/registry.git","branch":"master","commit":"ABC"}])",
       kOk, "abc"},
      {"first of two matches", R"([{"uri":"a/registry.git","commit":"One"},{"uri":"b/registry.git","commit":"two"}])",
       kOk, "one"},
      {"later element chosen", R"([{"uri":"a/other.git","commit":"x"},{"uri":"b/registry.git","commit":"y"}])", kOk,
       "y"},
      {"uri exactly registry.git", R"([{"uri":"registry.git","commit":"c"}])", kOk, "c"},
      {"member names ignore ASCII case", R"([{"URI":"registry.git","COMMIT":"C"}])", kOk, "c"},
      {"chosen element without commit", R"([{"uri":"x/registry.git"},{"uri":"registry.git","commit":"late"}])", kOk,
       ""},
      {"null element skipped", R"([null,{"uri":"registry.git","commit":"c"}])", kOk, "c"},
      {"unknown members skipped", R"([{"uri":"registry.git","commit":"c","extra":{"commit":5},"n":[1,2]}])", kOk, "c"},
      {"empty array", "[]", kNotFound, "[]"},
      {"null answer", "null", kNotFound, "[]"},
      {"upper-case ending", R"([{"type":"git","uri":"x/REGISTRY.GIT","branch":"m","commit":"c"}])", kNotFound,
       "[{git x/REGISTRY.GIT m c}]"},
      {"ending with a slash", R"([{"uri":"x/registry.git/","commit":"c"}])", kNotFound, "[{ x/registry.git/  c}]"},
      {"shorter than the ending", R"([{"uri":"egistry.git","commit":"c"}])", kNotFound, "[{ egistry.git  c}]"},
      {"only a null element", "[null]", kNotFound, "[{   }]"},
      {"empty element", "[{}]", kNotFound, "[{   }]"},
      {"element is a string", R"(["registry.git"])", kParse, ""},
      {"element is a number", R"([{"uri":"registry.git","commit":"c"},1])", kParse, ""},
      {"element is an array", R"([[]])", kParse, ""},
      {"answer is an object", R"({"uri":"registry.git","commit":"c"})", kParse, ""},
      {"commit is a number", R"([{"uri":"registry.git","commit":5}])", kParse, ""},
      {"type is a boolean", R"([{"type":true,"uri":"registry.git","commit":"c"}])", kParse, ""},
      {"uri is an object", R"([{"uri":{},"commit":"c"}])", kParse, ""},
      {"empty body", "", kParse, ""},
      {"trailing content", "[] []", kParse, ""},
      {"NUL after the value", "[{\"uri\":\"registry.git\",\"commit\":\"c\"}]\0x"s, kParse, ""},
      {"NUL before the value", "\0[]"s, kParse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Serve("/master", Body(c.body));
    auto source = Source();
    const auto got = source.FetchMasterCommit();
    switch (c.outcome) {
      case kOk:
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.commit);
        EXPECT_EQ(Warning(), "");
        break;
      case kParse:
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(Warning(), HasSubstr(Msg("Unable to parse master JSON") + " error="));
        break;
      case kNotFound:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "Unable to find registry commit from master");
        // The decoded list is the last field, and the line still carries its newline. A null
        // element shows up there as an empty record, so "[null]" is logged as "[{   }]" while a
        // null answer is logged as "[]".
        EXPECT_THAT(Warning(), ::testing::EndsWith(Msg("Unable to find registry commit from master") +
                                                   " MasterCommit=" + QuoteFieldValue(c.commit) + "\n"));
        break;
    }
  }
}

TEST_F(CommitSourceTest, StatusIsNotExamined) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    log_.Clear();
    peer().SetRoutes(json{{"/explorer", {{"status", status}, {"body", R"({"Commit":"E"})"}}},
                          {"/master", {{"status", status}, {"body", R"([{"uri":"registry.git","commit":"M"}])"}}}}
                         .dump());
    auto source = Source();
    // "failed" is a text that no body here produces, so a failed fetch shows up as a plain
    // mismatch. The lower-case result also proves that the body went through the normal decoding.
    EXPECT_EQ(source.FetchExplorerCommit().value_or("failed"), "e");
    EXPECT_EQ(source.FetchMasterCommit().value_or("failed"), "m");
    EXPECT_EQ(log_.Text(), "");
  }
}

TEST_F(CommitSourceTest, HtmlErrorPageIsADecodingFailure) {
  const json page = {{"status", 502},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>\n"}};
  // Both routes serve the same page, and both fetches write to one log, so the warnings are
  // expected in call order. The status 502 plays no part; the HTML body is what fails.
  peer().SetRoutes(json{{"/explorer", page}, {"/master", page}}.dump());
  auto source = Source();
  EXPECT_FALSE(source.FetchExplorerCommit().has_value());
  EXPECT_FALSE(source.FetchMasterCommit().has_value());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(Msg("Unable to parse explorer JSON")));
  EXPECT_THAT(lines[1], HasSubstr(Msg("Unable to parse master JSON")));
}

TEST_F(CommitSourceTest, NineRedirectsAreFollowedATenthFails) {
  Serve("/explorer", {{"redirects", 9}, {"body", R"({"Commit":"After9"})"}});
  {
    auto source = Source();
    EXPECT_EQ(source.FetchExplorerCommit().value_or("failed"), "after9");
    // Nine redirecting answers and the final one make ten requests.
    EXPECT_EQ(peer().Requests().size(), 10u);
    EXPECT_EQ(log_.Text(), "");
  }
  // Without this the count below would include the ten requests of the first half.
  peer().ClearRequests();
  Serve("/master", {{"redirects", 10}, {"body", R"([{"uri":"registry.git","commit":"c"}])"}});
  auto source = Source();
  const auto got = source.FetchMasterCommit();
  ASSERT_FALSE(got.has_value());
  // Again ten requests, but here the tenth answer is itself a redirect and the client does not
  // follow it. A count of eleven would mean that the limit had moved.
  EXPECT_EQ(peer().Requests().size(), 10u);
  const std::string line = Warning();
  EXPECT_THAT(line, HasSubstr(Msg("Unable to query registry master") + " error="));
  EXPECT_THAT(line, HasSubstr("redirects"));
}

TEST_F(CommitSourceTest, AnswerThatNeverComesIsARequestFailureAtTheTimeOut) {
  peer().SetRoutes(json{{"/explorer", {{"hang", 30}}}, {"/master", {{"hang", 30}}}}.dump());
  auto source = Source();
  // The steady clock is used so that an adjustment of the system time cannot distort the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  const auto explorer = source.FetchExplorerCommit();
  const auto master = source.FetchMasterCommit();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out"));
  // Two fetches in a row take about 2 s together; the bound leaves 100 ms of slack. A time-out
  // shared by both requests would end near 1 s and fail here.
  EXPECT_GE(took, std::chrono::milliseconds(1900));  // each request waited its own 1 s
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(Msg("Unable to query registry explorer") + " error="));
  EXPECT_THAT(lines[1], HasSubstr(Msg("Unable to query registry master") + " error="));
}

TEST_F(CommitSourceTest, TimeOutDuringTheBodyIsAReadFailure) {
  // Here the answer starts but its body trickles in, so the one-second limit runs out while
  // reading. The limit therefore covers the whole transfer, and the log says "Unable read" where a
  // missing answer gives "Unable to query".
  peer().SetRoutes(json{{"/explorer", {{"drip", {{"length", 100}, {"interval", 0.2}}}}},
                        {"/master", {{"drip", {{"length", 100}, {"interval", 0.2}}}}}}
                       .dump());
  auto source = Source();
  const auto explorer = source.FetchExplorerCommit();
  const auto master = source.FetchMasterCommit();
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out"));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(Msg("Unable read explorer response") + " error="));
  EXPECT_THAT(lines[1], HasSubstr(Msg("Unable read master response") + " error="));
}

TEST_F(CommitSourceTest, BodyLimitIsSixteenMebibytes) {
  // 16 << 20 is 16777216, the number in the error message below. The JSON body is 14 bytes long,
  // so a pad of kLimit - 14 makes exactly the limit and kLimit - 13 makes one byte more.
  constexpr int kLimit = 16 << 20;
  auto source = Source();
  // Exactly at the limit: read and decoded.
  Serve("/explorer", {{"pad", kLimit - 14}, {"body", R"({"Commit":"A"})"}});
  EXPECT_EQ(source.FetchExplorerCommit().value_or("failed"), "a");
  EXPECT_EQ(log_.Text(), "");
  // One byte more: the read fails with our own error.
  Serve("/explorer", {{"pad", kLimit - 13}, {"body", R"({"Commit":"A"})"}});
  const auto got = source.FetchExplorerCommit();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, HasSubstr("longer than 16777216 bytes"));
  // The log needs no clearing in between, since the first fetch was just shown to write nothing.
  EXPECT_THAT(Warning(), HasSubstr(Msg("Unable read explorer response") + " error="));
}

TEST_F(CommitSourceTest, GzipIsAskedForAndDecodedAndTheLimitCountsDecodedBytes) {
  Serve("/explorer", {{"gzip", true}, {"body", R"({"Commit":"Zipped"})"}});
  auto source = Source();
  EXPECT_EQ(source.FetchExplorerCommit().value_or("failed"), "zipped");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json request = json::parse(requests[0]);
  EXPECT_EQ(request["headers"].value("accept-encoding", ""), "gzip");
  // The request must go out without a User-Agent header; a client library's default one would fail
  // this.
  EXPECT_FALSE(request["headers"].contains("user-agent"));

  // 17 MiB of blanks compress to a few kilobytes but still exceed the limit.
  log_.Clear();
  // 17 << 20 is 17825792, above the limit of 16777216 once decoded.
  Serve("/explorer", {{"gzip", true}, {"pad", 17 << 20}, {"body", "{}"}});
  EXPECT_FALSE(source.FetchExplorerCommit().has_value());
  EXPECT_THAT(Warning(), HasSubstr(Msg("Unable read explorer response")));
}

TEST_F(CommitSourceTest, ConnectionIsKeptAndReused) {
  Serve("/explorer", {{"body", R"({"Commit":"a"})"}});
  auto source = Source();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(source.FetchExplorerCommit().has_value());
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 3u);
  // client_port is the client's end of the connection as the peer saw it. A new connection would
  // normally come from another port, so the same port on all three requests shows that one
  // connection served them.
  const int port = json::parse(requests[0])["client_port"];
  for (const auto& r : requests) EXPECT_EQ(json::parse(r)["client_port"], port);
}

TEST_F(CommitSourceTest, RefusedConnectionIsARequestFailure) {
  // The test relies on nothing listening on port 1 of the loopback addresses. The master URL also
  // takes a bracketed IPv6 address through the client.
  CommitEndpoints e = Endpoints();
  e.explorer_url = "http://127.0.0.1:1/api/registry/.meta";
  e.master_url = "http://[::1]:1/api/git-db-state";
  auto source = Source(e);
  EXPECT_FALSE(source.FetchExplorerCommit().has_value());
  EXPECT_FALSE(source.FetchMasterCommit().has_value());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(Msg("Unable to query registry explorer") + " error="));
  EXPECT_THAT(lines[1], HasSubstr(Msg("Unable to query registry master") + " error="));
}

TEST_F(CommitSourceTest, RedirectToADeadPeerIsARequestFailure) {
  // The redirect's own headers arrived, but the answer never came.
  Serve("/explorer", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/gone"}}}});
  auto source = Source();
  EXPECT_FALSE(source.FetchExplorerCommit().has_value());
  // Although a response was received, this counts as a failed query and not as a failed read,
  // because the final answer never started.
  EXPECT_THAT(Warning(), HasSubstr(Msg("Unable to query registry explorer") + " error="));
}

TEST_F(CommitSourceTest, ResolveEntriesStandInForNameResolution) {
  // Names under .invalid are reserved and do not resolve in DNS, so the fetch can succeed only
  // through the resolve entry, which has the form host:port:address.
  CommitEndpoints e = Endpoints();
  const std::string port = std::to_string(peer().port());
  e.explorer_url = "http://explorer.invalid:" + port + "/explorer";
  e.resolve = {"explorer.invalid:" + port + ":127.0.0.1"};
  Serve("/explorer", {{"body", R"({"Commit":"named"})"}});
  auto source = Source(e);
  EXPECT_EQ(source.FetchExplorerCommit().value_or("failed"), "named");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The entry replaces just the address: the Host header still carries the name and port from the
  // URL.
  EXPECT_EQ(json::parse(requests[0])["headers"].value("host", ""), "explorer.invalid:" + port);
}

// The peer doubles as proxy: a proxied request arrives with the absolute URL
// as its target, a direct one with the path only.
TEST_F(CommitSourceTest, ProxyFromTheEnvironment) {
  const std::string self = "http://127.0.0.1:" + std::to_string(peer().port());
  const std::string dead = "http://127.0.0.1:1";
  // Each row pairs the live peer with a dead proxy so that the result tells which variable was
  // obeyed. With HTTP_PROXY dead, a success means the request went direct. In the row with
  // "other.invalid" the fetch fails although no_proxy lists the host, so a set NO_PROXY hides
  // no_proxy altogether.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<bool> proxied;  // nullopt: the request fails (dead proxy)
  } cases[] = {
      {"no proxy variables", {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", self}}, true},
      {"http_proxy", {{"http_proxy", self}}, true},
      {"upper case wins", {{"HTTP_PROXY", self}, {"http_proxy", dead}}, true},
      {"upper case wins over a working lower case", {{"HTTP_PROXY", dead}, {"http_proxy", self}}, std::nullopt},
      {"empty upper case falls back", {{"HTTP_PROXY", ""}, {"http_proxy", self}}, true},
      {"NO_PROXY exempts the host", {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy exempts the host", {{"HTTP_PROXY", dead}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY wins over no_proxy", {{"HTTP_PROXY", dead}, {"NO_PROXY", "other.invalid"}, {"no_proxy", "127.0.0.1"}},
       std::nullopt},
      {"NO_PROXY star", {{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}, false},
  };
  Serve("/explorer", {{"body", R"({"Commit":"p"})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    peer().ClearRequests();
    // Made anew for each row, so a row starts with all four variables unset and its settings are
    // undone before the next one.
    ProxyEnvironment env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    // The source is built after the variables are set, so the test holds whether they are read on
    // construction or on each fetch.
    auto source = Source();
    const auto got = source.FetchExplorerCommit();
    // Tests whether the optional is empty, not whether it holds false; a row with false expects a
    // direct request and goes on to the checks below.
    if (!c.proxied) {
      EXPECT_FALSE(got.has_value());
      EXPECT_THAT(Warning(), HasSubstr(Msg("Unable to query registry explorer")));
      continue;
    }
    EXPECT_EQ(got.value_or("failed"), "p");
    const auto requests = peer().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0])["target"], *c.proxied ? peer().Url("/explorer") : "/explorer");
  }
}

TEST_F(CommitSourceTest, RequestFailureCarriesTheClientsError) {
  // The source returns the error it logged.
  Serve("/explorer", {{"redirects", 20}});
  // Twenty redirects exceed the nine that are followed, which gives a quick request failure
  // without waiting for a time-out.
  auto source = Source();
  const auto got = source.FetchExplorerCommit();
  ASSERT_FALSE(got.has_value());
  // The message has to name the URL, so that a reader of the log can tell which endpoint failed.
  EXPECT_THAT(got.error().message, HasSubstr(peer().Url("/explorer")));
  EXPECT_THAT(Warning(), HasSubstr("error=" + QuoteFieldValue(got.error().message)));
  // A line break in the client's error would not fit a one-line log entry.
  EXPECT_THAT(got.error().message, Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace tz61::dns
