/*
 * Runs HttpFetcher against a local HTTP peer and checks the body Get returns, or the stage and
 * message of its failure. The tests share one peer, started before the first and deleted after the
 * last. A test sends the peer a table of routes as JSON, makes a fetcher for a path, calls Get and
 * may then read back the requests the peer recorded, again as JSON. SetUp empties routes and
 * requests before a test, so request counts start at zero.
 */
#include "dns/http_fetcher.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_fixture.hpp"

namespace tz61::dns {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Clears the proxy variables for the test and puts back what was there.
class ProxyEnvironment {
 public:
  // Values are saved in the order of kNames, so saved_[i] belongs to kNames[i]. An unset variable
  // is kept as nullopt, which differs from one set to the empty string.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid after the environment changes.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  // Being a destructor, this also runs when a test leaves early through an ASSERT or a `continue`.
  ~ProxyEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  // A copy would restore the variables a second time, when the first object to die may already
  // have given way to other settings.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  // Use it with names from kNames: the destructor restores no others, so another name would stay
  // set for later tests.
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::optional<std::string>> saved_;
};

// The step that failed, or nothing for an answer.
std::optional<FetchStage> StageOf(const FetchResult& got) {
  // An empty optional equals no stage, so comparing an unexpected answer with a stage fails the
  // check without touching error().
  if (got) return std::nullopt;
  return got.error().stage;
}

class HttpFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testing::HttpFixture(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a peer that
    // did not start.
    ASSERT_TRUE(peer_->ok()) << peer_->Error();
    peer_->SetRoutes("{}");
    peer_->ClearRequests();
  }

  testing::HttpFixture& peer() { return *peer_; }

  // One second keeps the tests that wait for a time-out short. The lower bound of 1900 ms in the
  // time-out test is derived from this value and must change with it.
  static HttpSettings Settings() {
    HttpSettings s;
    s.connect_timeout = std::chrono::seconds(1);
    s.timeout = std::chrono::seconds(1);
    return s;
  }

  // A client of the peer's `path`.
  HttpFetcher Fetcher(const std::string& path) { return HttpFetcher(peer().Url(path), Settings()); }

  // The table sent holds this one path. A test that needs two paths at once calls SetRoutes
  // itself.
  void Serve(const std::string& path, json route) { peer().SetRoutes(json{{path, std::move(route)}}.dump()); }

  static testing::HttpFixture* peer_;
};

testing::HttpFixture* HttpFetcherTest::peer_ = nullptr;

// An error status with a body counts as an answer. value_or("failed") turns a failed fetch into a
// text that differs from the expected body, so the check reports it without reading an absent
// value.
TEST_F(HttpFetcherTest, StatusIsNotExamined) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    peer().SetRoutes(json{{"/explorer", {{"status", status}, {"body", R"({"Commit":"E"})"}}},
                          {"/master", {{"status", status}, {"body", R"([{"uri":"registry.git","commit":"M"}])"}}}}
                         .dump());
    EXPECT_EQ(Fetcher("/explorer").Get().value_or("failed"), R"({"Commit":"E"})");
    EXPECT_EQ(Fetcher("/master").Get().value_or("failed"), R"([{"uri":"registry.git","commit":"M"}])");
  }
}

// Nine redirects and the final answer make 9 + 1 = 10 requests. With ten redirects the tenth is
// received but not followed, so the peer again sees 10 requests, and the fetch fails.
TEST_F(HttpFetcherTest, NineRedirectsAreFollowedATenthFails) {
  Serve("/explorer", {{"redirects", 9}, {"body", R"({"Commit":"After9"})"}});
  EXPECT_EQ(Fetcher("/explorer").Get().value_or("failed"), R"({"Commit":"After9"})");
  EXPECT_EQ(peer().Requests().size(), 10u);

  // Without this the second count would include the ten requests of the first fetch.
  peer().ClearRequests();
  Serve("/master", {{"redirects", 10}, {"body", R"([{"uri":"registry.git","commit":"c"}])"}});
  const FetchResult got = Fetcher("/master").Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(peer().Requests().size(), 10u);
  EXPECT_EQ(got.error().stage, FetchStage::Request);
  EXPECT_THAT(got.error().message, HasSubstr("redirects"));
}

