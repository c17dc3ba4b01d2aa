#include "service/http/server.hpp"

#include <utility>  // before any Beast header

// With the address sanitizer g++ 12 sees Beast's response parser use an
// optional before it is set, which it never does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/metrics.pb.h"
#include "service/http/metrics_handler.hpp"
#include "service/http/router.hpp"
#include "service/http/url_path.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The endpoint as start-up builds it: the metrics handler on "/metrics".
Result<std::unique_ptr<HttpServer>> MakeMetricsServer(std::string bind, MetricsRegistry& registry,
                                                      ServerSettings settings = {}) {
  auto handler = MetricsHandler::Make(registry);
  if (!handler) return tl::unexpected(handler.error());
  Router router;
  router.Handle("/metrics", *handler);
  return MakeHttpServer(std::move(bind), std::move(router), settings);
}

constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;

  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// A blocking loopback client with deadlines on every read.
class Client {
 public:
  explicit Client(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      inet_pton(AF_INET6, address, &in6->sin6_addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    }
    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; nothing when the connection ends or the deadline passes
  // before it is complete. `head`: the response to a HEAD request.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds timeout = 5000ms) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!pending_.empty()) {
        boost::beast::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) break;
        if (used > 0 && !pending_.empty()) continue;
      }
      if (!Receive(deadline)) return std::nullopt;
    }
    Response response;
    const auto& message = parser.get();
    response.status = message.result_int();
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = std::string(field.value());
    }
    response.body = message.body();
    response.keep_alive = message.keep_alive();
    return response;
  }

  // True when the server ends the connection within the time-out and sends
  // nothing more before that.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const size_t before = pending_.size();
    while (Receive(deadline)) {
    }
    return eof_ && pending_.size() == before;
  }

  std::string_view pending() const { return pending_; }

 private:
  // Appends what arrives before the deadline; false at EOF, reset or time-out.
  bool Receive(Clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

std::string Request(std::string_view method, std::string_view target, std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) +
         "\r\n";
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A collector that fails while `fail` is set and can be made to block until
// released, to hold a scrape in flight.
class TestCollector final : public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !block_; });
    if (fail_) return Fail("collector broke: disk on fire");
    return std::vector<MetricFamily>{};
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  void SetBlock(bool block) {
    std::lock_guard lock(mutex_);
    block_ = block;
    changed_.notify_all();
  }
  // Waits until Collect has been entered `count` times in all.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  bool fail_ = false;
  bool block_ = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    auto gauge = GaugeVec::Register(registry_, "test_value", "A value for the tests.", {"name"});
    EXPECT_TRUE(gauge);
    gauge->With({{"name", "a"}}).Set(42);
    registry_.AddCollector(collector_);
  }
  ~EndpointTest() override {
    if (thread_.joinable()) Stop(0ns);
  }

  void Start(ServerSettings settings = {}, std::string bind = "127.0.0.1:0") {
    auto made = MakeMetricsServer(std::move(bind), registry_, settings);
    ASSERT_TRUE(made) << made.error().message;
    server_ = std::move(*made);
    served_ = false;
    thread_ = std::thread([this] {
      result_ = server_->Serve();
      served_ = true;
    });
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  Result<void> Stop(std::chrono::nanoseconds grace) {
    server_->Shutdown(grace);
    thread_.join();
    return result_;
  }

  // One request on a new connection.
  std::optional<Response> Fetch(std::string_view method, std::string_view target, std::string_view headers = "") {
    Client client(port_);
    EXPECT_TRUE(client.Send(Request(method, target, headers)));
    return client.Read(method == "HEAD");
  }

  MetricsRegistry registry_;
  std::shared_ptr<TestCollector> collector_ = std::make_shared<TestCollector>();
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Result<void> result_;
  std::atomic<bool> served_{false};
  uint16_t port_ = 0;
};

TEST(CleanPathTest, FormsTheCleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics", "/metrics"},
      {"/a//b///c", "/a/b/c"},
      {"/./metrics", "/metrics"},
      {"/a/./b/.", "/a/b"},
      {"/a/../metrics", "/metrics"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/...", "/..."},
      {"/.a/..b", "/.a/..b"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path), clean) << "path \"" << path << "\"";
}

