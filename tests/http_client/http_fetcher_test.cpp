#include "http_client/http_fetcher.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client/connection_pool.hpp"
#include "service/util/event_loop.hpp"
#include "support/http_fixture.hpp"
#include "support/test_support.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Gzip;
using ::testing::HasSubstr;
using testing::Hex;
using testing::ManualClock;
using ::testing::Not;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// Clears the proxy variables for the test and puts back what was there.
class ProxyVariables {
 public:
  ProxyVariables() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyVariables() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::optional<std::string>> saved_;
};

// The step that failed, or nothing for an answer.
std::optional<ErrorKind> StageOf(const Result<std::string>& got) {
  if (got) return std::nullopt;
  return got.error().kind;
}

// A TCP listener that never accepts: with a backlog of one and two
// connections waiting in it, the next connection attempt gets no answer to
// its SYN, so connecting hangs until the client gives up. On 127.0.0.1 and a
// free port unless told an address and a port.
class FullListener {
 public:
  explicit FullListener(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    const auto ip = boost::asio::ip::make_address(address);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ip.is_v4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      const auto bytes = ip.to_v4().to_bytes();
      std::memcpy(&a->sin_addr, bytes.data(), bytes.size());
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      const auto bytes = ip.to_v6().to_bytes();
      std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
      len = sizeof *a;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&storage);
    fd_ = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (sa->sa_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::bind(fd_, sa, len);
    ::listen(fd_, 0);
    ::getsockname(fd_, sa, &len);
    port_ = ntohs(sa->sa_family == AF_INET ? reinterpret_cast<sockaddr_in*>(sa)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(sa)->sin6_port);
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, sa, len);
      fillers_.push_back(c);
    }
    // The queue is full once the first filler's handshake is complete.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether a connection has arrived beyond the fillers.
  bool Accepted() {
    int seen = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++seen;
    }
    return seen > static_cast<int>(fillers_.size());
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A lookup that answers every name with `addresses`, in their order.
Lookup LookupOf(std::vector<std::string> addresses) {
  return [addresses = std::move(addresses)](const std::string&) -> Result<Addresses> {
    Addresses out;
    for (const auto& a : addresses) out.push_back(boost::asio::ip::make_address(a));
    return out;
  };
}

// `count` addresses of one family that drop every SYN to `port`: listeners
// whose queue is full (FullListener), all on loopback. The IPv4 ones are
// 127.0.0.2 and up; the IPv6 ones are ::1 and then the IPv4-mapped forms of
// 127.0.1.1 and up, IPv6 addresses to the client (it connects to them on IPv6
// sockets) and SYNs to an IPv4 listener for loopback.
class DeadAddresses {
 public:
  DeadAddresses(bool v6, size_t count, uint16_t port) {
    for (size_t i = 0; i < count; ++i) {
      std::string address =
          v6 ? (i == 0 ? "::1" : "::ffff:127.0.1." + std::to_string(i)) : "127.0.0." + std::to_string(i + 2);
      const std::string listen = address.starts_with("::ffff:") ? address.substr(7) : address;
      listeners_.push_back(std::make_unique<FullListener>(listen, port));
      addresses_.push_back(std::move(address));
    }
  }
  // The first `count` of them.
  std::vector<std::string> First(size_t count) const {
    return std::vector<std::string>(addresses_.begin(), addresses_.begin() + static_cast<std::ptrdiff_t>(count));
  }

 private:
  std::vector<std::unique_ptr<FullListener>> listeners_;
  std::vector<std::string> addresses_;
};

class HttpFetcherTest : public testing::HttpPeerTest {
 protected:
  static HttpSettings Settings() {
    HttpSettings s;
    s.connect_timeout = std::chrono::seconds(1);
    s.timeout = std::chrono::seconds(1);
    return s;
  }

  // A client on the test's loop; the proxy comes from the environment unless
  // given.
  HttpFetcher Fetcher(HttpSettings s = Settings()) { return HttpFetcher(loop_, std::move(s)); }
  HttpFetcher Fetcher(HttpSettings s, ProxyEnvironment proxy) {
    return HttpFetcher(loop_, std::move(s), std::move(proxy));
  }
  // One GET of the peer's `path` by a new client.
  Result<std::string> Get(const std::string& path) { return Fetcher().Get(peer().Url(path)); }

  void Serve(const std::string& path, json route) { peer().SetRoutes(json{{path, std::move(route)}}.dump()); }
  void Serve(json routes) { peer().SetRoutes(routes.dump()); }

  std::vector<json> Requests() {
    std::vector<json> out;
    for (const auto& line : peer().Requests()) out.push_back(json::parse(line));
    return out;
  }

