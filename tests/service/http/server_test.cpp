#include "service/http/server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "support/endpoint.hpp"
#include "support/gunzip.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using testing::Gunzip;
using ::testing::HasSubstr;
using testing::LoopbackClient;
using testing::MakeMetricsServer;
using testing::RequestText;
using SteadyClock = std::chrono::steady_clock;

class ServerTest : public testing::EndpointTest {
 protected:
  // The server goes before the clock it may follow.
  ~ServerTest() override {
    if (thread_.joinable()) Stop(0ns);
    server_.reset();
  }

  // Settings whose time-outs follow the test's hand-driven clock, with one
  // I/O thread, so that Turn tells when the server has done what came before.
  ServerSettings Clocked() {
    ServerSettings settings;
    settings.clock = &clock_;
    settings.threads = 1;
    return settings;
  }

  // A request on a new connection, answered (whatever the router says).
  // With one I/O thread the server has by then accepted the connections made
  // before, taken the bytes they sent before it, and ended the turn of each:
  // an answer written and the next deadline set, or a wait for room to write
  // the rest.
  void Turn() { ASSERT_TRUE(Fetch("GET", "/metrics")); }

  testing::ManualClock clock_;
};

// A kept-alive connection that has had one answer and waits under the idle
// time-out (its deadline set by the time a Turn after it is over). The first
// sweep after the clock has passed that deadline closes it: once it is seen
// closed, the server's one I/O thread has swept with the clock's new time and
// closed, in the same sweep, every connection whose deadline had passed.
std::unique_ptr<LoopbackClient> IdleCanary(uint16_t port) {
  auto canary = std::make_unique<LoopbackClient>(port);
  EXPECT_TRUE(canary->Send(RequestText("GET", "/metrics")));
  EXPECT_TRUE(canary->Read());
  return canary;
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGet) {
  Start();
  LoopbackClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("HEAD", "/metrics", "Accept-Encoding: gzip\r\n")));
  // A HEAD answer announces a length but carries no body, so the reader has to be told; otherwise
  // it would wait for bytes that do not come.
  const auto zipped = client.Read(/*head=*/true);
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 200u);
  EXPECT_EQ(zipped->body, "");
  EXPECT_EQ(zipped->Header("content-encoding"), "gzip");
  // The connection carries on after a body-less answer, and the GET body has
  // the length the HEAD announced (only a counter digit changed; the length
  // of a gzip body also depends on what was kept, so compare plain text).
  ASSERT_TRUE(client.Send(RequestText("HEAD", "/metrics")));
  const auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(client.Send(RequestText("GET", "/metrics")));
  const auto get = client.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(head->Header("content-length"), get->Header("content-length"));
  EXPECT_EQ(head->Header("content-type"), get->Header("content-type"));
  EXPECT_EQ(get->Header("content-length"), std::to_string(get->body.size()));
  // The two HEAD requests to this path count as scrapes too; the GET itself is not yet in its own
  // body.
  EXPECT_THAT(get->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"));

  ASSERT_TRUE(client.Send(RequestText("HEAD", "/nowhere")));
  const auto missing = client.Read(/*head=*/true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  // "404 page not found" is 18 characters, and the newline makes 19.
  EXPECT_EQ(missing->Header("content-length"), "19");
  EXPECT_EQ(missing->body, "");
}

// A blocking socket connected to the loopback port, each receive and send
// bounded by `timeout`; -1 when the connection fails. `receive_buffer` and
// `send_buffer`, when not 0, are the socket's buffers, set before the
// connection so that the window is small from the start.
int ConnectLoopback(uint16_t port, std::chrono::seconds timeout, int receive_buffer = 0, int send_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (send_buffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  const timeval limit{timeout.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends for a request on a connection it then closes,
// read after `pause`.
// `receive_buffer`: the client socket's receive buffer, when not 0; `later`:
// bytes sent 30 ms after the request, before the pause.
std::string RawExchange(uint16_t port, const std::string& request,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0), int receive_buffer = 0,
                        const std::string& later = "") {
  const int fd = ConnectLoopback(port, 5s, receive_buffer);
  if (fd < 0) return "";
  std::string received;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    if (!later.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::send(fd, later.data(), later.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(pause);
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

// A route that answers chunked, which no handler of the service does: the
// body `body` with "Transfer-Encoding: chunked".
void HandleChunked(Router& router, std::string path, std::string body) {
  router.Handle(std::move(path), [body](const HttpRequest& request) {
    HttpResponse response = NewResponse(boost::beast::http::status::ok, request.version());
    response.set(boost::beast::http::field::content_type, "text/plain");
    response.body() = body;
    response.chunked(true);
    return response;
  });
}

// The server writes a response's head itself: the bytes on the wire are the
// ones Beast's serializer makes of the same response, for GET and HEAD, for
// HTTP/1.1 and 1.0, with a length or chunked.
TEST_F(ServerTest, ResponseBytesAreWhatBeastWrites) {
  Router router;
  router.Handle("/fixed", [](const HttpRequest& request) {
    HttpResponse response = NewResponse(boost::beast::http::status::ok, request.version());
    response.set(boost::beast::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set("X-Custom", "a: b");
    response.body() = "fixed body\n";
    response.prepare_payload();
    return response;
  });
  HandleChunked(router, "/chunked", std::string(300, 'c'));
  const Router reference = router;
  StartWith(std::move(router));
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* request_line : {"/fixed HTTP/1.1\r\nHost: test\r\nConnection: close", "/nowhere HTTP/1.0",
                                     "/chunked HTTP/1.1\r\nHost: test\r\nConnection: close"}) {
      const std::string text = std::string(method) + " " + request_line + "\r\n\r\n";
      SCOPED_TRACE(text);
      boost::beast::http::request_parser<boost::beast::http::string_body> parser;
      boost::beast::error_code ec;
      parser.put(boost::asio::buffer(text), ec);
      ASSERT_FALSE(ec);
      HttpResponse expected = reference.Route(parser.get());
      expected.keep_alive(false);
      std::ostringstream wire;
      if (std::string(method) == "GET") {
        wire << expected;
      } else {
        wire << expected.base();
      }
      EXPECT_EQ(RawExchange(port_, text), wire.str());
    }
  }
}

// A chunked answer ends where its framing says: to GET one chunk and the
// last, the last alone for an empty body, to HEAD the head alone; a
// kept-alive connection goes on after each with the next answer.
TEST_F(ServerTest, ChunkedAnswersEndWhereTheirFramingSays) {
  Router router;
  HandleChunked(router, "/chunked", "a chunked body\n");
  HandleChunked(router, "/empty", "");
  router.Handle("/plain", [](const HttpRequest& request) {
    HttpResponse response = NewResponse(boost::beast::http::status::ok, request.version());
    response.body() = "plain\n";
    response.prepare_payload();
    return response;
  });
  StartWith(std::move(router));
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/chunked", "a chunked body\n"},
      {"GET", "/empty", ""},
      {"HEAD", "/chunked", ""},
      {"HEAD", "/empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.Send(RequestText(c.method, c.path) + RequestText("GET", "/plain")));
    const auto chunked = client.Read(/*head=*/c.method == "HEAD");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->Header("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked->body, c.body);
    const auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
    EXPECT_EQ(next->body, "plain\n");
    EXPECT_EQ(client.pending(), "");
  }
}

// What arrives on `fd` until the server closes it (or the 5 s receive limit
// of ConnectLoopback passes, which `closed` tells apart); closes `fd`.
std::string ReadToTheEnd(int fd, bool& closed) {
  std::string received;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<size_t>(n));
  closed = n == 0;
  ::close(fd);
  return received;
}

// An answer larger than the socket takes at once: a reader that pauses still
// gets all of it, as the write goes on when the socket has room; a reader
// that never reads is cut once the clock has passed the write time-out.
TEST_F(ServerTest, LargeAnswerArrivesWholeAndAStalledReaderIsCut) {
  constexpr size_t kBody = 32 << 20;  // more than both sockets' buffers hold
  Router router;
  router.Handle("/big", [](const HttpRequest& request) {
    HttpResponse response = NewResponse(boost::beast::http::status::ok, request.version());
    response.body().resize(kBody);
    for (size_t i = 0; i < kBody; ++i) response.body()[i] = static_cast<char>('a' + i % 23);
    response.prepare_payload();
    return response;
  });
  ServerSettings settings = Clocked();
  settings.write_timeout = 1500ms;
  settings.idle_timeout = 1500ms;  // the canary's
  StartWith(std::move(router), settings);
  const std::string request = "GET /big HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  // The request on a connection of its own, read from only once the server
  // has begun the answer (its first bytes are there) and, the sockets full,
  // waits for room to write the rest.
  const auto stalled = [&] {
    const int fd = ConnectLoopback(port_, 5s);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd begun{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&begun, 1, 5000), 1);
    Turn();
    return fd;
  };

  bool closed = false;
  const std::string whole = ReadToTheEnd(stalled(), closed);
  EXPECT_TRUE(closed);
  const size_t head = whole.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  ASSERT_EQ(whole.size() - head - 4, kBody);
  size_t wrong = 0;
  for (size_t i = 0; i < kBody; ++i) wrong += whole[head + 4 + i] != static_cast<char>('a' + i % 23);
  EXPECT_EQ(wrong, 0u);

  const auto canary = IdleCanary(port_);
  const int fd = stalled();
  clock_.Advance(1500ms);
  EXPECT_TRUE(canary->ClosedWithin(3000ms));
  const std::string cut = ReadToTheEnd(fd, closed);
  EXPECT_TRUE(closed);  // by the server, not by the client's receive limit
  EXPECT_LT(cut.size(), kBody);
}

// When the server closes after an answer while the client has sent more
// that the server has not read, it stops sending first and reads the rest: a
// close at once would make the kernel send a reset, and the part of the
// answer still in the server's send buffer (more than the client's small
// window) would be lost. The answer comes 100 ms after the request, and the
// client sends more in between.
TEST_F(ServerTest, ClosingAfterAnAnswerKeepsItWhenTheClientSentMore) {
  constexpr size_t kBody = 25000;
  Router router;
  router.Handle("/big", [](const HttpRequest& request) {
    std::this_thread::sleep_for(100ms);
    HttpResponse response = NewResponse(boost::beast::http::status::ok, request.version());
    response.body().assign(kBody, 'x');
    response.prepare_payload();
    return response;
  });
  StartWith(std::move(router));
  const std::string more = RequestText("GET", "/big");
  for (const std::string& request :
       {RequestText("GET", "/big", "Connection: close\r\n"), std::string("GET /big HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    int whole = 0;
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; ++i) {
      const std::string received = RawExchange(port_, request, 200ms, 4096, more);
      const size_t head = received.find("\r\n\r\n");
      whole += head != std::string::npos && received.size() - head - 4 == kBody;
    }
    EXPECT_EQ(whole, kRounds);
  }
}

// What the server still reads after a closing answer is bounded in time (a
// moment, however long the read time-out) and in bytes (256 KiB). A client
// that sends a little is cut once the clock has passed that moment, far short
// of the read time-out; one that sends 64 KiB pieces without pause is cut,
// with the clock standing still, once the server has read its share, after
// far fewer bytes than it sends in a second. The client finds the connection
// gone when a send fails: the server's close makes the kernel reset it.
TEST_F(ServerTest, ReadingAfterTheLastAnswerIsBoundedInTimeAndBytes) {
  ServerSettings settings = Clocked();
  settings.read_timeout = 10s;
  settings.idle_timeout = 1s;  // the canary's
  Start(settings);
  // A connection that has had its closing answer: the server has shut its
  // send side and reads what still comes. A small send buffer, so that what
  // the client sent is near what reached the server's socket.
  const auto answered = [&] {
    const int fd = ConnectLoopback(port_, 20s, 0, 64 * 1024);
    EXPECT_GE(fd, 0);
    const std::string request = RequestText("GET", "/metrics", "Connection: close\r\n");
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[16384];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);  // the server's send side closed after its answer
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    return fd;
  };

  {
    SCOPED_TRACE("a little, then more once the clock has passed the moment");
    const auto canary = IdleCanary(port_);
    const int fd = answered();
    Turn();  // the moment runs from the answer
    const std::string piece(16, 'x');
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), 16);
    clock_.Advance(1100ms);  // past the moment, within the read time-out
    EXPECT_TRUE(canary->ClosedWithin(3000ms));
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), 16);
    pollfd reset{fd, 0, 0};  // waits for the error alone
    EXPECT_EQ(::poll(&reset, 1, 3000), 1);
    EXPECT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), -1);
    EXPECT_THAT(errno, ::testing::AnyOf(ECONNRESET, EPIPE));
    ::close(fd);
  }
  {
    // What the bound and the kernel's buffers take is under 1 MiB; a second
    // of sending on loopback is hundreds of MiB, also on a busy machine.
    SCOPED_TRACE("64 KiB pieces without pause");
    const int fd = answered();
    const auto answered_at = SteadyClock::now();
    const std::string piece(64 * 1024, 'x');
    size_t sent = 0;
    int error = 0;
    while (SteadyClock::now() - answered_at < 20s) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0) {
        error = errno;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    const auto cut_after = SteadyClock::now() - answered_at;
    ::close(fd);
    EXPECT_THAT(error, ::testing::AnyOf(ECONNRESET, EPIPE));
    EXPECT_LT(cut_after, 5s);
    EXPECT_LT(sent, 32u * 1024 * 1024);
  }
}