TEST_F(EndpointTest, RoutesByTheDecodedCleanPath) {
  Start();
  struct Case {
    std::string method, target, extra;
    unsigned status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", "", 200, ""},
      {"POST", "/metrics", "Content-Length: 3\r\n", 200, ""},
      {"PUT", "/metrics", "Content-Length: 0\r\n", 200, ""},
      {"DELETE", "/metrics", "", 200, ""},
      {"GET", "/metrics?x=1&y", "", 200, ""},
      {"GET", "/%6detrics", "", 200, ""},
      {"GET", "http://test:8001/metrics", "", 200, ""},
      {"GET", "/metrics/", "", 404, ""},
      {"GET", "/metrics%2F", "", 404, ""},
      {"GET", "/", "", 404, ""},
      {"GET", "/other", "", 404, ""},
      {"GET", "/METRICS", "", 404, ""},
      {"GET", "//metrics", "", 301, "/metrics"},
      {"GET", "/a/../metrics", "", 301, "/metrics"},
      {"POST", "/./metrics", "", 301, "/metrics"},
      {"GET", "//metrics?a=b&c", "", 301, "/metrics?a=b&c"},
      {"GET", "//metrics?", "", 301, "/metrics"},
      {"GET", "/metrics/..", "", 301, "/"},
      {"GET", "/a%20b/./", "", 301, "/a%20b/"},
      {"GET", "http://test", "", 301, "/"},
      {"GET", "/%zz", "", 400, ""},
      {"GET", "metrics", "", 400, ""},
  };
  int scrapes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Client client(port_);
    ASSERT_TRUE(client.Send(Request(c.method, c.target, c.extra) + (c.extra.starts_with("Content-Length: 3") ? "a=b" : "")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      ++scrapes;
      EXPECT_EQ(response->Header("content-type"), kText);
      EXPECT_THAT(response->body, HasSubstr("test_value{name=\"a\"} 42\n"));
    } else if (c.status == 301) {
      EXPECT_EQ(response->Header("location"), c.location);
      EXPECT_EQ(response->body, "");
      EXPECT_EQ(response->Header("content-length"), "0");
    } else if (c.status == 404) {
      EXPECT_EQ(response->body, "404 page not found\n");
      EXPECT_EQ(response->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->Header("x-content-type-options"), "nosniff");
    }
  }
  // Only the scrapes reached the handler and its counter.
  const auto last = Fetch("GET", "/metrics");
  ASSERT_TRUE(last);
  EXPECT_THAT(last->body,
              HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " + std::to_string(scrapes) + "\n"));
}

TEST_F(EndpointTest, HandlerCountsItsOwnScrapes) {
  Start();
  const auto first = Fetch("GET", "/metrics");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->body, HasSubstr("# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP "
                                     "status code.\n# TYPE promhttp_metric_handler_requests_total counter\n"
                                     "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                                     "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                                     "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(first->body, HasSubstr("# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes "
                                     "being served.\n# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
                                     "promhttp_metric_handler_requests_in_flight 1\n"));
  const auto second = Fetch("GET", "/metrics");
  ASSERT_TRUE(second);
  EXPECT_THAT(second->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  EXPECT_THAT(second->body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST_F(EndpointTest, NegotiatesTheFormat) {
  Start();
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kText},
      {"Accept: */*\r\n", kText},
      {"Accept: application/openmetrics-text; version=1.0.0, text/plain; version=0.0.4; q=0.5\r\n", kText},
      {"Accept: text/plain; version=0.0.5\r\n", kText},
      {"Accept: application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text\r\n",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text"},
      {"Accept: text/plain; q=0.2, application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; q=0.7\r\n",
       kDelimited},
  };
  for (const auto& [header, type] : cases) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", header);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->Header("content-type"), type);
    EXPECT_THAT(response->body, HasSubstr("test_value"));
  }
}

TEST_F(EndpointTest, DelimitedProtobufHoldsEveryFamily) {
  Start();
  const auto response = Fetch(
      "GET", "/metrics",
      "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->Header("content-type"), kDelimited);
  google::protobuf::io::ArrayInputStream input(response->body.data(), static_cast<int>(response->body.size()));
  google::protobuf::io::CodedInputStream coded(&input);
  std::vector<std::string> names;
  double value = 0;
  uint32_t length = 0;
  while (coded.ReadVarint32(&length)) {
    const auto limit = coded.PushLimit(static_cast<int>(length));
    io::prometheus::client::MetricFamily family;
    ASSERT_TRUE(family.ParseFromCodedStream(&coded));
    coded.PopLimit(limit);
    names.push_back(family.name());
    if (family.name() == "test_value") value = family.metric(0).gauge().value();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"promhttp_metric_handler_requests_in_flight",
                                             "promhttp_metric_handler_requests_total", "test_value"}));
  EXPECT_EQ(value, 42);
}