  // Runs the loop for `d`, as the collection task does between ticks.
  void RunFor(std::chrono::milliseconds d) { loop_.RunUntil(SteadyClock::now() + d, never_); }

  // A client on a loop of its own, whose clock the test moves on.
  HttpFetcher HandFetcher(HttpSettings s) { return HttpFetcher(hand_loop_, std::move(s)); }

  // True once the GET started next on the hand-driven loop has come to its
  // first wait (its deadline taken from the clock): a first mark, posted
  // now, runs before the GET's start; a second one, posted once the first
  // has run, runs after it.
  std::function<bool()> LoopReached() {
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(hand_loop_.context(), [first] { *first = true; });
    return [this, first, second, posted] {
      if (*first && !posted->exchange(true)) boost::asio::post(hand_loop_.context(), [second] { *second = true; });
      return second->load();
    };
  }

  // One GET on the hand-driven loop while another thread waits until
  // `ready` holds (at most 10 s of real time), then moves the clock on by
  // `by`, unless the GET has ended first: a time-out ends the GET only once
  // the clock says so.
  Result<std::string> GetThenAdvance(HttpFetcher& fetcher, const std::string& url, std::function<bool()> ready,
                                     std::chrono::nanoseconds by) {
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      const auto give_up = SteadyClock::now() + 10s;
      while (!ended && !ready() && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
      if (!ended) hand_.Advance(by);
    });
    Result<std::string> got = fetcher.Get(url);
    ended = true;
    driver.join();
    return got;
  }
  std::function<bool()> RequestsSeen(size_t n) {
    return [this, n] { return peer().Requests().size() >= n; };
  }

  EventLoop loop_;
  ManualClock hand_;
  EventLoop hand_loop_{hand_};
  StopSignal never_;
  std::vector<int> first_ports_;
};

TEST_F(HttpFetcherTest, StatusIsNotExamined) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    peer().SetRoutes(json{{"/explorer", {{"status", status}, {"body", R"({"Commit":"E"})"}}},
                          {"/master", {{"status", status}, {"body", R"([{"uri":"registry.git","commit":"M"}])"}}}}
                         .dump());
    EXPECT_EQ(Get("/explorer").value_or("failed"), R"({"Commit":"E"})");
    EXPECT_EQ(Get("/master").value_or("failed"), R"([{"uri":"registry.git","commit":"M"}])");
  }
}

TEST_F(HttpFetcherTest, NineRedirectsAreFollowedATenthFails) {
  Serve("/explorer", {{"redirects", 9}, {"body", R"({"Commit":"After9"})"}});
  EXPECT_EQ(Get("/explorer").value_or("failed"), R"({"Commit":"After9"})");
  EXPECT_EQ(peer().Requests().size(), 10u);

  peer().ClearRequests();
  Serve("/master", {{"redirects", 10}, {"body", R"([{"uri":"registry.git","commit":"c"}])"}});
  const Result<std::string> got = Get("/master");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(peer().Requests().size(), 10u);
  EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
  EXPECT_THAT(got.error().message, HasSubstr("redirects"));
}

TEST_F(HttpFetcherTest, AnswerThatNeverComesIsARequestFailureAtTheTimeOut) {
  peer().SetRoutes(json{{"/explorer", {{"hang", 30}}}, {"/master", {{"hang", 30}}}}.dump());
  HttpFetcher fetcher = HandFetcher(Settings());
  // Each request waits its own second on the client's clock.
  const Result<std::string> explorer = GetThenAdvance(fetcher, peer().Url("/explorer"), RequestsSeen(1), 1s);
  const Result<std::string> master = GetThenAdvance(fetcher, peer().Url("/master"), RequestsSeen(2), 1s);
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out after 1s waiting for the answer"));
  EXPECT_THAT(master.error().message, HasSubstr("timed out after 1s waiting for the answer"));
  EXPECT_EQ(explorer.error().kind, ErrorKind::kNoAnswer);
  EXPECT_EQ(master.error().kind, ErrorKind::kNoAnswer);
}

TEST_F(HttpFetcherTest, TimeOutDuringTheBodyIsAReadFailure) {
  peer().SetRoutes(json{{"/explorer", {{"drip", {{"length", 100}, {"interval", 0.2}}}}},
                        {"/master", {{"drip", {{"length", 100}, {"interval", 0.2}}}}}}
                       .dump());
  const Result<std::string> explorer = Get("/explorer");
  const Result<std::string> master = Get("/master");
  ASSERT_FALSE(explorer.has_value());
  ASSERT_FALSE(master.has_value());
  EXPECT_THAT(explorer.error().message, HasSubstr("timed out"));
  EXPECT_EQ(explorer.error().kind, ErrorKind::kUnreadBody);
  EXPECT_EQ(master.error().kind, ErrorKind::kUnreadBody);
}

