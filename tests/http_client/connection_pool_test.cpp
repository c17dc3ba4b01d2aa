#include "http_client/connection_pool.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "service/util/event_loop.hpp"
#include "support/http_fixture.hpp"
#include "support/test_support.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Hex;
using SteadyClock = std::chrono::steady_clock;

// Long enough for any wait on loopback; a fault that a wait is to show makes
// it run out.
constexpr auto kBound = 5s;

// Whether `done` holds within kBound, looked at every few milliseconds: for
// what the peer logs, which no handler of the loop tells.
bool Eventually(const std::function<bool()>& done) {
  const auto end = SteadyClock::now() + kBound;
  while (!done()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ConnectionPoolTest : public testing::HttpPeerTest {
 protected:
  static HttpSettings Settings() {
    HttpSettings s;
    s.connect_timeout = kBound;
    s.timeout = kBound;
    return s;
  }

  // A request of `path` from `host:port` (the peer unless told), under the
  // pool's `key`, run on the loop to its end; `first` when it is the first
  // request of a GET's chain.
  Result<Answer> Ask(ConnectionPool& pool, const std::string& key, const std::string& path, bool first = false,
                     bool via_proxy = false, const std::string& host_port = "") {
    return AskOn(loop_, pool, key, path, first, via_proxy, host_port);
  }
  Result<Answer> AskOn(EventLoop& loop, ConnectionPool& pool, const std::string& key, const std::string& path,
                       bool first = false, bool via_proxy = false, const std::string& host_port = "") {
    const std::string url = host_port.empty() ? peer().Url(path) : "http://" + host_port + path;
    const auto target = TargetOf(*boost::urls::parse_uri(url));
    EXPECT_TRUE(target.has_value()) << url;
    GetRequest request(boost::beast::http::verb::get, target->origin_form, 11);
    request.set(boost::beast::http::field::host, target->host_header);
    std::optional<Result<Answer>> out;
    boost::asio::co_spawn(loop.context(),
                          pool.Request(*target, key, via_proxy, first, request, loop.clock().Mono() + kBound),
                          [&out](std::exception_ptr error, Result<Answer> got) {
                            out = error ? Fail("internal error", ErrorKind::kFailed) : std::move(got);
                          });
    loop.RunUntil([&out] { return out.has_value(); });
    return std::move(*out);
  }

  // Runs the loop, as the collection task does between requests, until
  // `done` holds; false when it still does not after kBound.
  bool RunLoopUntil(const std::function<bool()>& done) {
    const auto end = SteadyClock::now() + kBound;
    while (!done() && SteadyClock::now() < end) loop_.context().run_one_until(end);
    return done();
  }

  void Serve(json routes) { peer().SetRoutes(routes.dump()); }
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : peer().Requests()) out.push_back(json::parse(line));
    return out;
  }
  // The client ports of the requests since the log was last cleared whose
  // connections the peer saw closed (the closes of connections that earlier
  // tests left may come later).
  std::set<int> ClosedPorts() const {
    std::set<int> asked, out;
    for (const auto& r : Requests()) asked.insert(r["client_port"].get<int>());
    for (const auto& line : peer().Closes()) {
      const int port = json::parse(line)["client_port"];
      if (asked.contains(port)) out.insert(port);
    }
    return out;
  }
  int LastPort() const { return Requests().back()["client_port"]; }

  EventLoop loop_;
  StopSignal never_;
  HttpSettings settings_ = Settings();
  Resolver resolver_{loop_, {}, SystemLookup, settings_.timeout};
};