TEST_F(EndpointTest, CompressesOnlyForGzip) {
  Start();
  const auto plain = Fetch("GET", "/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Header("content-encoding"), "<none>");

  for (const char* header : {"gzip, deflate", " deflate ,gzip;q=0", "gzip"}) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", "Accept-Encoding: " + std::string(header) + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("content-encoding"), "gzip");
    EXPECT_EQ(response->Header("content-type"), kText);
    EXPECT_THAT(Gunzip(response->body), HasSubstr("test_value{name=\"a\"} 42\n"));
  }
  for (const char* header : {"x-gzip", "deflate", "gzipx", "identity"}) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", "Accept-Encoding: " + std::string(header) + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("content-encoding"), "<none>");
    EXPECT_THAT(response->body, HasSubstr("test_value{name=\"a\"} 42\n"));
  }
}

TEST_F(EndpointTest, HeadSendsTheHeadersOfGet) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.Send(Request("HEAD", "/metrics", "Accept-Encoding: gzip\r\n")));
  const auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("content-encoding"), "gzip");
  // The connection carries on after a body-less answer, and the GET body has
  // the length the HEAD announced (only a counter digit changed).
  ASSERT_TRUE(client.Send(Request("GET", "/metrics", "Accept-Encoding: gzip\r\n")));
  const auto get = client.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(head->Header("content-length"), get->Header("content-length"));
  EXPECT_EQ(head->Header("content-type"), get->Header("content-type"));
  EXPECT_THAT(Gunzip(get->body), HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));

  ASSERT_TRUE(client.Send(Request("HEAD", "/nowhere")));
  const auto missing = client.Read(/*head=*/true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->Header("content-length"), "19");
  EXPECT_EQ(missing->body, "");
}

TEST_F(EndpointTest, FailingCollectionAnswers500AndCountsIt) {
  Start();
  collector_->SetFail(true);
  const auto failed = Fetch("GET", "/metrics", "Accept-Encoding: gzip\r\nAccept: text/plain\r\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  EXPECT_EQ(failed->body, "An error has occurred while serving metrics:\n\ncollector broke: disk on fire\n");
  EXPECT_EQ(failed->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed->Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(failed->Header("content-encoding"), "<none>");

  collector_->SetFail(false);
  const auto after = Fetch("GET", "/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"));
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST_F(EndpointTest, UnreadableRequestsAreAnsweredAndClosed) {
  ServerSettings settings;
  settings.max_body_bytes = 1024;
  Start(settings);
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"100 KiB header", Request("GET", "/metrics", "X-Big: " + std::string(100 * 1024, 'x') + "\r\n"), 431},
      {"body over the limit", Request("POST", "/metrics", "Content-Length: 2048\r\n") + std::string(2048, 'b'),
       413},
      {"chunked body over the limit",
       Request("POST", "/metrics", "Transfer-Encoding: chunked\r\n") + "800\r\n" + std::string(2048, 'b') + "\r\n0\r\n\r\n",
       413},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /metrics HTTP/x.y\r\n\r\n", 400},
      {"bad header line", "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "GET /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.bytes);
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_FALSE(response->keep_alive);
    EXPECT_TRUE(client.ClosedWithin(3000ms));
  }
  // The server goes on serving.
  const auto fine = Fetch("GET", "/metrics");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200u);
}