TEST_F(HttpFetcherTest, AnswerThatNeverComesIsARequestFailureAtTheTimeOut) {
  peer().SetRoutes(json{{"/explorer", {{"hang", 30}}}, {"/master", {{"hang", 30}}}}.dump());
  // Both fetchers are made before the clock starts, so the time measured is that of the two Get
  // calls alone.
  HttpFetcher explorer_fetcher = Fetcher("/explorer");
  HttpFetcher master_fetcher = Fetcher("/master");
  const auto start = std::chrono::steady_clock::now();
  const FetchResult explorer = explorer_fetcher.Get();
  const FetchResult master = master_fetcher.Get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out"));
  // Two waits of 1 s in a row make about 2000 ms; the bound leaves 100 ms for timers that fire a
  // little early.
  EXPECT_GE(took, std::chrono::milliseconds(1900));  // each request waited its own 1 s
  EXPECT_EQ(explorer.error().stage, FetchStage::Request);
  EXPECT_EQ(master.error().stage, FetchStage::Request);
}

// The message says "timed out" here as it does when no answer comes; it is the stage that tells
// the two apart.
TEST_F(HttpFetcherTest, TimeOutDuringTheBodyIsAReadFailure) {
  peer().SetRoutes(json{{"/explorer", {{"drip", {{"length", 100}, {"interval", 0.2}}}}},
                        {"/master", {{"drip", {{"length", 100}, {"interval", 0.2}}}}}}
                       .dump());
  const FetchResult explorer = Fetcher("/explorer").Get();
  const FetchResult master = Fetcher("/master").Get();
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out"));
  EXPECT_EQ(explorer.error().stage, FetchStage::Read);
  EXPECT_EQ(master.error().stage, FetchStage::Read);
}

TEST_F(HttpFetcherTest, BodyLimitIsSixteenMebibytes) {
  // 16 << 20 is 16777216. The body {"Commit":"A"} has 14 characters, so a pad of kLimit - 14 gives
  // exactly the limit and kLimit - 13 gives 16777217.
  constexpr int kLimit = 16 << 20;
  HttpFetcher fetcher = Fetcher("/explorer");
  // Exactly at the limit: read whole.
  Serve("/explorer", {{"pad", kLimit - 14}, {"body", R"({"Commit":"A"})"}});
  const FetchResult at_limit = fetcher.Get();
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), size_t{kLimit});
  // The body's text stands after the padding, so finding it at the end shows that the tail was not
  // cut off.
  EXPECT_TRUE(at_limit->ends_with(R"({"Commit":"A"})"));
  // One byte more: the read fails with our own error.
  Serve("/explorer", {{"pad", kLimit - 13}, {"body", R"({"Commit":"A"})"}});
  const FetchResult got = fetcher.Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, HasSubstr("longer than 16777216 bytes"));
  EXPECT_EQ(got.error().stage, FetchStage::Read);
}

TEST_F(HttpFetcherTest, GzipIsAskedForAndDecodedAndTheLimitCountsDecodedBytes) {
  Serve("/explorer", {{"gzip", true}, {"body", R"({"Commit":"Zipped"})"}});
  HttpFetcher fetcher = Fetcher("/explorer");
  EXPECT_EQ(fetcher.Get().value_or("failed"), R"({"Commit":"Zipped"})");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json request = json::parse(requests[0]);
  // With the default "", an absent header fails the comparison instead of throwing.
  EXPECT_EQ(request["headers"].value("accept-encoding", ""), "gzip");
  EXPECT_FALSE(request["headers"].contains("user-agent"));

  // 17 MiB of blanks compress to a few kilobytes but still exceed the limit.
  Serve("/explorer", {{"gzip", true}, {"pad", 17 << 20}, {"body", "{}"}});
  EXPECT_EQ(StageOf(fetcher.Get()), FetchStage::Read);
}