TEST_F(HttpFetcherTest, BodyLimitIsSixteenMebibytes) {
  constexpr int kLimit = 16 << 20;
  HttpFetcher fetcher = Fetcher();
  // Exactly at the limit: read whole.
  Serve("/explorer", {{"pad", kLimit - 14}, {"body", R"({"Commit":"A"})"}});
  const Result<std::string> at_limit = fetcher.Get(peer().Url("/explorer"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), size_t{kLimit});
  EXPECT_TRUE(at_limit->ends_with(R"({"Commit":"A"})"));
  // One byte more: the read fails with our own error.
  Serve("/explorer", {{"pad", kLimit - 13}, {"body", R"({"Commit":"A"})"}});
  const Result<std::string> got = fetcher.Get(peer().Url("/explorer"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, HasSubstr("longer than 16777216 bytes"));
  EXPECT_EQ(got.error().kind, ErrorKind::kUnreadBody);
}

// Framing of a chunked body that never reaches its end of line costs the
// connection's read budget and no more: the fetch fails as soon as the line
// has outgrown its limit, naming it, long before the overall time-out.
TEST_F(HttpFetcherTest, ChunkedFramingThatNeverEndsFailsAtItsLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;  // after the header
    std::string fill;   // sent again and again
    std::string names;
  };
  const std::vector<Case> cases = {
      {"chunk-size line", "", "0", "a chunk-size line is longer than 4096 bytes"},
      {"chunk extension", "1;", "a", "a chunk-size line is longer than 4096 bytes"},
      {"quoted extension value", "1;x=\"", "a", "a chunk-size line is longer than 4096 bytes"},
      {"trailer field", "2\r\n{}\r\n0\r\nX-Trailer: ", "a", "a trailer field is longer than 4096 bytes"},
      {"trailer section", "2\r\n{}\r\n0\r\n", "X: a\r\n", "the trailer section is longer than 16384 bytes"},
  };
  HttpSettings settings = Settings();
  settings.timeout = std::chrono::seconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("/explorer", {{"endless", {{"hex", Hex(head + c.start)}, {"fill_hex", Hex(c.fill)}, {"seconds", 30}}}});
    const Result<std::string> got = Fetcher(settings).Get(peer().Url("/explorer"));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, HasSubstr("reading the body from 127.0.0.1:"));
    EXPECT_THAT(got.error().message, HasSubstr(c.names));
    EXPECT_EQ(got.error().kind, ErrorKind::kUnreadBody);
  }
}

TEST_F(HttpFetcherTest, GzipIsAskedForAndDecodedAndTheLimitCountsDecodedBytes) {
  Serve("/explorer", {{"gzip", true}, {"body", R"({"Commit":"Zipped"})"}});
  HttpFetcher fetcher = Fetcher();
  EXPECT_EQ(fetcher.Get(peer().Url("/explorer")).value_or("failed"), R"({"Commit":"Zipped"})");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json request = json::parse(requests[0]);
  EXPECT_EQ(request["headers"].value("accept-encoding", ""), "gzip");
  EXPECT_FALSE(request["headers"].contains("user-agent"));

  // 17 MiB of blanks compress to a few kilobytes but still exceed the limit.
  Serve("/explorer", {{"gzip", true}, {"pad", 17 << 20}, {"body", "{}"}});
  EXPECT_EQ(StageOf(fetcher.Get(peer().Url("/explorer"))), ErrorKind::kUnreadBody);
}