TEST_F(EndpointTest, KeepAliveAndConnectionClose) {
  Start();
  {
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
      const auto response = client.Read();
      ASSERT_TRUE(response);
      EXPECT_TRUE(response->keep_alive);
      EXPECT_THAT(response->body,
                  HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " + std::to_string(i) + "\n"));
    }
    // Two pipelined requests get two answers in order.
    ASSERT_TRUE(client.Send(Request("GET", "/nowhere") + Request("GET", "//metrics")));
    const auto a = client.Read();
    const auto b = client.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 404u);
    EXPECT_EQ(b->status, 301u);
  }
  for (const std::string& request : {Request("GET", "/metrics", "Connection: close\r\n"),
                                    std::string("GET /metrics HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    Client client(port_);
    ASSERT_TRUE(client.Send(request));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_FALSE(response->keep_alive);
    EXPECT_TRUE(client.ClosedWithin(3000ms));
  }
}

TEST_F(EndpointTest, ExpectContinueGetsTheInterimAnswer) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.Send(Request("POST", "/metrics", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.Send("body"));
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(EndpointTest, ReadTimeOutCoversTheWholeRequest) {
  ServerSettings settings;
  settings.read_timeout = 200ms;
  settings.idle_timeout = 10s;
  Start(settings);
  Client silent(port_);  // sends nothing at all
  Client partial(port_);
  ASSERT_TRUE(partial.Send("GET /metrics HTTP/1.1\r\nHost: te"));
  Client slow_body(port_);
  ASSERT_TRUE(slow_body.Send(Request("POST", "/metrics", "Content-Length: 10\r\n") + "abc"));
  EXPECT_TRUE(silent.ClosedWithin(3000ms));
  EXPECT_TRUE(partial.ClosedWithin(3000ms));
  EXPECT_TRUE(slow_body.ClosedWithin(3000ms));
  EXPECT_EQ(partial.pending(), "");  // closed without an answer
}

TEST_F(EndpointTest, IdleTimeOutCutsAKeptAliveConnection) {
  ServerSettings settings;
  settings.idle_timeout = 200ms;
  settings.read_timeout = 10s;
  Start(settings);
  Client client(port_);
  ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(client.Read());
  EXPECT_TRUE(client.ClosedWithin(3000ms));
}

TEST_F(EndpointTest, NextRequestIsUnderTheIdleTimerOnlyUntilItsFirstBytes) {
  ServerSettings settings;
  settings.idle_timeout = 300ms;
  settings.read_timeout = 3s;
  Start(settings);
  Client client(port_);
  ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(client.Send("GET /met"));
  std::this_thread::sleep_for(700ms);  // past the idle time-out, within the read time-out
  ASSERT_TRUE(client.Send("rics HTTP/1.1\r\nHost: test\r\n\r\n"));
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(EndpointTest, IdleWaitIsNotUnderTheReadTimer) {
  ServerSettings settings;
  settings.idle_timeout = 10s;
  settings.read_timeout = 200ms;
  Start(settings);
  Client client(port_);
  ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(client.Read());
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(EndpointTest, SlowClientsDoNotHoldUpAScrape) {
  ServerSettings settings;
  settings.threads = 1;
  Start(settings);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /metrics HTTP/1.1\r\nHo"));
  }
  const auto response = Fetch("GET", "/metrics");
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body, HasSubstr("test_value"));
}

TEST_F(EndpointTest, ListensOnEveryBindAddressForm) {
  // All interfaces, dual-stack where the host has IPv6: IPv4 loopback reaches it.
  Start({}, ":0");
  EXPECT_EQ(Fetch("GET", "/metrics").value().status, 200u);
  {
    Client v6(port_, "::1");
    if (v6.connected()) {
      ASSERT_TRUE(v6.Send(Request("GET", "/")));
      EXPECT_EQ(v6.Read().value().status, 404u);
    }
  }
  ASSERT_TRUE(Stop(0ns));

  for (const char* bind : {"localhost:0", "[127.0.0.1]:0"}) {
    SCOPED_TRACE(bind);
    MetricsRegistry registry;
    auto server = MakeMetricsServer(bind, registry);
    ASSERT_TRUE(server);
    std::thread serving([&] { EXPECT_TRUE((*server)->Serve()); });
    const uint16_t port = (*server)->Port();
    ASSERT_NE(port, 0);
    Client client(port);
    ASSERT_TRUE(client.Send(Request("GET", "/metrics")));
    EXPECT_EQ(client.Read().value().status, 200u);
    (*server)->Shutdown(1s);
    serving.join();
  }
}

TEST(EndpointBindTest, MalformedOrTakenAddressIsAServeError) {
  // A port that another socket listens on.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"8001", "listen tcp: address 8001: missing port in address"},
      {"a:b:8001", "listen tcp: address a:b:8001: too many colons in address"},
      {"::1:8001", "listen tcp: address ::1:8001: too many colons in address"},
      {"[::1]8001", "listen tcp: address [::1]8001: missing port in address"},
      {"[::1:8001", "listen tcp: address [::1:8001: missing ']' in address"},
      {":70000", "listen tcp: address :70000: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& [bind_address, message] : cases) {
    SCOPED_TRACE(bind_address);
    MetricsRegistry registry;
    auto server = MakeMetricsServer(bind_address, registry);
    ASSERT_TRUE(server);  // the address is only looked at by Serve
    const auto result = (*server)->Serve();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr(message));
    EXPECT_EQ((*server)->Port(0ns), 0);
  }
  close(taken);
}

TEST(EndpointBindTest, RegistryRefusesASecondHandler) {
  MetricsRegistry registry;
  ASSERT_TRUE(MakeMetricsServer(":0", registry));
  const auto second = MakeMetricsServer(":0", registry);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("already exists"));
}