TEST_F(HttpFetcherTest, ConnectionIsKeptAndReused) {
  Serve("/explorer", {{"body", R"({"Commit":"a"})"}});
  HttpFetcher fetcher = Fetcher("/explorer");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetcher.Get().has_value());
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests on one kept connection show the same client port; a new connection would normally
  // come from another.
  const int port = json::parse(requests[0])["client_port"];
  for (const auto& r : requests) EXPECT_EQ(json::parse(r)["client_port"], port);
}

TEST_F(HttpFetcherTest, RefusedConnectionIsARequestFailure) {
  // Nothing is expected to listen on port 1. The second URL takes the same path with an IPv6
  // literal, whose brackets keep the address apart from the port.
  for (const char* url : {"http://127.0.0.1:1/api/registry/.meta", "http://[::1]:1/api/git-db-state"}) {
    SCOPED_TRACE(url);
    HttpFetcher fetcher(url, Settings());
    EXPECT_EQ(StageOf(fetcher.Get()), FetchStage::Request);
  }
}

// A fetcher that took the first headers to arrive as the start of the answer would report Read
// here.
TEST_F(HttpFetcherTest, RedirectToADeadPeerIsARequestFailure) {
  // The redirect's own headers arrived, but the answer never came.
  Serve("/explorer", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/gone"}}}});
  EXPECT_EQ(StageOf(Fetcher("/explorer").Get()), FetchStage::Request);
}

TEST_F(HttpFetcherTest, ResolveEntriesStandInForNameResolution) {
  HttpSettings settings = Settings();
  const std::string port = std::to_string(peer().port());
  // An entry reads host:port:address. Names under .invalid do not resolve, so the fetch can
  // succeed through this entry alone, and its port has to match the one in the URL.
  settings.resolve = {"explorer.invalid:" + port + ":127.0.0.1"};
  Serve("/explorer", {{"body", R"({"Commit":"named"})"}});
  HttpFetcher fetcher("http://explorer.invalid:" + port + "/explorer", settings);
  EXPECT_EQ(fetcher.Get().value_or("failed"), R"({"Commit":"named"})");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The entry changes where the connection goes, not what is asked for: the Host header keeps the
  // name.
  EXPECT_EQ(json::parse(requests[0])["headers"].value("host", ""), "explorer.invalid:" + port);
}

// The peer doubles as proxy: a proxied request arrives with the absolute URL
// as its target, a direct one with the path only.
TEST_F(HttpFetcherTest, ProxyFromTheEnvironment) {
  const std::string self = "http://127.0.0.1:" + std::to_string(peer().port());
  const std::string dead = "http://127.0.0.1:1";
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
    peer().ClearRequests();
    // Made anew for each case and before the fetcher. It also hides proxy variables of the
    // surrounding shell, which the case without variables depends on.
    ProxyEnvironment env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    HttpFetcher fetcher = Fetcher("/explorer");  // reads the environment when made
    const FetchResult got = fetcher.Get();
    // This asks whether `proxied` is empty, not whether it is false; a case that expects a direct
    // request goes on to the checks below.
    if (!c.proxied) {
      EXPECT_EQ(StageOf(got), FetchStage::Request);
      continue;
    }
    EXPECT_EQ(got.value_or("failed"), R"({"Commit":"p"})");
    const auto requests = peer().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0])["target"], *c.proxied ? peer().Url("/explorer") : "/explorer");
  }
}

TEST_F(HttpFetcherTest, FailureNamesTheUrlOnOneLine) {
  // Twenty redirects exceed the limit, which makes a failure that needs no waiting.
  Serve("/explorer", {{"redirects", 20}});
  const FetchResult got = Fetcher("/explorer").Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, HasSubstr(peer().Url("/explorer")));
  EXPECT_THAT(got.error().message, Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace tz61::dns