TEST_F(HttpFetcherTest, RefusedConnectionIsARequestFailure) {
  for (const char* url : {"http://127.0.0.1:1/api/registry/.meta", "http://[::1]:1/api/git-db-state"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(StageOf(Fetcher().Get(url)), ErrorKind::kNoAnswer);
  }
}

TEST_F(HttpFetcherTest, RedirectToADeadPeerIsARequestFailure) {
  // The redirect's own headers arrived, but the answer never came.
  Serve("/explorer", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/gone"}}}});
  EXPECT_EQ(StageOf(Get("/explorer")), ErrorKind::kNoAnswer);
}

TEST_F(HttpFetcherTest, ResolveEntriesStandInForNameResolution) {
  HttpSettings settings = Settings();
  const std::string port = std::to_string(peer().port());
  settings.resolve = {"explorer.invalid:" + port + ":127.0.0.1"};
  Serve("/explorer", {{"body", R"({"Commit":"named"})"}});
  HttpFetcher fetcher = Fetcher(settings);
  EXPECT_EQ(fetcher.Get("http://explorer.invalid:" + port + "/explorer").value_or("failed"), R"({"Commit":"named"})");
  const auto requests = peer().Requests();
  ASSERT_EQ(requests.size(), 1u);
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
      {"NO_PROXY wins over no_proxy",
       {{"HTTP_PROXY", dead}, {"NO_PROXY", "other.invalid"}, {"no_proxy", "127.0.0.1"}},
       std::nullopt},
      {"NO_PROXY star", {{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}, false},
  };
  Serve("/explorer", {{"body", R"({"Commit":"p"})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    ProxyVariables env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    HttpFetcher fetcher = Fetcher();  // reads the environment when made
    const Result<std::string> got = fetcher.Get(peer().Url("/explorer"));
    if (!c.proxied) {
      EXPECT_EQ(StageOf(got), ErrorKind::kNoAnswer);
      continue;
    }
    EXPECT_EQ(got.value_or("failed"), R"({"Commit":"p"})");
    const auto requests = peer().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0])["target"], *c.proxied ? peer().Url("/explorer") : "/explorer");
  }
}

TEST_F(HttpFetcherTest, FailureNamesTheUrlOnOneLine) {
  Serve("/explorer", {{"redirects", 20}});
  const Result<std::string> got = Get("/explorer");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, HasSubstr(peer().Url("/explorer")));
  EXPECT_THAT(got.error().message, Not(HasSubstr("\n")));
}

TEST_F(HttpFetcherTest, BodiesAsTheyCameOrGunzipped) {
  const std::string text = R"({"Commit":"abc"})";
  const struct {
    const char* name;
    json route;
    std::optional<std::string> body;  // nothing: a read failure
    const char* error = "";
  } cases[] = {
      {"plain", {{"body", text}}, text},
      {"gzip asked for and decoded", {{"gzip", true}, {"body", text}}, text},
      {"two gzip members",
       {{"body_hex", Hex(Gzip("{\"Commit\":") + Gzip("\"abc\"}"))}, {"headers", {{"Content-Encoding", "gzip"}}}},
       text},
      {"identity", {{"body", text}, {"headers", {{"Content-Encoding", "identity"}}}}, text},
      {"empty", {{"body", ""}}, ""},
      {"gzip that is not", {{"body", text}, {"headers", {{"Content-Encoding", "gzip"}}}}, std::nullopt, "gzip: "},
      {"gzip cut short",
       {{"body_hex", Hex(Gzip(text).substr(0, 12))}, {"headers", {{"Content-Encoding", "gzip"}}}},
       std::nullopt,
       "gzip: the compressed body ends early"},
      {"an encoding not asked for",
       {{"body", text}, {"headers", {{"Content-Encoding", "br"}}}},
       std::nullopt,
       "unsupported content encoding \"br\""},
  };
  auto fetcher = Fetcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({{"/x", c.route}});
    const Result<std::string> got = fetcher.Get(peer().Url("/x"));
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::kUnreadBody);
      EXPECT_THAT(got.error().message, StartsWith("GET " + peer().Url("/x") + ": "));
      EXPECT_THAT(got.error().message, HasSubstr(c.error));
    }
  }
  for (const json& r : Requests()) {
    EXPECT_EQ(r["headers"].value("accept-encoding", ""), "gzip");
    EXPECT_EQ(r["headers"].size(), 2u) << r.dump();  // Host and Accept-Encoding, nothing else
  }
}

TEST_F(HttpFetcherTest, RedirectsAreResolvedAgainstTheRequest) {
  Serve({{"/a/b", {{"status", 302}, {"headers", {{"Location", "../c?x=1#frag"}}}}},
         {"/c", {{"status", 303}, {"headers", {{"Location", "/d/e"}}}}},
         {"/d/e", {{"status", 307}, {"headers", {{"Location", peer().Url("/f")}}}}},
         {"/f", {{"status", 308}, {"headers", {{"Location", "//127.0.0.1:" + std::to_string(peer().port()) + "/g"}}}}},
         {"/g", {{"body", "end"}}}});
  auto fetcher = Fetcher();
  EXPECT_EQ(fetcher.Get(peer().Url("/a/b")).value_or("failed"), "end");
  std::vector<std::string> targets;
  for (const json& r : Requests()) targets.push_back(r["target"]);
  EXPECT_EQ(targets, (std::vector<std::string>{"/a/b", "/c?x=1", "/d/e", "/f", "/g"}));
  EXPECT_EQ(fetcher.OpenConnections(), 1u);  // one endpoint, one connection for the whole chain
}