TEST(EndpointShutdownTest, ShutdownBeforeServe) {
  MetricsRegistry registry;
  auto server = MakeMetricsServer("127.0.0.1:0", registry);
  ASSERT_TRUE(server);
  (*server)->Shutdown(1s);
  const auto started = Clock::now();
  EXPECT_TRUE((*server)->Serve());
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ((*server)->Port(0ns), 0);
}

TEST_F(EndpointTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start();
  Client kept(port_);
  ASSERT_TRUE(kept.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(kept.Read());
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(50ms);  // let the server accept it

  const auto started = Clock::now();
  EXPECT_TRUE(Stop(30s));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(kept.ClosedWithin(1000ms));
  EXPECT_TRUE(silent.ClosedWithin(1000ms));
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(EndpointTest, ShutdownLetsABusyScrapeFinish) {
  Start();
  collector_->SetBlock(true);
  Client busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(collector_->WaitEntered(1));

  std::atomic<bool> shut{false};
  std::thread stopper([&] {
    server_->Shutdown(30s);
    shut = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shut);  // waits for the scrape in flight
  collector_->SetBlock(false);
  const auto response = busy.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_FALSE(response->keep_alive);  // no further request once the server is stopping
  EXPECT_TRUE(busy.ClosedWithin(1000ms));
  stopper.join();
  thread_.join();
  EXPECT_TRUE(result_);
}

TEST_F(EndpointTest, ShutdownReturnsAtTheDeadlineWhileAScrapeHangs) {
  Start();
  collector_->SetBlock(true);
  Client busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/metrics")));
  ASSERT_TRUE(collector_->WaitEntered(1));
  const auto started = Clock::now();
  server_->Shutdown(100ms);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(served_);
  // Once the collector returns, the connection is closed and serving ends.
  collector_->SetBlock(false);
  thread_.join();
  EXPECT_TRUE(result_);
  busy.Read();  // the answer may or may not have gone out before the close
  EXPECT_TRUE(busy.ClosedWithin(1000ms));
}

}  // namespace
}  // namespace tz61