TEST_F(ServerTest, UnreadableRequestsAreAnsweredAndClosed) {
  ServerSettings settings;
  settings.max_body_bytes = 1024;
  Start(settings);
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::string chunked = RequestText("POST", "/metrics", "Transfer-Encoding: chunked\r\n");
  const std::vector<Case> cases = {
      {"100 KiB header", RequestText("GET", "/metrics", "X-Big: " + std::string(100 * 1024, 'x') + "\r\n"), 431},
      {"body over the limit", RequestText("POST", "/metrics", "Content-Length: 2048\r\n") + std::string(2048, 'b'),
       413},
      {"chunked body over the limit",
       RequestText("POST", "/metrics", "Transfer-Encoding: chunked\r\n") + "800\r\n" + std::string(2048, 'b') +
           "\r\n0\r\n\r\n",
       413},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /metrics HTTP/x.y\r\n\r\n", 400},
      {"bad header line", "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "GET /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      // The framing rules of HTTP/1.1 for what Beast's parser lets through.
      {"no Host in HTTP/1.1", "GET /metrics HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", RequestText("GET", "/metrics", "Host: other\r\n"), 400},
      {"last coding not chunked", RequestText("POST", "/metrics", "Transfer-Encoding: gzip\r\n") + "abcd", 400},
      {"chunked not last", RequestText("POST", "/metrics", "Transfer-Encoding: chunked, gzip\r\n") + "4\r\nabcd\r\n",
       400},
      {"a coding besides chunked",
       RequestText("POST", "/metrics", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
           "4\r\nabcd\r\n0\r\n\r\n",
       501},
      {"chunked in HTTP/1.0", "POST /metrics HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       400},
      {"chunked and a length",
       RequestText("POST", "/metrics", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n") +
           "4\r\nabcd\r\n0\r\n\r\n",
       400},
      {"two empty lines first", "\r\n\r\n" + RequestText("GET", "/metrics"), 400},
      // The lines of a chunked body each have a limit of their own, and the
      // trailers one for them all: what outgrows it is answered at once,
      // before its end has come.
      {"endless chunk-size line", chunked + std::string(5000, '0'), 400},
      {"endless chunk extension", chunked + "1;" + std::string(5000, 'a'), 400},
      {"endless quoted extension value", chunked + "1;x=\"" + std::string(5000, 'a'), 400},
      {"endless trailer field", chunked + "0\r\nX-Trailer: " + std::string(5000, 'a'), 431},
      {"endless trailer section",
       chunked + "0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 3000; ++i) fields += "X: a\r\n";
             return fields;
           }(),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port_);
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

// One empty line before a request line is dropped, also when it arrives
// alone, also after a body on a kept-alive connection; a body is read and
// dropped whatever its framing, and the connection goes on after it.
TEST_F(ServerTest, LeadingEmptyLineAndBodiesAreSkipped) {
  Start();
  const std::string get = RequestText("GET", "/metrics");
  const std::string body(1024 * 1024 - 1, 'b');  // the largest the default limit takes
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent one after the other, 50 ms apart
    int answers;
  };
  const std::vector<Case> cases = {
      {"empty line first", {"\r\n" + get}, 1},
      {"bare line feed first", {"\n" + get}, 1},
      {"empty line in two parts", {"\r", "\n" + get}, 1},
      {"empty line alone, then the request", {"\r\n", get}, 1},
      {"empty line after a body", {RequestText("POST", "/metrics", "Content-Length: 4\r\n") + "abcd\r\n", get}, 2},
      {"chunked body, Chunked in any case",
       {RequestText("POST", "/metrics", "Transfer-Encoding: Chunked\r\n") + "4\r\nabcd\r\n0\r\n\r\n" + get},
       2},
      {"body at the limit",
       {RequestText("POST", "/metrics", "Content-Length: " + std::to_string(body.size()) + "\r\n"), body, get},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port_);
    for (const auto& part : c.parts) {
      ASSERT_TRUE(client.Send(part));
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < c.answers; ++i) {
      const auto response = client.Read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200u);
      EXPECT_TRUE(response->keep_alive);
    }
  }
}

// Clients that each send a body one byte short of the body limit and hold
// the connection: the server drops a body as it arrives, so while they are
// all held the process's heap has grown by far less than their bodies (a
// connection holds its header and a read's bytes).
TEST_F(ServerTest, HeldUploadsCostNoMemoryOfTheirBodies) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose figures then stay 0";
#endif
  constexpr size_t kLimit = 16 * 1024 * 1024;
  constexpr int kUploads = 4;
  ServerSettings settings;
  settings.max_body_bytes = kLimit;
  Start(settings);
  const std::string head = RequestText("POST", "/metrics", "Content-Length: " + std::to_string(kLimit) + "\r\n");
  const std::string body(kLimit - 1, 'b');
  // Bytes in use, in the arenas and in chunks of their own (large ones).
  const auto heap = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<ptrdiff_t>(info.uordblks + info.hblkhd);
  };
  const ptrdiff_t before = heap();
  std::vector<std::unique_ptr<LoopbackClient>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<LoopbackClient>(port_));
    ASSERT_TRUE(uploads.back()->Send(head));
    ASSERT_TRUE(uploads.back()->Send(body));
  }
  std::this_thread::sleep_for(300ms);  // the server reads what its sockets still hold
  const ptrdiff_t grown = heap() - before;
  EXPECT_LT(grown, static_cast<ptrdiff_t>(kLimit));  // a quarter of the bodies
  const auto response = Fetch("GET", "/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
  Start();
  {
    LoopbackClient client(port_);
    // Scrape i sees the i scrapes before it, so the bodies show 0, 1 and 2 over the one
    // connection.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.Send(RequestText("GET", "/metrics")));
      const auto response = client.Read();
      ASSERT_TRUE(response);
      EXPECT_TRUE(response->keep_alive);
      EXPECT_THAT(response->body,
                  HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " + std::to_string(i) + "\n"));
    }
    // Two pipelined requests get two answers in order.
    ASSERT_TRUE(client.Send(RequestText("GET", "/nowhere") + RequestText("GET", "//metrics")));
    const auto a = client.Read();
    const auto b = client.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 404u);
    EXPECT_EQ(b->status, 301u);
  }
  for (const std::string& request :
       {RequestText("GET", "/metrics", "Connection: close\r\n"), std::string("GET /metrics HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.Send(request));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_FALSE(response->keep_alive);
    EXPECT_TRUE(client.ClosedWithin(3000ms));
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswer) {
  Start();
  LoopbackClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("POST", "/metrics", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  // The body is held back until this answer is read; a server that only waited for the four bytes
  // would leave the read without a response.
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.Send("body"));
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(ServerTest, ReadTimeOutCoversTheWholeRequest) {
  ServerSettings settings = Clocked();
  settings.read_timeout = 200ms;
  settings.idle_timeout = 10s;
  Start(settings);
  LoopbackClient silent(port_);  // sends nothing at all
  LoopbackClient partial(port_);
  ASSERT_TRUE(partial.Send("GET /metrics HTTP/1.1\r\nHost: te"));
  LoopbackClient slow_body(port_);
  ASSERT_TRUE(slow_body.Send(RequestText("POST", "/metrics", "Content-Length: 10\r\n") + "abc"));
  Turn();
  clock_.Advance(200ms);
  EXPECT_TRUE(silent.ClosedWithin(3000ms));
  EXPECT_TRUE(partial.ClosedWithin(3000ms));
  EXPECT_TRUE(slow_body.ClosedWithin(3000ms));
  EXPECT_EQ(partial.pending(), "");  // closed without an answer
}

// The first request's read time-out runs from the accept, not from its first
// bytes; the interim answer to "Expect: 100-continue" does not restart it.
TEST_F(ServerTest, FirstRequestIsUnderTheReadTimerFromTheAccept) {
  ServerSettings settings = Clocked();
  settings.read_timeout = 600ms;
  settings.idle_timeout = 10s;
  Start(settings);
  LoopbackClient late(port_);
  LoopbackClient expecting(port_);
  Turn();  // both accepted
  clock_.Advance(400ms);
  ASSERT_TRUE(late.Send("GET /metrics HTTP/1.1\r\n"));
  ASSERT_TRUE(expecting.Send(RequestText("POST", "/metrics", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  const auto interim = expecting.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  Turn();                 // the first bytes taken, the interim answer's turn over
  clock_.Advance(400ms);  // 800 ms after the accept, 400 ms after the first bytes
  EXPECT_TRUE(late.ClosedWithin(3000ms));
  EXPECT_EQ(late.pending(), "");  // closed without an answer
  EXPECT_TRUE(expecting.ClosedWithin(3000ms));
  EXPECT_EQ(expecting.pending(), "");
}

TEST_F(ServerTest, IdleTimeOutCutsAKeptAliveConnection) {
  ServerSettings settings = Clocked();
  settings.idle_timeout = 200ms;
  settings.read_timeout = 10s;
  Start(settings);
  LoopbackClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/metrics")));
  ASSERT_TRUE(client.Read());
  Turn();
  clock_.Advance(200ms);
  EXPECT_TRUE(client.ClosedWithin(3000ms));
}

// Once the next request's bytes have begun (its header read: the interim
// answer has come), the idle time-out no longer holds for it, the read
// time-out does.
TEST_F(ServerTest, NextRequestIsUnderTheIdleTimerOnlyUntilItsFirstBytes) {
  ServerSettings settings = Clocked();
  settings.idle_timeout = 300ms;
  settings.read_timeout = 3s;
  Start(settings);
  LoopbackClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/metrics")));
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(client.Send(RequestText("POST", "/metrics", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  const auto canary = IdleCanary(port_);
  Turn();
  clock_.Advance(700ms);  // past the idle time-out, within the read time-out
  EXPECT_TRUE(canary->ClosedWithin(3000ms));
  ASSERT_TRUE(client.Send("body"));
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

// Between requests a kept-alive connection is under the idle timer, also
// after the one empty line that may come before a request line (with the
// answered request's bytes, after a body, or on its own later).
TEST_F(ServerTest, IdleWaitIsNotUnderTheReadTimer) {
  ServerSettings settings = Clocked();
  settings.idle_timeout = 10s;
  settings.read_timeout = 200ms;
  Start(settings);
  const std::string get = RequestText("GET", "/metrics");
  struct Case {
    std::string name, request, later;
  };
  const std::vector<Case> cases = {
      {"nothing between", get, ""},
      {"an empty line with the request", get + "\r\n", ""},
      {"an empty line after a body", RequestText("POST", "/metrics", "Content-Length: 4\r\n") + "abcd\r\n", ""},
      {"an empty line on its own later", get, "\r\n"},
      {"half an empty line later", get, "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(client.Read());
    if (!c.later.empty()) {
      ASSERT_TRUE(client.Send(c.later));
    }
    // Closed by the first sweep past the read time-out from its accept.
    LoopbackClient canary(port_);
    Turn();
    clock_.Advance(500ms);  // past the read time-out
    EXPECT_TRUE(canary.ClosedWithin(3000ms));
    ASSERT_TRUE(client.Send(c.later == "\r" ? "\n" + get : get));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
}

TEST_F(ServerTest, SlowClientsDoNotHoldUpAScrape) {
  ServerSettings settings;
  // With one thread, a server that blocked on a half-sent request would be stuck on the first of
  // the 20 and not reach the scrape.
  settings.threads = 1;
  Start(settings);
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<LoopbackClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /metrics HTTP/1.1\r\nHo"));
  }
  const auto response = Fetch("GET", "/metrics");
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body, HasSubstr("test_value"));
}

// A connection of its own that pipelines `count` GETs of /metrics, the last
// with "Connection: close", and reads the answers until the server closes.
class Pipeliner {
 public:
  Pipeliner(uint16_t port, int count) : fd_(ConnectLoopback(port, 20s)) {
    if (fd_ < 0) return;
    writer_ = std::thread([this, count] {
      std::string batch;
      for (int i = 1; i <= count; ++i) {
        batch += RequestText("GET", "/metrics", i == count ? "Connection: close\r\n" : "");
        if (i % 100 != 0 && i != count) continue;
        if (::send(fd_, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) return;
        batch.clear();
      }
    });
    reader_ = std::thread([this] {
      char chunk[65536];
      while (::recv(fd_, chunk, sizeof chunk, 0) > 0) received_ = true;
      done_ = true;
    });
  }
  ~Pipeliner() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool received() const { return received_; }
  bool done() const { return done_; }

 private:
  int fd_;
  std::thread writer_, reader_;
  std::atomic<bool> received_{false}, done_{false};
};

// A client that pipelines many requests has its answers served a few at a
// time: a new connection on the same I/O thread gets its turn soon.
TEST_F(ServerTest, PipeliningClientsLetANewConnectionIn) {
  ServerSettings settings;
  settings.threads = 1;
  Start(settings);
  Pipeliner a(port_, 30000), b(port_, 30000);
  for (int i = 0; i < 200 && !(a.received() && b.received()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a.received() && b.received());
  const auto started = SteadyClock::now();
  const auto response = Fetch("GET", "/metrics");
  const auto waited = SteadyClock::now() - started;
  const bool both_busy = !a.done() && !b.done();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_TRUE(both_busy);  // the scrape came while both were being served
  EXPECT_LT(waited, 100ms);
}

TEST(ServerShutdown, ShutdownBeforeServe) {
  MetricsRegistry registry;
  auto server = MakeMetricsServer("127.0.0.1:0", registry);
  ASSERT_TRUE(server);
  (*server)->Shutdown(1s);
  const auto started = SteadyClock::now();
  EXPECT_TRUE((*server)->Serve());
  EXPECT_LT(SteadyClock::now() - started, 1s);
  EXPECT_EQ((*server)->Port(0ns), 0);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start();
  LoopbackClient kept(port_);
  ASSERT_TRUE(kept.Send(RequestText("GET", "/metrics")));
  ASSERT_TRUE(kept.Read());
  LoopbackClient silent(port_);
  ASSERT_TRUE(silent.connected());
  Turn();  // the server has accepted it

  const auto started = SteadyClock::now();
  EXPECT_TRUE(Stop(30s));
  EXPECT_LT(SteadyClock::now() - started, 2s);
  EXPECT_TRUE(kept.ClosedWithin(1000ms));
  EXPECT_TRUE(silent.ClosedWithin(1000ms));
  LoopbackClient late(port_);
  EXPECT_FALSE(late.connected());
}

// The settings of the shutdown tests: the grace follows the test's clock.
ServerSettings OnTheClock(const Clock& clock) {
  ServerSettings settings;
  settings.clock = &clock;
  return settings;
}

TEST_F(ServerTest, ShutdownLetsABusyScrapeFinish) {
  Start(OnTheClock(clock_));
  collector_->SetBlock(true);
  auto busy = std::make_unique<LoopbackClient>(port_);
  ASSERT_TRUE(busy->Send(RequestText("GET", "/metrics")));
  ASSERT_TRUE(collector_->WaitEntered(1));

  std::atomic<bool> shut{false};
  std::thread stopper([&] {
    server_->Shutdown(30s);
    shut = true;
  });
  EXPECT_TRUE(clock_.AwaitSettled());  // the stopper waits on the clock
  EXPECT_FALSE(shut);                  // for the scrape in flight
  collector_->SetBlock(false);
  const auto response = busy->Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_FALSE(response->keep_alive);  // no further request once the server is stopping
  EXPECT_TRUE(busy->ClosedWithin(1000ms));
  // The client closes too, which ends the close in stages: the clock does not
  // move, and the shutdown returns when the last connection has ended.
  busy.reset();
  stopper.join();
  thread_.join();
  EXPECT_TRUE(result_);
}

TEST_F(ServerTest, ShutdownReturnsAtTheDeadlineWhileAScrapeHangs) {
  Start(OnTheClock(clock_));
  collector_->SetBlock(true);
  LoopbackClient busy(port_);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/metrics")));
  ASSERT_TRUE(collector_->WaitEntered(1));
  auto shut = std::async(std::launch::async, [&] { server_->Shutdown(100ms); });
  EXPECT_TRUE(clock_.AwaitSettled());
  clock_.Advance(99ms);
  EXPECT_TRUE(clock_.AwaitSettled());  // still waiting
  clock_.Advance(1ms);
  EXPECT_EQ(shut.wait_for(10s), std::future_status::ready);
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