// A connection whose answer allows it serves the next request of its key,
// also after a redirect, whose body is read and dropped; one that may not is
// closed at once.
TEST_F(ConnectionPoolTest, KeptConnectionIsReused) {
  const struct {
    const char* name;
    json route;
    bool kept;
  } cases[] = {
      {"an answer with a length", {{"body", "a"}}, true},
      {"a redirect with a body", {{"status", 302}, {"headers", {{"Location", "/next"}}}, {"body", "dropped"}}, true},
      {"Connection: close", {{"body", "a"}, {"headers", {{"Connection", "close"}}}}, false},
      {"a body to the end of the connection", {{"raw_hex", Hex("HTTP/1.1 200 OK\r\n\r\nall of it")}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    Serve({{"/x", c.route}});
    ConnectionPool pool(loop_, settings_, resolver_);
    for (int i = 0; i < 3; ++i) {
      const Result<Answer> got = Ask(pool, "peer", "/x");
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(pool.Open(), c.kept ? 1u : 0u);
    }
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<int> ports;
    for (const auto& r : requests) ports.insert(r["client_port"].get<int>());
    EXPECT_EQ(ports.size(), c.kept ? 1u : 3u);
  }
  // Another key is another endpoint: it has a connection of its own.
  Serve({{"/x", {{"body", "a"}}}});
  ConnectionPool pool(loop_, settings_, resolver_);
  ASSERT_TRUE(Ask(pool, "one", "/x").has_value());
  const int one = LastPort();
  ASSERT_TRUE(Ask(pool, "two", "/x").has_value());
  EXPECT_NE(LastPort(), one);
  EXPECT_EQ(pool.Open(), 2u);
  ASSERT_TRUE(Ask(pool, "one", "/x").has_value());
  EXPECT_EQ(LastPort(), one);
}

// Every key is an endpoint (all of them served by the one peer here). The
// pool keeps the connections of the last own_kept first hops, and of at most
// others_kept other endpoints, the least recently used of those going first;
// the rest are closed at once, not at their idle time.
TEST_F(ConnectionPoolTest, KeepsTheLastFirstHopsAndAFewOthers) {
  const struct {
    const char* name;
    size_t own_kept, others_kept;
    std::string steps;  // the keys asked, in turn; "a*": as the first request of a GET's chain
    std::string kept;
  } cases[] = {
      {"others beyond the limit: the oldest go", 2, 2, "a* b* x1 x2 x3 x4", "a b x3 x4"},
      {"a reused other counts as recent", 2, 2, "a* x1 x2 x1 x3", "a x1 x3"},
      {"a first hop that is no longer among the last is an other", 2, 2, "a* b* x1 x2 c*", "b c x1 x2"},
      {"a first hop asked again keeps its place", 2, 0, "a* b* b* x1", "a b"},
      {"a first hop asked again is the latest", 2, 0, "a* b* a* c*", "a c"},
      {"a first hop that a redirect leads back to stays one", 2, 0, "a* a", "a"},
      {"other limits", 1, 3, "a* x1 b* x2 x3", "b x1 x2 x3"},
      {"none kept but the first hops", 3, 0, "a* x1 b* c*", "a b c"},
  };
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  Serve({{"/x", {{"body", "x"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    HttpSettings s = Settings();
    s.own_kept = c.own_kept;
    s.others_kept = c.others_kept;
    ConnectionPool pool(loop_, s, resolver_);
    const std::vector<std::string> kept_keys = words(c.kept);
    std::map<std::string, int> port;  // of each key's last request
    for (std::string key : words(c.steps)) {
      const bool first = key.ends_with('*');
      if (first) key.pop_back();
      const Result<Answer> got = Ask(pool, key, "/x", first);
      ASSERT_EQ(got ? got->body : got.error().message, "x");
      port[key] = LastPort();
    }
    EXPECT_EQ(pool.Open(), kept_keys.size());
    std::set<int> dropped;
    for (const auto& [key, p] : port) {
      if (std::find(kept_keys.begin(), kept_keys.end(), key) == kept_keys.end()) dropped.insert(p);
    }
    // The idle time is 90 s: the dropped ones were closed at once.
    EXPECT_TRUE(Eventually([&] { return ClosedPorts() == dropped; }))
        << ClosedPorts().size() << " closed, " << dropped.size() << " dropped";
    // The kept ones serve again.
    for (const std::string& key : kept_keys) {
      ASSERT_TRUE(Ask(pool, key, "/x").has_value());
      EXPECT_EQ(LastPort(), port[key]) << key;
    }
    EXPECT_EQ(pool.Open(), kept_keys.size());
  }
}

TEST_F(ConnectionPoolTest, KeptConnectionIsClosedWhenThePeerClosesIt) {
  Serve({{"/x", {{"body", "1"}, {"close", true}}}});
  ConnectionPool pool(loop_, settings_, resolver_);
  ASSERT_TRUE(Ask(pool, "peer", "/x").has_value());
  // The loop runs between requests; the peer's close arrives.
  EXPECT_TRUE(RunLoopUntil([&] { return pool.Open() == 0; }));
}

// Bytes that arrive on an idle connection answer no request of ours: the
// next request goes on a new connection, whether the loop ran in between (the
// watch closes it) or not (it is looked at before use).
TEST_F(ConnectionPoolTest, BytesOnAnIdleConnectionAreNotTakenForTheAnswer) {
  const std::string stray = Hex("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
  const std::string timeout = Hex("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  const struct {
    const char* name;
    json then;
    bool loop_runs;
  } cases[] = {
      {"a stray second answer, the loop running", {{"after", 0.05}, {"hex", stray}}, true},
      {"a stray second answer, the loop idle", {{"after", 0.05}, {"hex", stray}}, false},
      {"a 408 and a close, the loop running", {{"after", 0.05}, {"hex", timeout}, {"close", true}}, true},
      {"a 408 and a close, the loop idle", {{"after", 0.05}, {"hex", timeout}, {"close", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    Serve({{"/x", {{"body", "asked"}, {"then", c.then}}}});
    ConnectionPool pool(loop_, settings_, resolver_);
    const Result<Answer> first = Ask(pool, "peer", "/x");
    ASSERT_EQ(first ? first->body : first.error().message, "asked");
    if (c.loop_runs) {
      EXPECT_TRUE(RunLoopUntil([&] { return pool.Open() == 0; }));
    } else {
      // The peer logs the answer's end once the bytes after it are sent.
      ASSERT_TRUE(Eventually([] { return peer().Ends().size() == 1; }));
    }
    const Result<Answer> got = Ask(pool, "peer", "/x");
    EXPECT_EQ(got ? got->body : got.error().message, "asked");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["client_port"], requests[1]["client_port"]);
    // The next case begins once the peer is done with this one's answers.
    EXPECT_TRUE(Eventually([] { return peer().Ends().size() == 2; }));
  }
}

// A request goes again, once and on a new connection, when a reused
// connection ends before the answer's first byte: its peer had closed it
// meanwhile. Not on a new connection, and not once the answer has begun.
TEST_F(ConnectionPoolTest, RetryOnceOnAReusedConnectionClosedBeforeTheAnswer) {
  const std::string from = "127.0.0.1:" + std::to_string(peer().port());
  const struct {
    const char* name;
    json route;
    json next;               // what the requests after a first one meet; null: no first request
    size_t requests;         // seen by the peer, the first request's included
    std::string error = "";  // "" when the answer comes
    ErrorKind kind = ErrorKind::kNoAnswer;
  } cases[] = {
      {"a new connection closed without a byte",
       {{"raw_hex", ""}},
       nullptr,
       1,
       "reading the answer from " + from + ": end of stream"},
      {"a reused connection closed without a byte: sent again and answered",
       {{"body", "ok"}, {"reused", {{"raw_hex", ""}}}},
       json::object(),
       3},
      {"a reused connection closed without a byte, and the new one too: sent again once",
       {{"body", "ok"}},
       {{"raw_hex", ""}},
       3,
       "reading the answer from " + from + ": end of stream"},
      {"a reused connection, the answer begun",
       {{"body", "ok"}},
       {{"raw_hex", Hex("HTTP/1.1 200 OK\r\nContent-")}},
       2,
       "reading the answer from " + from + ": partial message"},
      {"a reused connection, the body cut short",
       {{"body", "ok"}},
       {{"raw_hex", Hex("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")}},
       2,
       "reading the body from " + from + ": partial message",
       ErrorKind::kUnreadBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().ClearRequests();
    Serve({{"/x", c.route}});
    ConnectionPool pool(loop_, settings_, resolver_);
    if (!c.next.is_null()) {
      const Result<Answer> warm = Ask(pool, "peer", "/x");
      ASSERT_EQ(warm ? warm->body : warm.error().message, "ok");
      if (!c.next.empty()) Serve({{"/x", c.next}});
    }
    const Result<Answer> got = Ask(pool, "peer", "/x");
    if (c.error.empty()) {
      EXPECT_EQ(got ? got->body : got.error().message, "ok");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.error);
    }
    const auto requests = Requests();
    EXPECT_EQ(requests.size(), c.requests);
    // Each request went on a connection of its own but the reused one.
    if (requests.size() == 3) {
      EXPECT_NE(requests[2]["client_port"], requests[1]["client_port"]);
    }
    EXPECT_EQ(pool.Open(), c.error.empty() ? 1u : 0u);
  }
}

// A peer that closes after each answer without saying so: whether its close
// has arrived before the next request or not, each request is answered, and
// sent once on the connection that answered it.
TEST_F(ConnectionPoolTest, ConnectionClosedByItsPeerAfterEachAnswer) {
  Serve({{"/x", {{"body", "fresh"}, {"close", true}}}});
  ConnectionPool pool(loop_, settings_, resolver_);
  ASSERT_TRUE(Ask(pool, "peer", "/x").has_value());
  EXPECT_TRUE(RunLoopUntil([&] { return pool.Open() == 0; }));
  for (int i = 0; i < 3; ++i) {
    const Result<Answer> got = Ask(pool, "peer", "/x");
    EXPECT_EQ(got ? got->body : got.error().message, "fresh");
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i]["client_port"], requests[i - 1]["client_port"]);
}

// The idle timer closes a kept connection max_idle after its last answer,
// while the loop runs and nobody asks; a request within the idle time reuses
// it, and one after it opens a new one.
TEST_F(ConnectionPoolTest, IdleConnectionIsClosedByATimer) {
  Serve({{"/x", {{"body", "1"}}}});
  testing::ManualClock clock;
  EventLoop loop(clock);
  HttpSettings s = Settings();
  s.max_idle = 500ms;
  Resolver resolver(loop, {}, SystemLookup, s.timeout);
  ConnectionPool pool(loop, s, resolver);
  const auto pass = [&](std::chrono::milliseconds d) {
    clock.Advance(d);
    loop.RunUntil(clock.Mono(), never_);
  };
  ASSERT_TRUE(AskOn(loop, pool, "peer", "/x").has_value());
  pass(499ms);
  ASSERT_TRUE(AskOn(loop, pool, "peer", "/x").has_value());  // within the idle time: reused
  EXPECT_TRUE(ClosedPorts().empty());
  EXPECT_EQ(pool.Open(), 1u);

  pass(499ms);  // not before the idle time after the last answer
  EXPECT_EQ(pool.Open(), 1u);
  pass(1ms);
  EXPECT_EQ(pool.Open(), 0u);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const int port = requests[1]["client_port"];
  EXPECT_EQ(requests[0]["client_port"], port);
  ASSERT_TRUE(Eventually([&] { return ClosedPorts() == std::set<int>{port}; }));

  ASSERT_TRUE(AskOn(loop, pool, "peer", "/x").has_value());
  EXPECT_NE(LastPort(), requests[1]["client_port"].get<int>());
}

// The pool's end closes its kept connections at once; their watches, still
// pending on the loop, find them gone.
TEST_F(ConnectionPoolTest, PoolClosesItsConnectionsWhenItGoes) {
  Serve({{"/x", {{"body", "1"}}}});
  {
    ConnectionPool pool(loop_, settings_, resolver_);
    ASSERT_TRUE(Ask(pool, "a", "/x").has_value());
    ASSERT_TRUE(Ask(pool, "b", "/x").has_value());
    EXPECT_EQ(pool.Open(), 2u);
  }
  EXPECT_TRUE(Eventually([&] { return ClosedPorts().size() == 2; }));
  loop_.context().poll();
}

// Connecting and looking up fail with the hop's reason, said to be the
// proxy's when the hop is the proxy.
TEST_F(ConnectionPoolTest, FailuresOfTheHopNameTheProxy) {
  Resolver failing(
      loop_, {}, [](const std::string& host) -> Result<Addresses> { return Fail("lookup " + host + ": no such host"); },
      settings_.timeout);
  ConnectionPool pool(loop_, settings_, failing);
  const struct {
    std::string host_port;
    bool via_proxy;
    std::string error;
  } cases[] = {
      {"127.0.0.1:1", false, "connect to 127.0.0.1:1: connection refused"},
      {"127.0.0.1:1", true, "proxy: connect to 127.0.0.1:1: connection refused"},
      {"gone.invalid:80", false, "lookup gone.invalid: no such host"},
      {"gone.invalid:80", true, "proxy: lookup gone.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Result<Answer> got = Ask(pool, c.host_port, "/x", true, c.via_proxy, c.host_port);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kNoAnswer);
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_EQ(pool.Open(), 0u);
}

}  // namespace
}  // namespace tz61