TEST_F(HttpFetcherTest, RedirectsOnlyToHttpAndNeverConnectElsewhere) {
  FullListener other;
  const std::string port = std::to_string(other.port());
  for (const std::string& location :
       std::vector<std::string>{"ftp://127.0.0.1:" + port + "/registry.json", "https://127.0.0.1:" + port + "/",
                                "file:///etc/passwd", "gopher://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(location);
    Serve({{"/x", {{"status", 301}, {"headers", {{"Location", location}}}}}});
    auto fetcher = Fetcher();
    const Result<std::string> got = fetcher.Get(peer().Url("/x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
    EXPECT_THAT(got.error().message, StartsWith("GET " + peer().Url("/x") + ": redirect to " + location));
    EXPECT_THAT(got.error().message, HasSubstr("not followed: unsupported scheme"));
  }
  EXPECT_FALSE(other.Accepted());
}

TEST_F(HttpFetcherTest, ProxySettings) {
  const std::string self = "127.0.0.1:" + std::to_string(peer().port());
  Serve({{"/x", {{"body", "p"}}}, {"/api/registry/.meta", {{"body", "p"}}}});
  const struct {
    const char* name;
    std::string proxy;
    std::string authorization;  // expected Proxy-Authorization, "" for none
  } cases[] = {
      {"host:port without a scheme", self, ""},
      {"http URL with a slash", "http://" + self + "/", ""},
      {"credentials", "http://user:pa%20ss@" + self, "Basic dXNlcjpwYSBzcw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    auto fetcher = Fetcher(Settings(), ProxyEnvironment{c.proxy, ""});
    // The target names another host; only the proxy is connected to.
    EXPECT_EQ(fetcher.Get("http://explorer.registry.tz61:8042/api/registry/.meta").value_or("failed"), "p");
    EXPECT_EQ(fetcher.Get("http://[fd61:7a36:a::1]:8080/x").value_or("failed"), "p");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], "http://explorer.registry.tz61:8042/api/registry/.meta");
    EXPECT_EQ(requests[0]["headers"]["host"], "explorer.registry.tz61:8042");
    EXPECT_EQ(requests[1]["target"], "http://[fd61:7a36:a::1]:8080/x");
    EXPECT_EQ(requests[1]["headers"]["host"], "[fd61:7a36:a::1]:8080");
    EXPECT_EQ(requests[0]["client_port"], requests[1]["client_port"]);  // one connection to the proxy
    EXPECT_EQ(requests[0]["headers"].value("proxy-authorization", ""), c.authorization);
  }

  for (const std::string& bad : std::vector<std::string>{"socks5://" + self, "https://" + self, "http://"}) {
    SCOPED_TRACE(bad);
    auto fetcher = Fetcher(Settings(), ProxyEnvironment{bad, ""});
    const Result<std::string> got = fetcher.Get(peer().Url("/x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
    EXPECT_THAT(got.error().message, StartsWith("GET " + peer().Url("/x") + ": proxy \"" + bad + "\": "));
  }
}

TEST_F(HttpFetcherTest, ConnectAndOverallTimeOutsAreApart) {
  Serve({{"/hang", {{"hang", 30}}}});
  {
    // The peer accepts at once and never answers: the overall bound ends it.
    HttpSettings s;
    s.connect_timeout = 5s;
    s.timeout = 1s;
    auto fetcher = HandFetcher(s);
    const Result<std::string> got = GetThenAdvance(fetcher, peer().Url("/hang"), RequestsSeen(1), 1s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
    EXPECT_THAT(got.error().message, HasSubstr("timed out after 1s waiting for the answer"));
  }
  // A SYN without an answer: the shorter of the two bounds ends it, and the
  // failure names that one.
  FullListener full;
  const std::string peer_text = "127.0.0.1:" + std::to_string(full.port());
  const struct {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds timeout;
    std::string reason;
  } cases[] = {
      {500ms, 5s, "connect to " + peer_text + ": timed out after 500ms"},
      {5s, 500ms, "timed out after 500ms connecting to " + peer_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    HttpSettings s;
    s.connect_timeout = c.connect_timeout;
    s.timeout = c.timeout;
    auto fetcher = HandFetcher(s);
    const std::string url = "http://" + peer_text + "/";
    // The connect is under way once the loop has come to its first wait; the
    // clock then moves past the shorter bound, not up to the longer one.
    const Result<std::string> got = GetThenAdvance(fetcher, url, LoopReached(), 501ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
    EXPECT_EQ(got.error().message, "GET " + url + ": " + c.reason);
  }
}

// A lookup that answers only when the test lets it, at most after 20 s.
class HeldLookup {
 public:
  Lookup Function() {
    return [this](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
      std::unique_lock lock(mutex_);
      ++started_;
      released_.wait_for(lock, 20s, [this] { return release_; });
      ++returned_;
      returned_cv_.notify_all();
      if (host == "gone.invalid") return Fail("lookup gone.invalid: no such host");
      return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    };
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  bool AwaitReturned(int n) {
    std::unique_lock lock(mutex_);
    return returned_cv_.wait_for(lock, 10s, [&] { return returned_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  ~HeldLookup() {
    Release();
    std::unique_lock lock(mutex_);
    returned_cv_.wait_for(lock, 10s, [this] { return returned_ >= started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable returned_cv_;
  bool release_ = false;
  int started_ = 0;
  int returned_ = 0;
};

// A GET's settings whose lookups `lookup` holds, with a time-out of 400 ms.
HttpSettings HeldSettings(HeldLookup& lookup) {
  HttpSettings s;
  s.timeout = 400ms;
  s.lookup = lookup.Function();
  return s;
}

// Under a resolver that never answers, each GET gives up at its time-out, and
// the later ones join the lookup under way instead of starting another.
TEST_F(HttpFetcherTest, LookupThatDoesNotReturnIsAbandonedAtTheOverallTimeOutAndJoined) {
  Serve({{"/x", {{"body", "named"}}}});
  HeldLookup lookup;
  const HttpSettings s = HeldSettings(lookup);
  const std::string url = "http://held.invalid:" + std::to_string(peer().port()) + "/x";
  {
    auto fetcher = HandFetcher(s);
    for (int i = 0; i < 3; ++i) {  // a later GET is held no longer than the first: its own 400 ms
      const Result<std::string> got = GetThenAdvance(
          fetcher, url, i == 0 ? std::function<bool()>([&] { return lookup.Started() == 1; }) : LoopReached(), 400ms);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
      EXPECT_EQ(got.error().message, "GET " + url + ": lookup held.invalid: timed out after 400ms");
    }
    EXPECT_EQ(lookup.Started(), 1);  // one lookup thread for the name
  }                                  // the client goes while its lookup still hangs
  lookup.Release();
  EXPECT_TRUE(lookup.AwaitReturned(1));
  RunFor(50ms);  // nothing was posted for the client that is gone
  EXPECT_TRUE(Requests().empty());
}

// A lookup that ended after its GET gave up leaves nothing behind: the next
// GET of the name starts a new one and joins it.
TEST_F(HttpFetcherTest, LookupThatEndedLateIsStartedAnew) {
  Serve({{"/x", {{"body", "named"}}}});
  HeldLookup lookup;
  const HttpSettings s = HeldSettings(lookup);
  const std::string url = "http://held.invalid:" + std::to_string(peer().port()) + "/x";
  auto fetcher = HandFetcher(s);
  EXPECT_FALSE(GetThenAdvance(
                   fetcher, url, [&] { return lookup.Started() == 1; }, 400ms)
                   .has_value());
  lookup.Release();
  ASSERT_TRUE(lookup.AwaitReturned(1));
  // The lookup's thread ends just after its function has returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fetcher.Get(url).value_or("failed"), "named");  // the clock stands: no time-out
  EXPECT_EQ(lookup.Started(), 2);
}

TEST_F(HttpFetcherTest, LookupAnswersAndResolveEntries) {
  Serve({{"/x", {{"body", "named"}}}});
  HeldLookup lookup;
  lookup.Release();
  const std::string port = std::to_string(peer().port());
  HttpSettings s = Settings();
  s.lookup = lookup.Function();
  s.resolve = {"entry.invalid:" + port + ":127.0.0.1"};
  auto fetcher = Fetcher(s);
  EXPECT_EQ(fetcher.Get("http://held.invalid:" + port + "/x").value_or("failed"), "named");
  EXPECT_EQ(fetcher.Get("http://Entry.Invalid:" + port + "/x").value_or("failed"), "named");
  EXPECT_EQ(lookup.Started(), 1);  // the entry stood in for a lookup
  const Result<std::string> gone = fetcher.Get("http://gone.invalid:" + port + "/x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "GET http://gone.invalid:" + port + "/x: lookup gone.invalid: no such host");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["host"], "held.invalid:" + port);
  EXPECT_EQ(requests[1]["headers"]["host"], "Entry.Invalid:" + port);
}

TEST_F(HttpFetcherTest, FailuresNameTheOperationTheUrlAndTheReason) {
  Serve({{"/big", {{"pad", 100}, {"body", "{}"}}}, {"/loop", {{"redirects", 50}}}});
  HttpSettings s = Settings();
  s.body_limit = 64;
  auto fetcher = Fetcher(s);
  const std::string base = peer().Url("");
  const struct {
    std::string url;
    ErrorKind stage;
    std::string reason;
  } cases[] = {
      {"http://127.0.0.1:1/x", ErrorKind::kNoAnswer, "connect to 127.0.0.1:1: connection refused"},
      {"http://[::1]:1/x", ErrorKind::kNoAnswer, "connect to [::1]:1: connection refused"},
      {"https://127.0.0.1:1/x", ErrorKind::kNoAnswer, "unsupported scheme \"https\""},
      {"http://127.0.0.1:99999/x", ErrorKind::kNoAnswer, "bad port \"99999\""},
      {"not a url", ErrorKind::kNoAnswer, "bad URL: "},
      {base + "/big", ErrorKind::kUnreadBody, "response body is longer than 64 bytes"},
      {base + "/loop", ErrorKind::kNoAnswer,
       "stopped after 9 redirects: the answer was one more redirect (to /loop?hop=10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<std::string> got = fetcher.Get(c.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.stage);
    EXPECT_THAT(got.error().message, StartsWith("GET " + c.url + ": " + c.reason));
  }
}

// A name with several addresses: the live one is reached inside the bound
// whatever comes before it. A dead address drops the SYNs (a listener whose
// queue is full, on the peer's port), a refused one answers with a reset.
TEST_F(HttpFetcherTest, AddressesAreTriedInTurnInsideTheBound) {
  Serve({{"/x", {{"body", "reached"}}}});
  const uint16_t port = static_cast<uint16_t>(peer().port());
  FullListener dead_v6("::1", port);
  FullListener dead_v4("127.0.0.2", port);
  std::vector<std::unique_ptr<FullListener>> more_dead;
  for (const char* a : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
    more_dead.push_back(std::make_unique<FullListener>(a, port));
  }
  const std::string live = "127.0.0.1", refused = "127.0.0.3";
  const struct {
    const char* name;
    std::vector<std::string> addresses;
    std::optional<std::string> error;  // nothing: the answer comes
  } cases[] = {
      {"dead IPv6 first, live IPv4 second", {"::1", live}, std::nullopt},
      {"refused first", {refused, live}, std::nullopt},
      {"two dead before the live one", {"::1", "127.0.0.2", live}, std::nullopt},
      {"refused, dead, live", {refused, "::1", live}, std::nullopt},
      {"six dead before the live one: the oldest attempts give way",
       {"::1", "127.0.0.2", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", live},
       std::nullopt},
      {"all dead",
       {"::1", "127.0.0.2"},
       "connect to [::1]:" + std::to_string(port) + ", 127.0.0.2:" + std::to_string(port) + ": timed out after 2s"},
      {"all refused", {refused, "127.0.0.4"}, "connect to 127.0.0.4:" + std::to_string(port) + ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    HttpSettings s;
    s.connect_timeout = 2s;
    s.timeout = 3s;
    s.lookup = LookupOf(c.addresses);
    auto fetcher = Fetcher(s);
    const std::string url = "http://several.invalid:" + std::to_string(port) + "/x";
    const Result<std::string> got = fetcher.Get(url);
    if (!c.error) {
      EXPECT_EQ(got.value_or(got.error().message), "reached");
      EXPECT_EQ(Requests().size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "GET " + url + ": " + *c.error);
      EXPECT_TRUE(Requests().empty());
    }
  }
}

// The families take turns: a live address behind any number of dead ones of
// the other family is the second tried, one stagger after the first, well
// inside a connect bound of 1 s. (Tried in the resolver's order, a live IPv4
// address behind 12 dead IPv6 ones took 3 s.)
TEST_F(HttpFetcherTest, LiveAddressBehindDeadOnesOfTheOtherFamilyIsReachedSoon) {
  testing::HttpFixture v6_peer("::1");
  ASSERT_TRUE(v6_peer.ok()) << v6_peer.Error();
  const std::string routes = json{{"/x", {{"body", "reached"}}}}.dump();
  peer().SetRoutes(routes);
  v6_peer.SetRoutes(routes);
  const struct {
    const char* name;
    bool dead_v6;
    testing::HttpFixture* live;
    const char* live_address;
  } directions[] = {
      {"dead IPv6, live IPv4", true, &peer(), "127.0.0.1"},
      {"dead IPv4, live IPv6", false, &v6_peer, "::1"},
  };
  for (const auto& d : directions) {
    const uint16_t port = static_cast<uint16_t>(d.live->port());
    const DeadAddresses dead(d.dead_v6, 90, port);
    for (const size_t count : {size_t{1}, size_t{12}, size_t{90}}) {
      SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(count) + " dead");
      d.live->ClearRequests();
      std::vector<std::string> addresses = dead.First(count);
      addresses.push_back(d.live_address);
      HttpSettings s;
      s.connect_timeout = 1s;
      s.timeout = 3s;
      s.lookup = LookupOf(addresses);
      const Result<std::string> got = Fetcher(s).Get("http://several.invalid:" + std::to_string(port) + "/x");
      EXPECT_EQ(got.value_or(got.error().message), "reached");
      EXPECT_EQ(d.live->Requests().size(), 1u);
    }
  }
}

// A refused address gives way to the next at once: with the stagger at 2 s,
// a live address behind refused ones of either family answers long before
// the first stagger would have run out.
TEST_F(HttpFetcherTest, RefusedAddressGivesWayAtOnce) {
  Serve({{"/x", {{"body", "reached"}}}});
  const uint16_t port = static_cast<uint16_t>(peer().port());
  const std::string live = "127.0.0.1";  // nothing listens on the others at the peer's port
  const struct {
    const char* name;
    std::vector<std::string> addresses;
  } cases[] = {
      {"refused first, live second", {"127.0.0.3", live}},
      {"refused IPv6 first, live IPv4 second", {"::1", live}},
      {"three refused of both families, then the live one", {"::1", "127.0.0.3", "127.0.0.4", live}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    HttpSettings s;
    s.connect_stagger = 2s;
    s.connect_timeout = 5s;
    s.timeout = 5s;
    s.lookup = LookupOf(c.addresses);
    auto fetcher = HandFetcher(s);
    const MonoTime start = hand_.Mono();
    // The clock moves only when the GET is still waiting after 10 s.
    const Result<std::string> got = GetThenAdvance(
        fetcher, "http://several.invalid:" + std::to_string(port) + "/x", [] { return false; }, 2s);
    EXPECT_EQ(got.value_or(got.error().message), "reached");
    EXPECT_EQ(hand_.Mono(), start) << "the GET waited for the stagger";
    EXPECT_EQ(Requests().size(), 1u);
  }
}

// What the client tells its pool: every endpoint a redirect visits is an
// endpoint of its own, and a chain's first request is the GET's own endpoint,
// whose connection is there for the next GET of the URL however many others
// its chain visited. (Which connections the pool keeps, and that it closes
// the rest at once, its own test shows.)
TEST_F(HttpFetcherTest, RedirectChainsKeepTheirFirstHops) {
  const std::string port = std::to_string(peer().port());
  HttpSettings s = Settings();
  json routes = json::object();
  // Two chains, as the explorer's and the master's: each through its own
  // names, all served by the one peer.
  for (const std::string chain : {"e", "m"}) {
    s.resolve.push_back(chain + ".invalid:" + port + ":127.0.0.1");
    for (int hop = 0; hop < 9; ++hop) {
      const std::string name = chain + std::to_string(hop) + ".invalid";
      s.resolve.push_back(name + ":" + port + ":127.0.0.1");
      const std::string next = hop < 8 ? chain + std::to_string(hop + 1) + ".invalid" : "";
      routes["/" + chain + std::to_string(hop)] =
          next.empty() ? json{{"body", chain}}
                       : json{{"status", 302},
                              {"headers",
                               {{"Location", "http://" + next + ":" + port + "/" + chain + std::to_string(hop + 1)}}}};
    }
  }
  Serve(routes);
  auto fetcher = Fetcher(s);
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    peer().ClearRequests();
    EXPECT_EQ(fetcher.Get("http://e.invalid:" + port + "/e0").value_or("failed"), "e");
    EXPECT_EQ(fetcher.Get("http://m.invalid:" + port + "/m0").value_or("failed"), "m");
    // e.invalid and m.invalid, and the last two others (m7, m8).
    EXPECT_EQ(fetcher.OpenConnections(), HttpSettings{}.own_kept + HttpSettings{}.others_kept);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 18u);  // each chain: its own endpoint, then 8 others
    if (tick > 0) {
      // The own endpoints' connections served again: the first request of
      // each chain came on a kept connection.
      EXPECT_EQ(requests[0]["client_port"], first_ports_[0]);
      EXPECT_EQ(requests[9]["client_port"], first_ports_[1]);
    } else {
      first_ports_ = {requests[0]["client_port"].get<int>(), requests[9]["client_port"].get<int>()};
    }
  }
}

}  // namespace
}  // namespace tz61
