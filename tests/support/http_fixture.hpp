#pragma once
// A real HTTP/1.1 peer on loopback for the tests of HTTP clients: the
// scriptable server of http_peer.py, run as a child process on a loopback
// address (127.0.0.1 unless told) and a free port. Routes come from a JSON text that the test may replace at any
// time; every request the peer saw can be read back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace tz61::testing {

class HttpFixture {
 public:
  // Starts the peer on `address` ("127.0.0.1", or an IPv6 one such as
  // "::1") and waits (at most 10 s) for its port. On failure ok() is false
  // and Error() says why.
  explicit HttpFixture(const std::string& address = "127.0.0.1");
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& Error() const { return error_; }
  int port() const { return port_; }
  // "http://<address>:<port><path>", an IPv6 address bracketed.
  std::string Url(std::string_view path) const;

  // Replaces the route table (a JSON object from path to route, as described
  // in http_peer.py); written atomically.
  void SetRoutes(const std::string& json);
  // The requests seen so far, oldest first: the text of each "request" entry
  // of the peer's log (a JSON object).
  std::vector<std::string> Requests() const;
  // The ends of connections seen so far, oldest first: the text of each
  // "closed" entry ({"client_port", "time"}, a JSON object). Cleared with
  // the requests.
  std::vector<std::string> Closes() const;
  // The ends of answers seen so far, oldest first: the text of each "end"
  // entry (a JSON object), written once the answer and any bytes its route
  // sends after it are sent. Cleared with the requests.
  std::vector<std::string> Ends() const;
  void ClearRequests();

 private:
  std::string host_;  // the address as a URL writes it
  std::string dir_;
  std::string routes_path_;
  std::string log_path_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
  std::string error_;
};

// `bytes` as the hex digits that a route's "body_hex" or "raw_hex" takes.
std::string Hex(std::string_view bytes);
// `text` as one gzip member, as a peer that compresses sends it.
std::string Gzip(const std::string& text);

// The base of a test suite of HTTP clients: one peer for all the suite's
// tests, started before the first, its routes and requests cleared before
// each test.
class HttpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new HttpFixture(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ok()) << peer_->Error();
    peer_->SetRoutes("{}");
    peer_->ClearRequests();
  }
  static HttpFixture& peer() { return *peer_; }

 private:
  static inline HttpFixture* peer_ = nullptr;
};

}  // namespace tz61::testing
